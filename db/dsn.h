#pragma once
// Data source names: user[:password]@protocol(address)/dbname?param=value&...

#include <chrono>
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
    // The protocol as written, for messages: redacted like the DSN's errors, since without an
    // "@" a password may stand there ("root:Secret(127.0.0.1:3306)/db"). Empty: show `net`.
    std::string netShown;
    std::string addr;    // "host:port" for tcp ("[v6]:port" for IPv6), a path for unix
    std::string dbName;  // percent-decoded

    // Parameters the tool knows.
    std::vector<std::string> charsets;  // from `charset`, split at ","; empty: nothing set
    bool parseTime = false;
    std::string locName = "UTC";
    Zone loc = utcZone();

    // `tls`: false (plain), preferred (encrypted when the server offers it), skip-verify
    // (encrypted, certificate not checked), true (encrypted, certificate verified).
    enum class Tls { Off, Preferred, SkipVerify, Verify };
    Tls tls = Tls::Off;
    std::string tlsCa;  // `tls-ca`: a CA file, percent-decoded path

    // `timeout`, `readTimeout`, `writeTimeout`: zero leaves the client's own default. The
    // client counts whole seconds, so a part of a second is rounded up.
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds readTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
};

// Parses a DSN by the grammar the tool documents; errors carry the documented texts.
// Nothing is sent anywhere. A parameter the tool does not know refuses the DSN; of a
// parameter given twice, the last one wins (each occurrence must still be valid). No error
// text holds the password, not even when a malformed DSN puts part of it elsewhere.
Result<Dsn> parseDsn(std::string_view text);

// The target of a migration reads date-times back (step 9's family lookup), which it cannot do
// with parseTime off: such a DSN is refused before anything is sent, naming the parameter.
Status checkTargetDsn(const Dsn& dsn);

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
