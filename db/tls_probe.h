#pragma once
// Whether a server offers TLS, read from its greeting before the client library logs in: the
// library itself goes on without encryption when a server offers none and the certificate is
// not verified, and would have sent the user's credentials by then.

#include <chrono>
#include <optional>
#include <string>

namespace mig {

// Connects to `host`:`port` (tcp) or the socket `path` (unix, `host` empty), reads the
// server's first packet and hangs up. True or false from the greeting's capability flags;
// nullopt when no greeting could be read (the server refused the connection, is not there, or
// sent an error first), for the client library to report in its own words.
std::optional<bool> serverOffersTls(const std::string& host, unsigned port, const std::string& path,
                                    std::chrono::milliseconds timeout);

}  // namespace mig
