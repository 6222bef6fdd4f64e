#pragma once
// How an operation of db/ reports to the statement log, for the units of db/ that send
// statements (single statements, groups).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "db/handle.h"
#include "db/redact.h"
#include "db/value.h"

namespace mig {

using OperationClock = std::chrono::steady_clock;

// `sets`: the parameter sets `sql` ran for, `params` the first of them (LoggedOperation).
void logOperation(DbHandle& h, const std::source_location& where, OperationClock::duration elapsed,
                  std::string_view sql, const Values& params, std::optional<int64_t> rows,
                  const Error* err, size_t sets = 1);

}  // namespace mig
