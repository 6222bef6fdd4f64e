#pragma once
// How a link that stops carrying anything is noticed, and how it is told. Without time-outs in
// the DSN the client would wait for ever on a peer that is gone (a host switched off, a link cut
// in between): TCP keep-alive lets the kernel give up on it in minutes, while a statement that
// runs long on a live server stays possible (its kernel answers the probes). A time-out is told
// as one, naming what ran out, instead of the client's "Lost connection".

#include <chrono>
#include <optional>
#include <string>

#include "db/dsn.h"

namespace mig {

// After keepAliveIdle without traffic the kernel probes the peer every keepAliveInterval, and
// gives up after keepAliveProbes unanswered probes; data sent and not acknowledged is given up
// on after the same total (TCP_USER_TIMEOUT).
inline constexpr std::chrono::seconds keepAliveIdle{60};
inline constexpr std::chrono::seconds keepAliveInterval{10};
inline constexpr int keepAliveProbes = 6;
inline constexpr std::chrono::seconds silentLinkLimit =
    keepAliveIdle + keepAliveProbes * keepAliveInterval;

// Sets keep-alive and the time-out for unacknowledged data on a connected TCP socket.
void applyKeepAlive(int fd);

// What ran out when an operation of `elapsed` ended with the connection lost and the system's
// error ETIMEDOUT: the DSN's time-outs that had passed by then (`timeout` while connecting,
// `readTimeout`/`writeTimeout` after), with their values, or else the keep-alive limit.
// Nullopt when neither can have run out that soon.
std::optional<std::string> timeoutCause(const Dsn& dsn, bool connecting,
                                        std::chrono::milliseconds elapsed);

}  // namespace mig
