#include "scripts/migrate_paid_users/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "db/datetime.h"

namespace mig {

void fatal(const std::string& message) {
    std::string line = localStamp(clockNow()) + " " + message;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace mig
