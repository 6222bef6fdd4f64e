#include "checks/target_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "checks/verify_schema.h"
#include "db/id_list_text.h"
#include "db/text_escape.h"
#include "model/records.h"
#include "model/statement_text.h"
#include "stages/device_split_write.h"
#include "stages/family_groups.h"
#include "stages/target_copy.h"

namespace mig {

namespace {

constexpr int stepCatalogue = 6, stepCopy = 7, stepFamilies = 8, stepSplits = 9;

// A column's value as keys are compared: an integer's decimal digits, a text's bytes; none for
// NULL and for kinds that no key holds.
std::optional<std::string> keyText(const Value& v) {
    if (const auto* i = v.get<int64_t>()) return std::to_string(*i);
    if (const auto* u = v.get<uint64_t>()) return std::to_string(*u);
    if (const auto* s = v.get<std::string>()) return *s;
    return std::nullopt;
}

// The rows that one step writes into one table, read through the record type's columns.
struct RowSet {
    std::string table;
    int step = 0;
    bool checked = false;  // written while the foreign-key checks are on
    // Columns that hold a key the target assigns in this run: such a reference never misses.
    std::set<std::string, std::less<>> assigned;
    size_t count = 0;
    // The reader of one column, or an empty function when the records have no such column.
    std::function<std::function<Value(size_t)>(std::string_view)> column;
    std::function<int64_t(size_t)> id;
};

template <RecordType R>
RowSet rowsOf(const std::vector<R>& records, int step, bool checked,
              std::set<std::string, std::less<>> assigned = {}) {
    RowSet s;
    s.table = std::string(R::TableName());
    s.step = step;
    s.checked = checked;
    s.assigned = std::move(assigned);
    s.count = records.size();
    s.column = [&records](std::string_view name) -> std::function<Value(size_t)> {
        const ColumnSpec<R>* c = findColumn<R>(name);
        if (!c) return {};
        return [&records, c](size_t row) { return fieldValue(*c, records[row]); };
    };
    s.id = [&records](size_t row) { return records[row].Id; };
    return s;
}

struct ForeignKey {
    std::string name, child, parent;
    std::vector<std::string> childColumns, parentColumns;
};

std::string textAt(std::span<const Value> row, size_t i) {
    return i < row.size() ? keyText(row[i]).value_or("") : "";
}

// Every row of a plain read, each value as keyText gives it.
Result<std::vector<std::vector<std::optional<std::string>>>> keyRows(DbHandle& db,
                                                                     std::string_view sql,
                                                                     const Values& params = {}) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    RowHandler h;
    h.row = [&](std::span<const Value> values) -> Status {
        auto& r = rows.emplace_back();
        for (const Value& v : values) r.push_back(keyText(v));
        return {};
    };
    if (Status st = runQuery(db, sql, params, h); !st.ok()) return st.error();
    return rows;
}

Result<std::vector<ForeignKey>> readForeignKeys(DbHandle& db) {
    std::vector<ForeignKey> keys;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        const std::string name = textAt(row, 0), child = textAt(row, 1);
        if (keys.empty() || keys.back().name != name || keys.back().child != child)
            keys.push_back({name, child, textAt(row, 3), {}, {}});
        keys.back().childColumns.push_back(textAt(row, 2));
        keys.back().parentColumns.push_back(textAt(row, 4));
        return {};
    };
    const std::string tables = twelveTableList();
    Status st = runQuery(
        db,
        "SELECT CONSTRAINT_NAME, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, "
        "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
        "DATABASE() AND REFERENCED_TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" +
            tables + ") AND REFERENCED_TABLE_NAME IN (" + tables +
            ") ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION",
        {}, h);
    if (!st.ok()) return st.error();
    return keys;
}

std::string columnList(const std::vector<std::string>& columns) {
    std::string out;
    // Appended piece by piece: g++ 12 at -O3 takes "," + a temporary for an overlapping copy
    // (-Wrestrict, a false alarm).
    for (const std::string& c : columns) {
        if (!out.empty()) out += ',';
        out += quoteName(c);
    }
    return out;
}

std::string describe(const ForeignKey& fk) {
    auto names = [](const std::vector<std::string>& cs) {
        std::string out;
        for (const std::string& c : cs) out += (out.empty() ? "" : ",") + c;
        return out;
    };
    return fmt::format("外键 {}（{}({}) → {}({})）", escapedUnprintable(fk.name), fk.child,
                       names(fk.childColumns), fk.parent, names(fk.parentColumns));
}

