#include "checks/verify_schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "checks/grouped_findings.h"
#include "checks/verify_column_types.h"
#include "model/records.h"
#include "stages/target_copy.h"
#include "stages/truncate_check.h"

namespace mig {

namespace {

using ColumnKey = std::pair<std::string, std::string>;  // table, column
using ColumnMap = std::map<ColumnKey, ColumnType>;

// The tables whose rows the run copies from the source as they stand.
const std::set<std::string, std::less<>> copiedTables = {
    std::string(User::TableName()),      std::string(AuthMethod::TableName()),
    std::string(Device::TableName()),    std::string(UserSubscribe::TableName()),
    std::string(Order::TableName()),     std::string(IAPTransaction::TableName()),
    std::string(SystemLog::TableName()), std::string(Subscribe::TableName()),
    std::string(Payment::TableName()),   std::string(System::TableName())};

// A column of record type R's table.
template <RecordType R>
ColumnKey columnOf(std::string column) {
    return {std::string(R::TableName()), std::move(column)};
}

std::string textOf(const Value& v) {
    if (const auto* s = v.get<std::string>()) return *s;
    if (const auto* i = v.get<int64_t>()) return std::to_string(*i);
    if (const auto* u = v.get<uint64_t>()) return std::to_string(*u);
    return {};
}

int64_t numberOf(const Value& v) {
    std::string t = textOf(v);
    return t.empty() ? 0 : std::stoll(t);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Rows of a plain query, every value as text ("" for NULL) beside whether it was NULL. With
// `reportedHere` a failure is the caller's to show, not the statement log's.
struct TextRow {
    std::vector<std::string> values;
    std::vector<bool> nulls;
};
Result<std::vector<TextRow>> textRows(DbHandle& db, std::string_view sql,
                                      bool reportedHere = false) {
    std::vector<TextRow> rows;
    RowHandler h;
    h.row = [&](std::span<const Value> values) -> Status {
        TextRow r;
        for (const Value& v : values) {
            r.values.push_back(textOf(v));
            r.nulls.push_back(v.isNull());
        }
        rows.push_back(std::move(r));
        return {};
    };
    Status st = reportedHere ? runQueryReportedByCaller(db, sql, {}, h) : runQuery(db, sql, {}, h);
    if (!st.ok()) return st.error();
    return rows;
}

Result<ColumnMap> readColumns(DbHandle& db) {
    auto rows = textRows(
        db,
        "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, IS_NULLABLE, "
        "CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, "
        "DATETIME_PRECISION, CHARACTER_SET_NAME, EXTRA, COLUMN_DEFAULT "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" +
            twelveTableList() + ") ORDER BY TABLE_NAME, ORDINAL_POSITION");
    if (!rows.ok()) return rows.error();
    ColumnMap columns;
    for (const TextRow& r : *rows) {
        const auto& v = r.values;
        ColumnType c;
        c.table = v[0];
        c.column = lower(v[1]);
        c.dataType = lower(v[2]);
        c.columnType = lower(v[3]);
        c.nullable = v[4] == "YES";
        c.charMax = numberOf(v[5]);
        c.octetMax = numberOf(v[6]);
        c.precision = static_cast<int>(numberOf(v[7]));
        c.scale = static_cast<int>(numberOf(v[8]));
        c.fsp = static_cast<int>(numberOf(v[9]));
        c.charset = lower(v[10]);
        const std::string extra = lower(v[11]);
        c.autoIncrement = extra.find("auto_increment") != std::string::npos;
        c.generated = extra.find("generated") != std::string::npos;
        c.hasDefault = !r.nulls[12];
        columns[{c.table, c.column}] = std::move(c);
    }
    return columns;
}

// What the run writes into each column beyond the copies: the new users of the splits, the
// moved devices and login methods, the family groups and memberships.
struct Writes {
    const ColumnMap& src;
    const ColumnMap& dst;

    void fromSource(ValueNeed& n, const ColumnKey& at) const {
        if (auto it = src.find(at); it != src.end()) n.origins.push_back({it->second});
    }
    void fromTarget(ValueNeed& n, const ColumnKey& at) const {
        if (auto it = dst.find(at); it != dst.end()) n.origins.push_back({it->second, true});
    }

    ValueNeed need(const std::string& table, const std::string& column, ValueKind kind, bool key,
                   bool autoTime) const {
        ValueNeed n;
        n.kind = kind;
        if (copiedTables.contains(table)) {
            if (auto it = src.find({table, column}); it != src.end()) {
                n.origins.push_back({it->second, false, true});
                n.writesNull = it->second.nullable;
            }
        }
        n.toolMillis = autoTime;  // a zero time, and every update's updated_at
        // Rows that are not deleted and members who have not left: always NULL.
        if (kind == ValueKind::DeletionTime || column == "left_at") n.writesNull = true;
        // A split's new user leaves every optional column but two absent.
        if (table == User::TableName() && column != "enable" && column != "is_admin")
            n.writesNull = true;
        if (kind != ValueKind::OptionalFlag && kind != ValueKind::OptionalDateTime &&
            kind != ValueKind::OptionalInt64 && kind != ValueKind::DeletionTime)
            n.writesNull = false;
        const bool family = table == UserFamily::TableName();
        const bool member = table == UserFamilyMember::TableName();
        n.keyAssigned = key && (table == User::TableName() || family || member);
        const ColumnKey at{table, column};
        if (at == columnOf<User>("created_at")) fromSource(n, columnOf<Device>("created_at"));
        if (at == columnOf<User>("algo") || at == columnOf<User>("salt"))
            n.toolTextChars = 7;  // "default", "brisket"
        if (at == columnOf<Device>("user_id") || at == columnOf<AuthMethod>("user_id"))
            fromTarget(n, columnOf<User>("id"));
        if (at == columnOf<UserFamily>("owner_user_id")) fromSource(n, columnOf<User>("id"));
        if (at == columnOf<UserFamily>("max_members")) n.toolInts = {{3, 3}};
        if (column == "status" && (family || member)) n.toolInts = {{1, 1}};
        if (at == columnOf<UserFamilyMember>("family_id"))
            fromTarget(n, columnOf<UserFamily>("id"));
        if (at == columnOf<UserFamilyMember>("user_id")) {
            fromSource(n, columnOf<User>("id"));
            fromTarget(n, columnOf<User>("id"));
        }
        if (at == columnOf<UserFamilyMember>("role")) n.toolInts = {{1, 2}};
        if (at == columnOf<UserFamilyMember>("join_source"))
            n.toolTextChars = 15;  // "migration_split"
        if (at == columnOf<UserFamilyMember>("joined_at")) {
            n.toolMillis = true;
            fromSource(n, columnOf<Device>("created_at"));
        }
        return n;
    }
};

template <RecordType R>
void tableFindings(const Writes& writes, GroupedFindings& out,
                   std::vector<const ColumnType*>& written) {
    const std::string table(R::TableName());
    std::set<std::string> named;
    bool tableExists = false;
    for (const auto& [key, type] : writes.dst) tableExists = tableExists || key.first == table;
    if (!tableExists) {
        out.add(table, "目标库没有这张表", "目标库没有这些表");
        return;
    }
    for (const ColumnSpec<R>& c : R::Columns()) {
        named.insert(c.columnName);
        const std::string subject = fmt::format("{}.{}", table, c.columnName);
        auto it = writes.dst.find({table, c.columnName});
        if (it == writes.dst.end()) {
            out.add(subject, "目标库没有这一列", "目标库没有这些列");
            continue;
        }
        written.push_back(&it->second);
        ValueNeed need =
            writes.need(table, c.columnName, c.kind, c.key, c.autoTime != AutoTime::None);
        for (const std::string& why : columnFindings(need, it->second)) out.add(subject, why);
    }
    for (const auto& [key, type] : writes.dst) {
        if (key.first != table || named.contains(key.second)) continue;
        if (!type.nullable && !type.hasDefault && !type.autoIncrement && !type.generated)
            out.add(fmt::format("{}.{}", table, key.second),
                    "目标列 NOT NULL 且没有默认值，工具不写这一列，插入会失败",
                    "目标列 NOT NULL 且没有默认值，工具不写这些列，插入会失败");
    }
}

// The weakest of the connection's character sets against the widest of the columns it
// carries: a character the connection cannot hold arrives as "?".
Status charsetFinding(DbHandle& db, const char* side, const std::vector<const ColumnType*>& columns,
                      std::vector<std::string>& out) {
    auto rows = textRows(
        db, "SELECT @@character_set_client, @@character_set_connection, @@character_set_results");
    if (!rows.ok()) return rows.error();
    std::string weakest;
    int weakestReach = 5;
    for (const std::string& cs : rows->at(0).values) {
        int reach = charsetReach(lower(cs));
        if (!cs.empty() && reach > 0 && reach < weakestReach) {
            weakest = lower(cs);
            weakestReach = reach;
        }
    }
    if (weakest.empty()) return {};
    const ColumnType* widest = nullptr;
    int above = 0;
    for (const ColumnType* c : columns) {
        if (c->charset.empty() || charsetReach(c->charset) <= weakestReach) continue;
        ++above;
        if (!widest || charsetReach(c->charset) > charsetReach(widest->charset)) widest = c;
    }
    if (widest)
        out.push_back(
            fmt::format("  {}连接字符集 {} 存不下 {}.{} 等 {} 列（{}）的全部字符，"
                        "存不下的字符会变成 ?",
                        side, weakest, widest->table, widest->column, above, widest->charset));
    return {};
}

// `text` as a quoted name of a GRANT: `db`, 'user'.
std::string grantName(std::string_view text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote) out += quote;
        out += c;
    }
    return out + quote;
}

// CURRENT_USER()'s "name@host" as a GRANT names the account: 'name'@'host'.
std::string grantAccount(std::string_view account) {
    const size_t at = account.rfind('@');
    if (at == std::string_view::npos) return grantName(account, '\'');
    return grantName(account.substr(0, at), '\'') + "@" + grantName(account.substr(at + 1), '\'');
}

// What the run does to each table beyond reading it, so that a user who may not do it is
// found before step 5 empties anything, not in step 6 or 9 after it. One line per missing
// privilege, naming its tables and the GRANT statements that give it.
Status grantFindings(DbHandle& db, const ColumnMap& dst, bool clean,
                     std::vector<std::string>& out) {
    auto who = textRows(db, "SELECT DATABASE(), CURRENT_USER()");
    if (!who.ok()) return who.error();
    const std::string database = who->empty() ? "" : who->front().values.at(0);
    const std::string account = who->empty() ? "" : grantAccount(who->front().values.at(1));
    auto grants = readOwnGrants(db);
    if (!grants.ok()) return grants.error();
    struct Need {
        std::string_view privilege, why;
        std::vector<std::string_view> tables;
        bool onDatabase = false;  // granted on the database only, never on a table
    };
    const std::vector<std::string_view> all = {
        User::TableName(),          AuthMethod::TableName(), Device::TableName(),
        UserSubscribe::TableName(), Order::TableName(),      IAPTransaction::TableName(),
        SystemLog::TableName(),     Subscribe::TableName(),  Payment::TableName(),
        System::TableName(),        UserFamily::TableName(), UserFamilyMember::TableName()};
    const std::vector<std::string_view> replaced = {Subscribe::TableName(), Payment::TableName(),
                                                    System::TableName()};
    const std::vector<std::string_view> moved = {AuthMethod::TableName(), Device::TableName()};
    std::vector<Need> needs = {
        {"SELECT", "读取", all},
        {"INSERT", "第 6 到 9 步写入", all},
        {"UPDATE", "第 9 步转移", moved},
        {"DELETE", "第 6 步替换", replaced},
    };
    // With -clean, step 5 locks and truncates the nine tables that are not the catalogue.
    if (clean) {
        const std::vector<std::string_view> nine(cleanedTables.begin(), cleanedTables.end());
        needs.push_back({"DROP", "-clean 清空", nine});
        needs.push_back({"LOCK TABLES", "-clean 锁表", nine, true});
    }
    for (const Need& n : needs) {
        std::vector<std::string_view> missing;
        for (std::string_view table : n.tables) {
            bool exists = false;
            for (const auto& [key, type] : dst) exists = exists || key.first == table;
            if (!exists) continue;  // a finding of its own
            // A table's ALL PRIVILEGES holds no privilege of the database: only a grant on the
            // database (or on all) counts for those, as the server judges LOCK TABLES.
            if (!grantsAllow(*grants, n.privilege, database, n.onDatabase ? "" : table))
                missing.push_back(table);
        }
        if (missing.empty()) continue;
        const std::string db = grantName(database, '`');
        if (n.onDatabase) {
            out.push_back(
                fmt::format("  目标库用户没有 {} 权限（{}需要），授予: GRANT {} ON {}.* TO {}",
                            n.privilege, n.why, n.privilege, db, account));
            continue;
        }
        std::string statements;
        for (std::string_view table : missing)
            statements += fmt::format("{}GRANT {} ON {}.{} TO {}", statements.empty() ? "" : "; ",
                                      n.privilege, db, grantName(table, '`'), account);
        out.push_back(fmt::format("  {}: 目标库用户没有 {} 权限（{}需要），授予: {}",
                                  fmt::join(missing, ", "), n.privilege, n.why, statements));
    }
    return {};
}

}  // namespace

