#pragma once
// Data source names: user[:password]@protocol(address)/dbname?param=value&...

#include <string>
#include <string_view>
#include <vector>

#include "db/datetime.h"
#include "db/error.h"

namespace mig {

struct Dsn {
    std::string user;
    std::string password;
    bool hasPassword = false;  // a ":" stood between user and "@"
    std::string net;           // "tcp", "unix", ...; defaulted to "tcp"
    std::string addr;          // "host:port" for tcp ("[v6]:port" for IPv6), a path for unix
    std::string dbName;        // percent-decoded

    // Parameters the tool knows.
    std::vector<std::string> charsets;  // from `charset`, split at ","; empty: nothing set
    bool parseTime = false;
    std::string locName = "UTC";
    Zone loc = utcZone();
};

// Parses a DSN by the grammar the tool documents; errors carry the documented texts.
// Nothing is sent anywhere.
Result<Dsn> parseDsn(std::string_view text);

}  // namespace mig