// The parent's key as a finding shows it: "user.id = 3", "t.(a,b) = (1,x)"; data escaped.
std::string referenced(const ForeignKey& fk, const std::vector<std::string>& parts) {
    std::string cols, values;
    for (size_t i = 0; i < parts.size() && i < fk.parentColumns.size(); ++i) {
        if (i > 0) {
            cols += ',';
            values += ',';
        }
        cols += fk.parentColumns[i];
        values += escapedUnprintable(parts[i]);  // piece by piece, as columnList
    }
    if (parts.size() > 1) return fmt::format("{}.({}) = ({})", fk.parent, cols, values);
    return fmt::format("{}.{} = {}", fk.parent, cols, values);
}

std::string joinedKey(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) (out += p) += '\x1f';
    return out;
}

// The tables step 5 empties with -clean.
bool cleanedTable(std::string_view t) {
    return std::find(cleanedTables.begin(), cleanedTables.end(), t) != cleanedTables.end();
}

struct Plan {
    const PlannedRun& run;
    std::vector<UserFamily> families;
    std::vector<UserFamilyMember> owners;
    std::vector<User> splitUsers;
    std::vector<UserFamilyMember> splitMembers;
    std::vector<RowSet> sets;

    explicit Plan(const PlannedRun& r) : run(r) {
        const SourceSnapshot& s = r.snapshot;
        const DateTime none;
        for (int64_t uid : r.paidIDs) {
            families.push_back(familyFor(uid, none));
            owners.push_back(ownerOf(families.back(), none));
        }
        for (const splitInfo& split : r.splits) {
            splitUsers.push_back(newUserFor(split, none));
            splitMembers.push_back(memberFor(split, 0, 0, none));
        }
        sets.push_back(rowsOf(s.subPlans, stepCatalogue, true));
        sets.push_back(rowsOf(s.payments, stepCatalogue, true));
        sets.push_back(rowsOf(s.systems, stepCatalogue, true));
        // Step 7 switches the checks off for its copies: they count only as what others
        // reference.
        sets.push_back(rowsOf(s.users, stepCopy, false));
        sets.push_back(rowsOf(s.auths, stepCopy, false));
        sets.push_back(rowsOf(s.devices, stepCopy, false));
        sets.push_back(rowsOf(s.orders, stepCopy, false));
        sets.push_back(rowsOf(s.subscribes, stepCopy, false));
        sets.push_back(rowsOf(s.iaps, stepCopy, false));
        sets.push_back(rowsOf(s.sysLogs, stepCopy, false));
        sets.push_back(rowsOf(families, stepFamilies, true, {"id"}));
        sets.push_back(rowsOf(owners, stepFamilies, true, {"id", "family_id"}));
        // A split's user is new, and its group is its owner's, made in step 8. Step 9's moves
        // hand devices and login methods to those new users, which always exist.
        sets.push_back(rowsOf(splitUsers, stepSplits, true, {"id"}));
        sets.push_back(rowsOf(splitMembers, stepSplits, true, {"id", "family_id", "user_id"}));
    }

    // A catalogue table that step 6 empties and fills again (its source list is not empty).
    bool replaced(std::string_view t) const {
        const SourceSnapshot& s = run.snapshot;
        if (t == Subscribe::TableName()) return replacesTable(s.subPlans);
        if (t == Payment::TableName()) return replacesTable(s.payments);
        if (t == System::TableName()) return replacesTable(s.systems);
        return false;
    }
    // Whether the target's present rows of `t` are still there when the run writes.
    bool survives(std::string_view t) const {
        return !(run.clean && cleanedTable(t)) && !replaced(t);
    }
};

// A reference that no row of the run and no row left in the target satisfies.
struct Missing {
    Values values;
    std::vector<std::string> parts;
    std::string label;
    int step = 0;
    int64_t rows = 0;
};

