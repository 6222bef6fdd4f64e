/*
 * Formats the target's session settings as one SET statement in which only the lock wait varies.
 */
#include "db/target_session.h"

#include <fmt/format.h>

#include <algorithm>

namespace mig {

std::string targetSessionStatement(std::chrono::seconds lockWait) {
    // A lockWait of 0 is written as 1.
    return fmt::format(
        "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION', "
        "sql_safe_updates = 0, lock_wait_timeout = {}",
        std::max<long long>(1, lockWait.count()));
}

}  // namespace mig
