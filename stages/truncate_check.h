#pragma once
// Step 5's check before its first truncation: TRUNCATE cannot be rolled back, so a table that
// is missing or that this user may not truncate must stop the step before any table is
// emptied, not after three of them. Reads: the target's table list and the user's grants
// (SHOW GRANTS, which includes the grants of the enabled roles). Writes: nothing.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace mig {

// The read of the current database's base tables; its last row names the database alone, so
// that a database without any of them is still named.
inline constexpr std::string_view truncateCheckTablesQuery =
    "SELECT DATABASE(), table_name FROM information_schema.tables WHERE table_schema = "
    "DATABASE() AND table_type = 'BASE TABLE' UNION ALL SELECT DATABASE(), NULL";

// Whether `grants` (the lines of SHOW GRANTS) give `privilege` ("INSERT", "DROP") on `table`
// of database `db`: ALL PRIVILEGES or the privilege on *.*, on a database pattern matching
// `db` (with the wildcards % and _ of a GRANT), or on the table itself; the privilege on some
// of the table's columns counts too.
bool grantsAllow(const std::vector<std::string>& grants, std::string_view privilege,
                 std::string_view db, std::string_view table);
// DROP, which TRUNCATE needs.
bool grantsAllowTruncate(const std::vector<std::string>& grants, std::string_view db,
                         std::string_view table);

// The lines of SHOW GRANTS for the session's own user, the grants of its enabled roles
// included.
Result<std::vector<std::string>> readOwnGrants(DbRef db);

// Every table of `tables` (names as they go into a statement, perhaps back-quoted) exists in
// the current database as a base table, and this user may truncate it; else an error naming
// the first table that fails, with nothing sent but reads.
Status checkTruncatable(DbSession& conn, std::span<const std::string> tables);

}  // namespace mig