Status checkWrittenRows(DbHandle& db, const Plan& plan, const ForeignKey& fk,
                        std::vector<std::string>& out) {
    std::set<std::string> present;
    std::map<std::string, Missing> missing;
    std::vector<std::string> order;  // keys of `missing` in the order found
    for (const RowSet& child : plan.sets) {
        if (child.table != fk.child || !child.checked) continue;
        std::vector<std::function<Value(size_t)>> cols;
        bool usable = true;
        for (const std::string& c : fk.childColumns) {
            if (child.assigned.contains(c)) usable = false;
            cols.push_back(child.column(c));
            if (!cols.back()) usable = false;  // a column the tool does not write: its default
        }
        if (!usable) continue;
        // What the parent holds by then: the run's rows of the steps up to this one.
        for (const RowSet& parent : plan.sets) {
            if (parent.table != fk.parent || parent.step > child.step) continue;
            // A key the target assigns is not known yet; whatever references it is new too.
            std::vector<std::function<Value(size_t)>> pcols;
            for (const std::string& c : fk.parentColumns) {
                if (parent.assigned.contains(c)) break;
                pcols.push_back(parent.column(c));
                if (!pcols.back()) break;
            }
            if (pcols.size() != fk.parentColumns.size() || !pcols.back()) continue;
            for (size_t r = 0; r < parent.count; ++r) {
                std::vector<std::string> parts;
                for (const auto& col : pcols) parts.push_back(keyText(col(r)).value_or(""));
                present.insert(joinedKey(parts));
            }
        }
        for (size_t r = 0; r < child.count; ++r) {
            Missing m;
            bool null = false;
            for (const auto& col : cols) {
                Value v = col(r);
                auto t = keyText(v);
                if (!t) {
                    null = true;
                    break;
                }
                m.parts.push_back(*t);
                m.values.push_back(std::move(v));
            }
            if (null) continue;
            const std::string key = joinedKey(m.parts);
            if (present.contains(key)) continue;
            auto [it, fresh] = missing.try_emplace(key, std::move(m));
            if (fresh) {
                std::string label = child.assigned.contains("id")
                                        ? std::string()
                                        : fmt::format("id = {}, ", child.id(r));
                for (size_t i = 0; i < fk.childColumns.size(); ++i)
                    label += fmt::format("{}{} = {}", i ? ", " : "", fk.childColumns[i],
                                         escapedUnprintable(it->second.parts[i]));
                it->second.label = std::move(label);
                it->second.step = child.step;
                order.push_back(key);
            }
            ++it->second.rows;
        }
    }
    if (missing.empty()) return {};
    // What the target keeps of the parent may hold the rest.
    if (plan.survives(fk.parent)) {
        const size_t width = fk.parentColumns.size();
        const size_t perStatement = std::max<size_t>(1, 1000 / width);
        for (size_t at = 0; at < order.size(); at += perStatement) {
            std::string tuples;
            Values params;
            for (size_t i = at; i < order.size() && i < at + perStatement; ++i) {
                std::string one;
                for (size_t c = 0; c < width; ++c) one += c ? ",?" : "?";
                tuples += (tuples.empty() ? "" : ",") + (width > 1 ? "(" + one + ")" : one);
                for (const Value& v : missing.at(order[i]).values) params.push_back(v);
            }
            const std::string cols = columnList(fk.parentColumns);
            auto rows = keyRows(db,
                                "SELECT " + cols + " FROM " + quoteName(fk.parent) + " WHERE " +
                                    (width > 1 ? "(" + cols + ")" : cols) + " IN (" + tuples + ")",
                                params);
            if (!rows.ok()) return rows.error();
            for (const auto& row : *rows) {
                std::vector<std::string> parts;
                for (const auto& v : row) parts.push_back(v.value_or(""));
                missing.erase(joinedKey(parts));
            }
        }
    }
    int64_t total = 0;
    const Missing* first = nullptr;
    for (const std::string& key : order) {
        auto it = missing.find(key);
        if (it == missing.end()) continue;
        total += it->second.rows;
        if (!first) first = &it->second;
    }
    if (!first) return {};
    out.push_back(fmt::format(
        "  {}: 第 {} 步要写入的 {} 行（{}）引用的 {} 在目标库中不存在，共 {} 行", describe(fk),
        first->step, fk.child, first->label, referenced(fk, first->parts), total));
    return {};
}

