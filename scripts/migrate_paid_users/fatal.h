#pragma once
// The one way a run ends on an unrecoverable error.

#include <string>
#include <string_view>

#include "db/datetime.h"

namespace mig {

// The line `fatal` writes: the local stamp of `now`, a blank and `message`, with the message's
// unprintable characters escaped (a server's error may quote a value from the data), then a
// line end.
std::string fatalLine(std::string_view message, const DateTime& now);

// "YYYY/MM/DD HH:MM:SS message" in local time on standard error, then exit status 1. Nothing
// more is sent to either database; nothing is closed.
[[noreturn]] void fatal(const std::string& message);

}  // namespace mig
