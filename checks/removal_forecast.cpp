/*
 * Works out which tables a real run would delete from and counts their present rows.
 * forecastRemovals first reads which of the twelve tables exist, then counts those that the
 * options and the source snapshot select; the first failed query ends it with an error, not a
 * partial list. removalForecastLine needs no database and words that list by step.
 */
#include "checks/removal_forecast.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <span>
#include <string>

#include "checks/verify_schema.h"
#include "model/table_name.h"
#include "stages/target_copy.h"

namespace mig {

namespace {

// A table the target lacks is a finding of the checks before writing; its line leaves it out.
Status addCount(DbHandle& db, const std::set<std::string, std::less<>>& present,
                std::string_view table, bool emptied, std::vector<TableRemoval>& out) {
    // Counting a table that does not exist would fail the query and with it the whole forecast.
    if (!present.contains(table)) return {};
    auto rows = queryIdList(db, "SELECT COUNT(*) FROM " + statementTableName(table));
    if (!rows.ok()) return rows.error();
    // The entry keeps a view of the name, not a copy, so the name passed in must outlive the
    // returned list.
    out.push_back({table, rows->empty() ? 0 : rows->front(), emptied});
    return {};
}

}  // namespace

Result<std::vector<TableRemoval>> forecastRemovals(DbHandle& dstDB, const SourceSnapshot& s,
                                                   bool clean) {
    std::vector<TableRemoval> out;
    auto wrap = [](const Error& e) { return wrapError(e, "统计目标库将被删除的行失败: {}"); };
    // The transparent std::less<> lets contains() take a string_view without building a string.
    std::set<std::string, std::less<>> present;
    RowHandler tables;
    tables.row = [&](std::span<const Value> row) -> Status {
        if (!row.empty())
            if (const auto* name = row[0].get<std::string>()) present.insert(*name);
        return {};
    };
    // Views are filtered out, so a view bearing one of these names counts as an absent table.
    if (Status st = runQuery(dstDB,
                             "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA "
                             "= DATABASE() AND TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME IN (" +
                                 twelveTableList() + ")",
                             {}, tables);
        !st.ok())
        return wrap(st.error());
    if (clean)
        for (std::string_view table : cleanedTables)
            if (Status st = addCount(dstDB, present, table, true, out); !st.ok())
                return wrap(st.error());
    // Here the source lists decide, not `clean`.
    const std::pair<std::string_view, bool> catalogue[] = {
        {Subscribe::TableName(), replacesTable(s.subPlans)},
        {Payment::TableName(), replacesTable(s.payments)},
        {System::TableName(), replacesTable(s.systems)}};
    for (const auto& [table, replaced] : catalogue)
        if (replaced)
            if (Status st = addCount(dstDB, present, table, false, out); !st.ok())
                return wrap(st.error());
    return out;
}

std::string removalForecastLine(const std::vector<TableRemoval>& removals) {
    std::vector<std::string> emptied, replaced;
    // Each entry goes to one list by its flag, keeping its order within that list.
    for (const TableRemoval& r : removals)
        (r.emptied ? emptied : replaced).push_back(fmt::format("{} {} 行", r.table, r.rows));
    // A step without tables adds no piece, so "; " appears only when both steps have some.
    std::vector<std::string> steps;
    if (!emptied.empty()) steps.push_back(fmt::format("第 5 步清空 {}", fmt::join(emptied, ", ")));
    if (!replaced.empty())
        steps.push_back(fmt::format("第 6 步替换 {}", fmt::join(replaced, ", ")));
    if (steps.empty()) return "[DRY-RUN] 实际运行不会删除或替换目标库的任何行";
    return fmt::format("[DRY-RUN] 实际运行将删除或替换目标库的行: {}", fmt::join(steps, "; "));
}

}  // namespace mig
