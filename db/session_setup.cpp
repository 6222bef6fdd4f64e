#include "db/session_setup.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/server_version.h"

namespace mig {

namespace {

// MariaDB from 10.3.18 (10.4.8 in the 10.4 series) turns an IN list of more than
// in_predicate_conversion_threshold values into a join with a table of them. For the tool's
// lists of a million ids that table outgrows tmp_table_size and goes to disk: step 4's reads
// took ten times as long, and longer still side by side. At 0 a list stays a list, which the
// server searches sorted. Only the plan changes, never what a statement returns.
bool convertsInLists(std::string_view serverVersion) {
    // Some servers give MariaDB's version after a "5.5.5-" of old clients.
    if (serverVersion.starts_with("5.5.5-")) serverVersion.remove_prefix(6);
    return isMariaDbAtLeast(serverVersion, {10, 4, 8}) ||
           (isMariaDbAtLeast(serverVersion, {10, 3, 18}) &&
            !isMariaDbAtLeast(serverVersion, {10, 4}));
}

}  // namespace

std::string sessionSetupStatement(std::string_view serverVersion, std::chrono::seconds lockWait) {
    const bool maria = isMariaDb(serverVersion);
    // max_join_size goes before sql_big_selects: setting it switches big selects off.
    return fmt::format(
        "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO', "
        "sql_select_limit = 18446744073709551615, max_join_size = 18446744073709551615, "
        "sql_big_selects = 1, {}, completion_type = 'NO_CHAIN', autocommit = 1, {} = "
        "'REPEATABLE-READ', foreign_key_checks = 1, unique_checks = 1, {}sql_auto_is_null = 0, "
        "sql_safe_updates = 0, lock_wait_timeout = {}{}",
        maria ? "max_statement_time = 0" : "max_execution_time = 0",
        maria ? "tx_isolation" : "transaction_isolation",
        maria ? "check_constraint_checks = 1, " : "", std::max<long long>(1, lockWait.count()),
        convertsInLists(serverVersion) ? ", in_predicate_conversion_threshold = 0" : "");
}

std::function<std::string(std::string_view)> pinnedSession(std::chrono::seconds lockWait) {
    // Captured by value, so the function can outlive this call.
    return [lockWait](std::string_view serverVersion) {
        return sessionSetupStatement(serverVersion, lockWait);
    };
}

std::function<std::string(std::string_view)> pinnedSourceSession(std::chrono::seconds lockWait) {
    return [lockWait](std::string_view serverVersion) {
        return fmt::format("{}, tmp_table_size = {}, max_heap_table_size = {}",
                           sessionSetupStatement(serverVersion, lockWait), sourceTempTableBytes,
                           sourceTempTableBytes);
    };
}

}  // namespace mig
