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
// Nothing is sent anywhere. A parameter the tool does not know refuses the DSN; of a
// parameter given twice, the last one wins (each occurrence must still be valid). No error
// text holds the password, not even when a malformed DSN puts part of it elsewhere.
Result<Dsn> parseDsn(std::string_view text);

// The DSN for messages: the password (when there is one) reads "***"; parameters at their
// defaults are left out.
std::string formatDsnForDisplay(const Dsn& dsn);

// A tcp address as parseDsn leaves it ("host:port" or "[v6]:port"), split for the client
// library: the host without brackets and the port, which must be a number from 1 to 65535.
struct HostPort {
    std::string host;
    unsigned port = 0;
};
Result<HostPort> splitTcpAddr(std::string_view addr);

}  // namespace mig