// Rows that the target keeps and that reference a catalogue row step 6 deletes: the DELETE
// would be refused, or would delete or change them (ON DELETE CASCADE, SET NULL).
Status checkKeptRows(DbHandle& db, const Plan& plan, const ForeignKey& fk,
                     std::vector<std::string>& out) {
    if (!plan.replaced(fk.parent) || !plan.survives(fk.child)) return {};
    std::set<std::string> written;
    for (const RowSet& parent : plan.sets) {
        if (parent.table != fk.parent || parent.step != stepCatalogue) continue;
        std::vector<std::function<Value(size_t)>> pcols;
        for (const std::string& c : fk.parentColumns) pcols.push_back(parent.column(c));
        if (std::any_of(pcols.begin(), pcols.end(), [](const auto& f) { return !f; })) continue;
        for (size_t r = 0; r < parent.count; ++r) {
            std::vector<std::string> parts;
            for (const auto& col : pcols) parts.push_back(keyText(col(r)).value_or(""));
            written.insert(joinedKey(parts));
        }
    }
    const std::string cols = columnList(fk.childColumns);
    std::string notNull;
    for (const std::string& c : fk.childColumns)
        notNull += (notNull.empty() ? "" : " AND ") + quoteName(c) + " IS NOT NULL";
    auto rows = keyRows(db, "SELECT " + cols + ", MIN(`id`), COUNT(*) FROM " + quoteName(fk.child) +
                                " WHERE " + notNull + " GROUP BY " + cols);
    if (!rows.ok()) return rows.error();
    const size_t width = fk.childColumns.size();
    int64_t total = 0, firstId = 0;
    std::vector<std::string> firstKey;
    for (const auto& row : *rows) {
        if (row.size() != width + 2) continue;
        std::vector<std::string> parts;
        for (size_t i = 0; i < width; ++i) parts.push_back(row[i].value_or(""));
        if (written.contains(joinedKey(parts))) continue;
        const int64_t id = std::stoll(row[width].value_or("0"));
        total += std::stoll(row[width + 1].value_or("0"));
        if (firstKey.empty() || id < firstId) {
            firstId = id;
            firstKey = parts;
        }
    }
    if (total == 0) return {};
    out.push_back(
        fmt::format("  {}: 目标库保留的 {} 行（id = {}）引用的 {} 会在第 6 步被删除，共 {} 行",
                    describe(fk), fk.child, firstId, referenced(fk, firstKey), total));
    return {};
}

// How many of the target's rows of `table` hold one of `ids` in `column`, and the smallest
// such value: one statement with the ids in its text, several only where one would not fit.
struct Held {
    int64_t count = 0;
    int64_t smallest = 0;
};
Result<Held> heldAmong(DbHandle& db, std::string_view table, std::string_view column,
                       std::span<const int64_t> ids, size_t statementBytes) {
    const std::string prefix = "SELECT COUNT(*), MIN(" + quoteName(column) + ") FROM " +
                               quoteName(table) + " WHERE " + quoteName(column) + " IN ";
    Held held;
    if (ids.empty()) return held;
    if (prefix.size() >= statementBytes) return makeError("no room for a statement of ids");
    auto slices = sliceIdsByText(ids, statementBytes - prefix.size());
    if (!slices.ok()) return slices.error();
    for (std::span<const int64_t> slice : *slices) {
        auto r = keyRows(db, prefix + idListText(slice));
        if (!r.ok()) return r.error();
        if (r->empty() || r->front().size() < 2 || !r->front()[1]) continue;
        const int64_t smallest = std::stoll(*r->front()[1]);
        held.smallest = held.count > 0 ? std::min(held.smallest, smallest) : smallest;
        held.count += std::stoll(r->front()[0].value_or("0"));
    }
    return held;
}

// The copy's ids of one member table that the target already holds, as a piece of the one
// line that names them all: "user 2 个（最小为 2）".
template <RecordType R>
Status heldIds(DbHandle& db, const std::vector<R>& rows, size_t statementBytes, int64_t& total,
               std::vector<std::string>& pieces) {
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const R& r : rows) ids.push_back(r.Id);
    std::sort(ids.begin(), ids.end());
    auto held = heldAmong(db, R::TableName(), "id", ids, statementBytes);
    if (!held.ok()) return held.error();
    if (held->count > 0) {
        total += held->count;
        pieces.push_back(
            fmt::format("{} {} 个（最小为 {}）", R::TableName(), held->count, held->smallest));
    }
    return {};
}

// A unique index of the target on this one column of this table, by name; none when there is
// no such index.
Result<std::optional<std::string>> uniqueIndexOn(DbHandle& db, std::string_view table,
                                                 std::string_view column) {
    auto rows = keyRows(db,
                        "SELECT INDEX_NAME, MAX(COLUMN_NAME), COUNT(*) FROM "
                        "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                        "TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY INDEX_NAME",
                        {Value(std::string(table))});
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows)
        if (r.size() == 3 && r[2] == "1" && r[1] && *r[1] == column) return r[0];
    return std::optional<std::string>();
}