std::string twelveTableList() {
    std::string list;
    for (std::string_view t :
         {User::TableName(), AuthMethod::TableName(), Device::TableName(),
          UserSubscribe::TableName(), Order::TableName(), IAPTransaction::TableName(),
          SystemLog::TableName(), Subscribe::TableName(), Payment::TableName(), System::TableName(),
          UserFamily::TableName(), UserFamilyMember::TableName()})
        list += fmt::format("{}'{}'", list.empty() ? "" : ",", t);
    return list;
}

std::string schemaStopMessage(int findings, bool dryRun) {
    if (dryRun) return fmt::format("校验未通过: 目标库有 {} 处问题（见上）", findings);
    return fmt::format("校验未通过: 目标库有 {} 处问题（见上），未清空、未写入任何数据", findings);
}

Result<SchemaReport> checkSchemaFit(DbHandle& srcDB, DbHandle& dstDB, bool verify, bool clean) {
    auto wrap = [](const Error& e) { return wrapError(e, "校验失败: {}"); };
    auto src = readColumns(srcDB);
    if (!src.ok()) return wrap(src.error());
    auto dst = readColumns(dstDB);
    if (!dst.ok()) return wrap(dst.error());

    SchemaReport report;
    std::vector<std::string>& findings = report.findings;
    const Writes writes{*src, *dst};
    std::vector<const ColumnType*> written;
    // What repeats per table or column is one line: a wrong type, a missing column, an engine.
    GroupedFindings grouped;
    tableFindings<User>(writes, grouped, written);
    tableFindings<AuthMethod>(writes, grouped, written);
    tableFindings<Device>(writes, grouped, written);
    tableFindings<UserSubscribe>(writes, grouped, written);
    tableFindings<Order>(writes, grouped, written);
    tableFindings<IAPTransaction>(writes, grouped, written);
    tableFindings<SystemLog>(writes, grouped, written);
    tableFindings<Subscribe>(writes, grouped, written);
    tableFindings<Payment>(writes, grouped, written);
    tableFindings<System>(writes, grouped, written);
    tableFindings<UserFamily>(writes, grouped, written);
    tableFindings<UserFamilyMember>(writes, grouped, written);

    // A row refused late in a step must leave nothing of the step: the tables must roll back.
    auto engines = textRows(
        dstDB,
        "SELECT t.TABLE_NAME, t.ENGINE FROM information_schema.TABLES t LEFT JOIN "
        "information_schema.ENGINES e ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() "
        "AND t.TABLE_TYPE = 'BASE TABLE' AND t.TABLE_NAME IN (" +
            twelveTableList() +
            ") AND (e.TRANSACTIONS IS NULL OR e.TRANSACTIONS <> 'YES') ORDER BY t.TABLE_NAME");
    if (!engines.ok()) return wrap(engines.error());
    for (const TextRow& t : *engines)
        grouped.add(t.values[0],
                    fmt::format("目标表的存储引擎 {} 不支持事务，失败的步骤无法整体回滚",
                                t.values[1].empty() ? "(未知)" : t.values[1]));
    findings = grouped.lines();

    if (Status st = grantFindings(dstDB, *dst, clean, findings); !st.ok()) return wrap(st.error());

    std::vector<const ColumnType*> read;
    for (const auto& [key, type] : *src)
        if (copiedTables.contains(key.first)) read.push_back(&type);
    if (Status st = charsetFinding(srcDB, "源库", read, findings); !st.ok())
        return wrap(st.error());
    if (Status st = charsetFinding(dstDB, "目标库", written, findings); !st.ok())
        return wrap(st.error());
    if (!verify) return report;

    if (srcDB.dsn().locName != dstDB.dsn().locName && !(srcDB.dsn().loc == dstDB.dsn().loc))
        findings.push_back(
            fmt::format("  源库 loc={} 与目标库 loc={} 不同，所有时间会平移两地的时差",
                        srcDB.dsn().locName, dstDB.dsn().locName));

    // Rows written straight into a replica stop its replication at the first conflict.
    // MariaDB's plain form shows only the default connection; a multi-source replica has
    // named ones too. Both need a right to watch replication (SLAVE MONITOR, REPLICATION
    // CLIENT, SUPER) that the run does not: a refusal is one warning line, not a failed
    // statement in the middle of the check line.
    const bool mariaDb = dstDB.serverVersion().find("MariaDB") != std::string::npos;
    const std::string replicaQuery = mariaDb ? "SHOW ALL SLAVES STATUS" : "SHOW REPLICA STATUS";
    if (auto replica = textRows(dstDB, replicaQuery, true); !replica.ok())
        report.warnings.push_back(fmt::format("  警告: 无法确认目标库是否为从库（{}: {}）",
                                              replicaQuery, replica.error().message));
    else if (!replica->empty())
        findings.push_back(
            fmt::format("  目标库是从库（{} 有结果），直接写入的行会使复制中断", replicaQuery));

    auto triggers =
        textRows(dstDB,
                 "SELECT EVENT_OBJECT_TABLE, TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION "
                 "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
                 "EVENT_OBJECT_TABLE IN (" +
                     twelveTableList() + ") ORDER BY EVENT_OBJECT_TABLE, TRIGGER_NAME");
    if (!triggers.ok()) return wrap(triggers.error());
    for (const TextRow& t : *triggers)
        report.warnings.push_back(
            fmt::format("  警告: 目标表 {} 有触发器 {}（{} {}），写入的值可能被它改变", t.values[0],
                        t.values[1], t.values[2], t.values[3]));
    return report;
}

Result<int> verifyTargetSchema(DbHandle& srcDB, DbHandle& dstDB, bool clean, Console& console) {
    console.print("[校验] 核对目标库... ");
    auto report = checkSchemaFit(srcDB, dstDB, true, clean);
    if (!report.ok()) return report.error();
    if (report->findings.empty())
        console.print("OK\n");
    else
        console.printf("{} 处问题\n", report->findings.size());
    for (const std::string& line : report->findings) console.print(line + "\n");
    for (const std::string& line : report->warnings) console.print(line + "\n");
    return static_cast<int>(report->findings.size());
}

}  // namespace mig
