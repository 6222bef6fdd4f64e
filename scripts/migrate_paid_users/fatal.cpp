/*
 * Ends the run on standard error: detail lines and the stamped message are built into one string,
 * an open console line is ended if both outputs share a terminal, and the process exits with
 * status 1. That console comes from a file-wide pointer which scope objects set and restore.
 */
#include "scripts/migrate_paid_users/fatal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "db/datetime.h"
#include "db/text_escape.h"
#include "stages/console.h"

namespace mig {

std::string fatalLine(std::string_view message, const DateTime& now) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    return localStamp(now) + " " + escapedUnprintable(message) + "\n";
}

namespace {

Console* gFatalLineConsole = nullptr;

}  // namespace

// Saving the previous pointer lets scopes nest, provided they are destroyed in reverse order of
// construction.
FatalLineConsole::FatalLineConsole(Console& console) : previous_(gFatalLineConsole) {
    gFatalLineConsole = &console;
}

FatalLineConsole::~FatalLineConsole() { gFatalLineConsole = previous_; }

const Console* fatalLineConsole() noexcept { return gFatalLineConsole; }

bool sameTerminal(int a, int b) {
    struct stat sa {
    }, sb{};
    // A pipe, a file or a closed descriptor gives false; st_rdev is the terminal's device number.
    return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

void fatal(const std::string& message) { fatal(message, {}); }

void fatal(const std::string& message, const std::vector<std::string>& details) {
    std::string line;
    for (const std::string& d : details) line += escapedUnprintable(d) + "\n";
    line += fatalLine(message, clockNow());
    if (gFatalLineConsole && sameTerminal(STDOUT_FILENO, STDERR_FILENO))
        gFatalLineConsole->endOpenLine();
    // Buffered standard output goes out first, so that on a shared terminal the fatal line comes
    // last.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace mig
