#pragma once
// The session that the target's connections start with, whatever the server's globals say:
// a global sql_mode or safety switch could otherwise change what is written without a word
// (EMPTY_STRING_IS_NULL, long texts cut short without strict mode) or refuse the tool's own
// statements after -clean has emptied tables (NO_ZERO_DATE, sql_safe_updates).

#include <chrono>
#include <string>

namespace mig {

// How long a statement waits for a metadata lock (a TRUNCATE behind an idle transaction that
// has read the table) before it fails with the server's lock-wait error.
inline constexpr std::chrono::seconds targetLockWait{60};

// One statement: strict for all tables, zero dates allowed, no empty-string-to-NULL (the mode
// is set whole, so no flag of the global mode remains), safe updates off, and the lock wait
// bounded by `lockWait` (whole seconds, at least 1).
std::string targetSessionStatement(std::chrono::seconds lockWait = targetLockWait);

}  // namespace mig
