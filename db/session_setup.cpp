/*
 * Turns a server's version text into its session SET statement, either directly or through a
 * function that waits until a connection's version text is known.
 */
#include "db/session_setup.h"

#include <fmt/format.h>

#include <algorithm>

namespace mig {

namespace {

// Case-sensitive match anywhere in the text; without it, an empty text included, the MySQL names
// are used.
bool isMariaDb(std::string_view serverVersion) {
    return serverVersion.find("MariaDB") != std::string_view::npos;
}

}  // namespace

std::string sessionSetupStatement(std::string_view serverVersion, std::chrono::seconds lockWait) {
    // The CHECK piece brings its own trailing comma, so an empty one leaves the list valid; a
    // lockWait of 0 or less becomes 1.
    const bool maria = isMariaDb(serverVersion);
    // max_join_size goes before sql_big_selects: setting it switches big selects off.
    return fmt::format(
        "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO', "
        "sql_select_limit = 18446744073709551615, max_join_size = 18446744073709551615, "
        "sql_big_selects = 1, {}, completion_type = 'NO_CHAIN', autocommit = 1, {} = "
        "'REPEATABLE-READ', foreign_key_checks = 1, unique_checks = 1, {}sql_auto_is_null = 0, "
        "sql_safe_updates = 0, lock_wait_timeout = {}",
        maria ? "max_statement_time = 0" : "max_execution_time = 0",
        maria ? "tx_isolation" : "transaction_isolation",
        maria ? "check_constraint_checks = 1, " : "", std::max<long long>(1, lockWait.count()));
}

std::function<std::string(std::string_view)> pinnedSession(std::chrono::seconds lockWait) {
    // Captured by value, so the function can outlive this call.
    return [lockWait](std::string_view serverVersion) {
        return sessionSetupStatement(serverVersion, lockWait);
    };
}

}  // namespace mig
