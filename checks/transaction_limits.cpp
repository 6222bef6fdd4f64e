#include "checks/transaction_limits.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>

#include "db/grouped_writes.h"
#include "model/grouped_record_ops.h"
#include "model/statements.h"
#include "model/table_name.h"
#include "stages/device_split_write.h"
#include "stages/family_groups.h"
#include "stages/target_copy.h"

namespace mig {

namespace {

// Sizes of the log's pieces, set at or above what MariaDB 10.11 wrote for the tool's statements
// (checksums included): a table map names the database, the table and each column's type and
// metadata; each row event holds at most binlog_row_event_max_size (8 KiB) of rows; a row-based
// log notes each statement's text (binlog_annotate_row_events); a statement is one query event,
// and an insert that makes keys adds the key it starts from.
constexpr uint64_t tableMapBase = 60;
constexpr uint64_t tableMapPerColumn = 4;
constexpr uint64_t rowsEventHeader = 48;
constexpr uint64_t rowsEventSpan = 8000;
constexpr uint64_t annotateHeader = 30;
constexpr uint64_t queryEventHeader = 120;
constexpr uint64_t keyEvent = 40;
constexpr uint64_t transactionFrame = 300;  // BEGIN, COMMIT's event, the transaction's id
// A cluster's certification keys of one row (its primary key and each unique and foreign key,
// hashed): 10 to 25 bytes a row in galera-4's write sets of the tool's steps.
constexpr uint64_t keysPerRow = 48;

// A row's bytes as a row event holds it (its image) and as a statement writes its values.
struct RowSize {
    uint64_t image = 0;
    uint64_t literals = 0;
};

uint64_t digits(uint64_t v) {
    uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

uint64_t literalOf(int64_t v) {
    return v < 0 ? digits(0 - static_cast<uint64_t>(v)) + 1 : digits(static_cast<uint64_t>(v));
}

// A text as a statement writes it: quoted, its special characters escaped, perhaps with a
// character set introducer.
uint64_t literalOf(std::string_view s) {
    uint64_t escaped = 0;
    for (char c : s)
        if (c == '\0' || c == '\n' || c == '\r' || c == '\\' || c == '\'' || c == '"' ||
            c == '\x1a')
            ++escaped;
    return s.size() + escaped + 2 + 10;
}

// Each value takes the widest its kind may have in the target's column: 8 bytes for a number
// or a time, a text with a four-byte length; a NULL takes no bytes in the image. Its literal
// comes with the comma after it.
constexpr uint64_t timeLiteral = 30;
constexpr uint64_t nullLiteral = 5;
void add(RowSize& s, uint64_t image, uint64_t literal) {
    s.image += image;
    s.literals += literal + 1;
}
void add(RowSize& s, int64_t v) { add(s, 8, literalOf(v)); }
void add(RowSize& s, uint8_t v) { add(s, 8, digits(v)); }
void add(RowSize& s, uint64_t v) { add(s, 8, digits(v)); }
void add(RowSize& s, bool) { add(s, 8, 5); }
void add(RowSize& s, const Text& v) { add(s, v.size() + 4, literalOf(v)); }
void add(RowSize& s, const DateTime&) { add(s, 8, timeLiteral); }
void add(RowSize& s, const std::optional<bool>& v) {
    if (v) return add(s, *v);
    s.literals += nullLiteral;
}
void add(RowSize& s, const std::optional<int64_t>& v) {
    if (v) return add(s, *v);
    s.literals += nullLiteral;
}
void add(RowSize& s, const std::optional<DateTime>& v) {
    if (v) return add(s, *v);
    s.literals += nullLiteral;
}
void add(RowSize& s, const DeletionTime& v) { add(s, v.at); }

// Not inlined: g++ 12 at -O3, seeing a local record through every kind of field pointer that a
// column list may hold, warns that fields the type does not have may be read uninitialized.
template <RecordType R>
[[gnu::noinline]] RowSize rowSize(const R& r) {
    RowSize s;
    for (const auto& c : R::Columns()) std::visit([&](auto member) { add(s, r.*member); }, c.field);
    s.image += (R::Columns().size() + 7) / 8;  // the row's NULL bitmap
    return s;
}

// The text of an insert of R's rows, placeholders in place of values: one row's, and what each
// further row adds.
struct InsertText {
    uint64_t oneRow = 0;
    uint64_t perRow = 0;
    uint64_t placeholders = 0;  // per row
};

template <RecordType R>
InsertText insertText(const R& sample, KeyMode mode, bool returning) {
    std::vector<R> one{sample}, two{sample, sample};
    const Statement a = insertStatement<R>(std::span<R>(one), mode, DateTime(), returning);
    const Statement b = insertStatement<R>(std::span<R>(two), mode, DateTime(), returning);
    return {a.sql.size(), b.sql.size() - a.sql.size(), a.values.size()};
}

// The number of groups that writeInGroups makes of `n` writes, at most `longest` to a group.
uint64_t groupCount(uint64_t n, size_t longest = longestGroup) {
    uint64_t count = 0;
    while (n > 0) {
        n -= groupLengthFor(static_cast<size_t>(n), longest);
        ++count;
    }
    return count;
}

// Writes of `rows` rows of one table: `sent` statements as the server receives them (each a
// table map and its row events; `sentText` their texts together), logged in a statement-based
// log as `logged` statements whose texts come to `loggedText` bytes with `placeholders`
// placeholders, each replaced by its literal (`literals` in all).
struct Writes {
    std::string_view table;
    size_t columns = 0;
    uint64_t rows = 0;
    uint64_t images = 0;
    uint64_t literals = 0;
    uint64_t sent = 0;
    uint64_t sentText = 0;
    uint64_t logged = 0;
    uint64_t loggedText = 0;
    uint64_t placeholders = 0;
    bool makesKeys = false;
};

void add(TransactionEstimate& t, const WriteShape& shape, const Writes& w) {
    if (w.rows == 0 && w.sent == 0) return;
    const uint64_t tableMap =
        tableMapBase + shape.database.size() + w.table.size() + tableMapPerColumn * w.columns;
    t.rows += w.rows;
    t.rowEvents += w.sent * (tableMap + rowsEventHeader) +
                   (w.images / rowsEventSpan) * rowsEventHeader + w.images;
    t.statementTexts += w.sent * annotateHeader + w.sentText;
    t.statementEvents +=
        w.logged * (queryEventHeader + shape.database.size() + (w.makesKeys ? keyEvent : 0)) +
        w.loggedText - std::min(w.loggedText, w.placeholders) + w.literals;
    t.keys += w.rows * keysPerRow;
}

// `rows` one-row inserts of R whose sizes come to `total`, in groups where the writes go in
// groups; `sample` is one of them. The tool's own rows leave their keys to the target (which
// then makes them); copies name theirs.
template <RecordType R>
Writes oneRowInserts(uint64_t rows, const RowSize& total, const R& sample, const WriteShape& shape,
                     bool makesKeys) {
    Writes w;
    w.table = R::TableName();
    w.columns = R::Columns().size();
    w.rows = rows;
    w.images = total.image;
    w.literals = total.literals;
    const InsertText text =
        insertText(sample, makesKeys ? KeyMode::ZeroAssigned : KeyMode::AsGiven, shape.returning);
    w.sent = shape.groups ? groupCount(w.rows) : w.rows;
    w.sentText = w.sent * text.oneRow;
    w.logged = w.rows;
    w.loggedText = w.rows * text.oneRow;
    w.placeholders = w.rows * text.placeholders;
    w.makesKeys = makesKeys;
    return w;
}

// Step 7's inserts of a list, batchSize rows per statement; where the writes go in groups, the
// full batches go up to batchesPerGroup to a group, which the server receives as one statement.
template <RecordType R>
Writes batchedInserts(const std::vector<R>& records, const WriteShape& shape) {
    Writes w;
    if (records.empty()) return w;
    w.table = R::TableName();
    w.columns = R::Columns().size();
    w.rows = records.size();
    for (const R& r : records) {
        const RowSize s = rowSize(r);
        w.images += s.image;
        w.literals += s.literals;
    }
    const InsertText text = insertText(records.front(), KeyMode::AsGiven, shape.returning);
    const uint64_t statements = (w.rows + batchSize - 1) / batchSize;
    const uint64_t full = w.rows / batchSize;
    w.sent = shape.groups && full > 1 ? groupCount(full, batchesPerGroup) + (statements - full)
                                      : statements;
    // A group's statement is noted once per batch or more: counted per batch.
    w.sentText = statements * (text.oneRow + (batchSize - 1) * text.perRow);
    w.logged = statements;
    w.loggedText = statements * (text.oneRow - text.perRow) + w.rows * text.perRow;
    w.placeholders = w.rows * text.placeholders;
    return w;
}

// Step 9's moves: one UPDATE per row, whose row a row-based log holds twice (before and after).
template <RecordType R>
Writes moves(const std::vector<const R*>& rows) {
    Writes w;
    w.table = R::TableName();
    w.columns = R::Columns().size();
    w.rows = rows.size();
    const Statement st =
        updateStatement<R>("user_id", Value(int64_t{0}), DateTime(), "id = ?", {Value(int64_t{0})});
    for (const R* r : rows) {
        w.images += 2 * rowSize(*r).image;
        // The new user's id (at most 20 digits), the update time and the row's own id.
        w.literals += 21 + timeLiteral + 1 + literalOf(r->Id);
    }
    w.sent = w.logged = w.rows;
    w.sentText = w.loggedText = w.rows * st.sql.size();
    w.placeholders = w.rows * st.values.size();
    return w;
}

// Step 6's DELETE of a catalogue table: one statement, every row the table holds now.
Writes deletion(std::string_view table, size_t columns, const TableNow& now) {
    Writes w;
    w.table = table;
    w.columns = columns;
    w.rows = now.rows;
    w.images = now.bytes;
    w.sent = w.logged = 1;
    w.sentText = w.loggedText = std::string("DELETE FROM ").size() + table.size() + 2;
    return w;
}

void add(RowSize& total, const RowSize& s, uint64_t times = 1) {
    total.image += s.image * times;
    total.literals += s.literals * times;
}

template <RecordType R>
void addCatalogue(std::vector<TransactionEstimate>& out, const std::vector<R>& records,
                  const TableNow& now, const WriteShape& shape) {
    if (records.empty()) return;
    TransactionEstimate t;
    t.name = fmt::format("第 6 步 {} 表", R::TableName());
    add(t, shape, deletion(R::TableName(), R::Columns().size(), now));
    RowSize total;
    for (const R& r : records) add(total, rowSize(r));
    add(t, shape, oneRowInserts(records.size(), total, records.front(), shape, false));
    out.push_back(std::move(t));
}

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

bool isOn(const std::string& text) { return text == "ON" || text == "1"; }

}  // namespace

Result<TargetLimits> readTargetLimits(DbHandle& dst) {
    std::map<std::string, std::string> vars;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        if (row.size() < 2) return {};
        const auto* name = row[0].get<std::string>();
        const auto* value = row[1].get<std::string>();
        if (name && value) vars[*name] = *value;
        return {};
    };
    // SHOW VARIABLES names what the server has and passes over the rest (a server without
    // clustering, MySQL without the annotation).
    if (Status st = runQuery(dst,
                             "SHOW VARIABLES WHERE Variable_name IN ('log_bin', 'binlog_format', "
                             "'binlog_annotate_row_events', 'max_binlog_cache_size', 'wsrep_on', "
                             "'wsrep_max_ws_size', 'wsrep_max_ws_rows')",
                             {}, h);
        !st.ok())
        return st.error();
    TargetLimits l;
    l.binlog = isOn(vars["log_bin"]);
    if (!vars["binlog_format"].empty()) l.binlogFormat = vars["binlog_format"];
    l.annotateRows =
        !vars.contains("binlog_annotate_row_events") || isOn(vars["binlog_annotate_row_events"]);
    l.maxBinlogCacheSize = number(vars["max_binlog_cache_size"]);
    l.cluster = isOn(vars["wsrep_on"]);
    l.maxWsSize = number(vars["wsrep_max_ws_size"]);
    l.maxWsRows = number(vars["wsrep_max_ws_rows"]);
    return l;
}

Result<CatalogueNow> readCatalogueNow(DbHandle& dst, const SourceSnapshot& s) {
    CatalogueNow now;
    struct Entry {
        std::string_view table;
        bool replaced;
        TableNow* into;
    };
    const Entry entries[] = {{Subscribe::TableName(), !s.subPlans.empty(), &now.subscribe},
                             {Payment::TableName(), !s.payments.empty(), &now.payment},
                             {System::TableName(), !s.systems.empty(), &now.system}};
    for (const Entry& e : entries) {
        if (!e.replaced) continue;
        const std::string table = statementTableName(e.table);
        auto rows = queryIdList(dst, "SELECT COUNT(*) FROM " + table);
        if (!rows.ok()) return rows.error();
        auto bytes = queryIdList(dst,
                                 "SELECT data_length FROM information_schema.tables WHERE "
                                 "table_schema = DATABASE() AND table_name = ?",
                                 {Value(std::string(e.table))});
        if (!bytes.ok()) return bytes.error();
        e.into->rows = rows->empty() ? 0 : static_cast<uint64_t>(rows->front());
        e.into->bytes = bytes->empty() ? 0 : static_cast<uint64_t>(bytes->front());
    }
    return now;
}

std::vector<TransactionEstimate> estimateTransactions(const SourceSnapshot& s, size_t paidCount,
                                                      const std::vector<splitInfo>& splits,
                                                      const CatalogueNow& now,
                                                      const WriteShape& shape) {
    std::vector<TransactionEstimate> out;
    addCatalogue(out, s.subPlans, now.subscribe, shape);
    addCatalogue(out, s.payments, now.payment, shape);
    addCatalogue(out, s.systems, now.system, shape);

    TransactionEstimate copy{"第 7 步"};
    add(copy, shape, batchedInserts(s.users, shape));
    add(copy, shape, batchedInserts(s.auths, shape));
    add(copy, shape, batchedInserts(s.devices, shape));
    add(copy, shape, batchedInserts(s.orders, shape));
    add(copy, shape, batchedInserts(s.subscribes, shape));
    add(copy, shape, batchedInserts(s.iaps, shape));
    add(copy, shape, batchedInserts(s.sysLogs, shape));
    out.push_back(std::move(copy));

    // Keys and ids as wide as a large one, the time as any: the sizes are what count.
    const DateTime t = DateTime::fromUnix(2000000000);
    constexpr int64_t wideId = 999999999999;
    // Step 8's rows are alike but for their keys.
    TransactionEstimate groups{"第 8 步"};
    const UserFamily family = familyFor(wideId, t);
    UserFamily keyed = family;
    keyed.Id = wideId;
    const UserFamilyMember owner = ownerOf(keyed, t);
    RowSize familyRows, ownerRows;
    add(familyRows, rowSize(family), paidCount);
    add(ownerRows, rowSize(owner), paidCount);
    add(groups, shape, oneRowInserts(paidCount, familyRows, family, shape, true));
    add(groups, shape, oneRowInserts(paidCount, ownerRows, owner, shape, true));
    out.push_back(std::move(groups));

    TransactionEstimate moved{"第 9 步"};
    if (!splits.empty()) {
        RowSize userRows, memberRows;
        std::vector<const Device*> devices;
        std::vector<const AuthMethod*> auths;
        for (const splitInfo& sp : splits) {
            add(userRows, rowSize(newUserFor(sp, t)));
            add(memberRows, rowSize(memberFor(sp, wideId, wideId, t)));
            devices.push_back(&sp.Device);
            if (sp.AuthMethod) auths.push_back(sp.AuthMethod);
        }
        const splitInfo& first = splits.front();
        add(moved, shape,
            oneRowInserts(splits.size(), userRows, newUserFor(first, t), shape, true));
        add(moved, shape, moves(devices));
        add(moved, shape, moves(auths));
        add(moved, shape,
            oneRowInserts(splits.size(), memberRows, memberFor(first, wideId, wideId, t), shape,
                          true));
    }
    out.push_back(std::move(moved));
    for (TransactionEstimate& e : out) {
        e.grouped = shape.groups;
        e.rowEvents += transactionFrame;
        e.statementEvents += transactionFrame;
    }
    return out;
}

uint64_t binlogBytes(const TransactionEstimate& t, const TargetLimits& l) {
    // A cluster logs rows whatever the format says.
    const uint64_t rows = t.rowEvents + (l.annotateRows ? t.statementTexts : 0);
    if (l.cluster || l.binlogFormat == "ROW") return rows;
    if (l.binlogFormat == "STATEMENT") return t.statementEvents;
    // MIXED: a statement sent in a group is logged as rows, any other as a statement.
    return t.grouped ? rows : std::max(rows, t.statementEvents);
}

uint64_t writeSetBytes(const TransactionEstimate& t, const TargetLimits& l) {
    return t.rowEvents + (l.annotateRows ? t.statementTexts : 0) + t.keys;
}

std::vector<std::string> limitFindings(const TargetLimits& l,
                                       const std::vector<TransactionEstimate>& transactions) {
    // One line per limit, naming each transaction that passes it.
    std::vector<std::string> cache, wsSize, wsRows;
    for (const TransactionEstimate& t : transactions) {
        if ((l.binlog || l.cluster) && binlogBytes(t, l) > l.maxBinlogCacheSize)
            cache.push_back(fmt::format("{}的事务估计要 {} 字节", t.name, binlogBytes(t, l)));
        if (l.cluster && l.maxWsSize > 0 && writeSetBytes(t, l) > l.maxWsSize)
            wsSize.push_back(fmt::format("{}的写集估计有 {} 字节", t.name, writeSetBytes(t, l)));
        if (l.cluster && l.maxWsRows > 0 && t.rows > l.maxWsRows)
            wsRows.push_back(fmt::format("{}的写集有 {} 行", t.name, t.rows));
    }
    std::vector<std::string> out;
    if (!cache.empty())
        out.push_back(fmt::format("  max_binlog_cache_size = {}: {}的二进制日志缓存",
                                  l.maxBinlogCacheSize, fmt::join(cache, "、")));
    if (!wsSize.empty())
        out.push_back(
            fmt::format("  wsrep_max_ws_size = {}: {}", l.maxWsSize, fmt::join(wsSize, "、")));
    if (!wsRows.empty())
        out.push_back(
            fmt::format("  wsrep_max_ws_rows = {}: {}", l.maxWsRows, fmt::join(wsRows, "、")));
    return out;
}

Result<std::vector<std::string>> checkTransactionLimits(DbHandle& dstDB,
                                                        const SourceSnapshot& snapshot,
                                                        const std::vector<int64_t>& paidIDs,
                                                        const std::vector<splitInfo>& splits) {
    auto limits = readTargetLimits(dstDB);
    if (!limits.ok()) return wrapError(limits.error(), "读取目标库的事务限制失败: {}");
    // Without a binary log or a cluster no limit counts a transaction's bytes.
    if (!limits->binlog && !limits->cluster) return std::vector<std::string>{};
    auto now = readCatalogueNow(dstDB, snapshot);
    if (!now.ok()) return wrapError(now.error(), "读取目标库的事务限制失败: {}");
    const WriteShape shape{dstDB.dsn().dbName, bulkWanted(dstDB), dstDB.insertReturning()};
    return limitFindings(*limits,
                         estimateTransactions(snapshot, paidIDs.size(), splits, *now, shape));
}

}  // namespace mig
