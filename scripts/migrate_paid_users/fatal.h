#pragma once
// The one way a run ends on an unrecoverable error.

#include <string>

namespace mig {

// "YYYY/MM/DD HH:MM:SS message" in local time on standard error, then exit status 1. Nothing
// more is sent to either database; nothing is closed.
[[noreturn]] void fatal(const std::string& message);

}  // namespace mig
