/*
 * Asks information_schema.TRIGGERS once, with the schema and table names bound as parameters, and
 * returns the matching triggers regrouped by writtenTables. An empty result means that no trigger
 * was found; a failed read is returned as an error instead.
 */
#include "checks/branch_ties.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "model/records.h"
#include "model/table_name.h"

namespace mig {

namespace {

// The tables that steps 7 and 9 write, bare, as information_schema names them.
constexpr std::array<std::string_view, 9> writtenTables = {
    User::TableName(),      AuthMethod::TableName(),    Device::TableName(),
    Order::TableName(),     UserSubscribe::TableName(), IAPTransaction::TableName(),
    SystemLog::TableName(), UserFamily::TableName(),    UserFamilyMember::TableName()};

}  // namespace

Result<std::vector<std::string>> tyingTriggers(DbHandle& dstDB) {
    std::string sql =
        "SELECT EVENT_OBJECT_TABLE, TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
        "TRIGGER_SCHEMA = ? AND EVENT_OBJECT_TABLE IN (";
    // The schema fills the first placeholder, so the table names must be appended in the order of
    // their own placeholders.
    Values params{dstDB.dsn().dbName};
    for (std::string_view table : writtenTables) {
        // A size of 1 means that only the schema is bound, so the first table takes no comma: two
        // tables give "?, ?".
        sql += params.size() == 1 ? "?" : ", ?";
        params.emplace_back(std::string(table));
    }
    sql += ") ORDER BY TRIGGER_NAME";
    std::vector<std::pair<std::string, std::string>> found;
    RowHandler rows;
    rows.row = [&](std::span<const Value> row) -> Status {
        if (row.size() < 2) return {};
        const auto* table = row[0].get<std::string>();
        const auto* name = row[1].get<std::string>();
        if (table && name) found.emplace_back(*table, *name);
        return {};
    };
    if (Status st = runQuery(dstDB, sql, params, rows); !st.ok())
        return wrapError(st.error(), "无法读取目标库的触发器 (information_schema.TRIGGERS): {}");
    std::vector<std::string> out;
    // The query sorts by trigger name alone; this outer loop puts the tables in list order, and
    // names stay sorted within each table.
    for (std::string_view table : writtenTables)
        for (const auto& [t, name] : found)
            if (t == table) out.push_back(t + "." + name);
    return out;
}

}  // namespace mig