// Paying users that already own a group (or hold a membership) where the target allows one,
// as a piece of the one line that names both tables.
Status heldOwners(DbHandle& db, std::string_view table, std::string_view column,
                  const std::vector<int64_t>& paidIDs, size_t statementBytes,
                  std::vector<std::string>& pieces) {
    auto index = uniqueIndexOn(db, table, column);
    if (!index.ok()) return index.error();
    if (!*index) return {};
    auto held = heldAmong(db, table, column, paidIDs, statementBytes);
    if (!held.ok()) return held.error();
    if (held->count > 0)
        pieces.push_back(fmt::format("{} {} 个（{} 最小为 {}，唯一索引 {}）", table, held->count,
                                     column, held->smallest, escapedUnprintable(**index)));
    return {};
}

// Without -clean: the rows of the run that the target holds already, one line per kind.
Status heldRows(DbHandle& db, const PlannedRun& run, size_t bytes, PlannedRunFindings& out) {
    const SourceSnapshot& s = run.snapshot;
    int64_t total = 0;
    std::vector<std::string> ids, owners;
    Status st = heldIds(db, s.users, bytes, total, ids);
    if (st.ok()) st = heldIds(db, s.auths, bytes, total, ids);
    if (st.ok()) st = heldIds(db, s.devices, bytes, total, ids);
    if (st.ok()) st = heldIds(db, s.orders, bytes, total, ids);
    if (st.ok()) st = heldIds(db, s.subscribes, bytes, total, ids);
    if (st.ok()) st = heldIds(db, s.iaps, bytes, total, ids);
    if (st.ok()) st = heldIds(db, s.sysLogs, bytes, total, ids);
    if (st.ok())
        st = heldOwners(db, UserFamily::TableName(), "owner_user_id", run.paidIDs, bytes, owners);
    if (st.ok())
        st = heldOwners(db, UserFamilyMember::TableName(), "user_id", run.paidIDs, bytes, owners);
    if (!st.ok()) return st;
    // Paying users in `user`, soft-deleted ones too: how much of this migration is there.
    auto paid = heldAmong(db, User::TableName(), "id", run.paidIDs, bytes);
    if (!paid.ok()) return paid.error();
    out.paidUsersHeld = paid->count;
    if (!ids.empty())
        out.findings.push_back(
            fmt::format("  目标库已有 {} 个本次要复制的 id，第 7 步会因主键重复而失败: {}", total,
                        fmt::join(ids, ", ")));
    if (!owners.empty())
        out.findings.push_back(
            fmt::format("  目标库已有付费用户的家庭组记录，第 8 步会因唯一键重复而失败: {}",
                        fmt::join(owners, ", ")));
    return {};
}

}  // namespace

Result<PlannedRunFindings> checkPlannedRun(DbHandle& dstDB, const PlannedRun& run) {
    PlannedRunFindings found;
    std::vector<std::string>& out = found.findings;
    auto wrap = [](const Error& e) { return wrapError(e, "写入前检查失败: {}"); };
    const size_t bytes = statementBytesFor(dstDB.serverLimits());
    if (!run.clean)
        if (Status st = heldRows(dstDB, run, bytes, found); !st.ok()) return wrap(st.error());
    auto keys = readForeignKeys(dstDB);
    if (!keys.ok()) return wrap(keys.error());
    if (keys->empty()) return found;
    const Plan plan(run);
    for (const ForeignKey& fk : *keys) {
        if (Status st = checkWrittenRows(dstDB, plan, fk, out); !st.ok()) return wrap(st.error());
        if (Status st = checkKeptRows(dstDB, plan, fk, out); !st.ok()) return wrap(st.error());
    }
    return found;
}

void StopFindings::add(const PlannedRunFindings& found, size_t paidUsers) {
    add(found.findings);
    paidUsersHeld = found.paidUsersHeld;
    this->paidUsers = static_cast<int64_t>(paidUsers);
}

bool StopFindings::alreadyMigrated() const {
    return paidUsersHeld > 0 && 2 * paidUsersHeld >= paidUsers;
}

std::string StopFindings::stopMessage(bool dryRun) const {
    const size_t total = static_cast<size_t>(shown) + unshown.size();
    if (!alreadyMigrated()) {
        if (unshown.empty()) return schemaStopMessage(shown, dryRun);
        return fmt::format("写入前检查未通过{}: 目标库有 {} 处问题（见上）",
                           dryRun ? "" : "，未清空、未写入任何数据", total);
    }
    return fmt::format(
        "写入前检查未通过{}: 目标库似乎已经完成过这次迁移（{} 个付费用户中有 {} 个已在 {} "
        "表中），共 {} 处问题（见上）；请先核对目标库，见 README 的“If a run fails or is "
        "interrupted”",
        dryRun ? "" : "，未清空、未写入任何数据", paidUsers, paidUsersHeld, User::TableName(),
        total);
}

}  // namespace mig
