#include "scripts/migrate_paid_users/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "db/datetime.h"
#include "db/text_escape.h"

namespace mig {

std::string fatalLine(std::string_view message, const DateTime& now) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    return localStamp(now) + " " + escapedUnprintable(message) + "\n";
}

void fatal(const std::string& message) {
    const std::string line = fatalLine(message, clockNow());
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace mig
