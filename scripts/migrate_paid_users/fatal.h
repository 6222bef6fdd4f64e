#pragma once
// The one way a run ends on an unrecoverable error.

#include <string>
#include <string_view>
#include <vector>

#include "db/datetime.h"

namespace mig {

class Console;

// The line `fatal` writes: the local stamp of `now`, a blank and `message`, with the message's
// unprintable characters escaped (a server's error may quote a value from the data), then a
// line end.
std::string fatalLine(std::string_view message, const DateTime& now);

// "YYYY/MM/DD HH:MM:SS message" in local time on standard error, then exit status 1. Nothing
// more is sent to either database; nothing is closed. When standard output and standard error
// are one terminal, the console of the FatalLineConsole in scope first ends its open step
// line, so that the fatal line starts a line of its own; pipes and files get the bytes as
// they are.
[[noreturn]] void fatal(const std::string& message);
// The same, after `details`: lines of their own on standard error (each indented by the
// caller, unprintable characters escaped), so that what the fatal line sums up can be read
// line by line while the fatal line stays one short line, and the last.
[[noreturn]] void fatal(const std::string& message, const std::vector<std::string>& details);

// The console whose open line `fatal` ends on a shared terminal, for the scope's life.
class FatalLineConsole {
  public:
    explicit FatalLineConsole(Console& console);
    ~FatalLineConsole();
    FatalLineConsole(const FatalLineConsole&) = delete;
    FatalLineConsole& operator=(const FatalLineConsole&) = delete;

  private:
    Console* previous_;
};

// The console of the FatalLineConsole in scope, or null; safe in a signal handler.
const Console* fatalLineConsole() noexcept;

// Whether descriptors `a` and `b` are one terminal.
bool sameTerminal(int a, int b);

}  // namespace mig
