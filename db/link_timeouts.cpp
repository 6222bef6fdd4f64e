#include "db/link_timeouts.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <vector>

namespace mig {

namespace {

// The client counts its time-outs in whole seconds, a part of a second as a whole one.
std::chrono::milliseconds applied(std::chrono::milliseconds d) {
    return std::chrono::seconds((d.count() + 999) / 1000);
}

std::string shown(const char* name, std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}={}s", name, d.count() / 1000);
    return fmt::format("{}={}ms (which the client counts as {} s)", name, d.count(),
                       applied(d).count() / 1000);
}

}  // namespace

void applyKeepAlive(int fd) {
    int on = 1;
    int idle = static_cast<int>(keepAliveIdle.count());
    int interval = static_cast<int>(keepAliveInterval.count());
    int probes = keepAliveProbes;
    unsigned int unacknowledged =
        static_cast<unsigned int>(std::chrono::milliseconds(silentLinkLimit).count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
}

std::optional<std::string> timeoutCause(const Dsn& dsn, bool connecting,
                                        std::chrono::milliseconds elapsed) {
    // The client's own wait ends a little after its time; a stale error number from an
    // earlier call would come with an operation that ended well before it.
    const auto slack = std::chrono::milliseconds(200);
    std::vector<std::string> ran;
    auto consider = [&](const char* name, std::chrono::milliseconds d) {
        if (d.count() > 0 && elapsed + slack >= applied(d)) ran.push_back(shown(name, d));
    };
    if (connecting) {
        consider("timeout", dsn.connectTimeout);
    } else {
        consider("readTimeout", dsn.readTimeout);
        consider("writeTimeout", dsn.writeTimeout);
    }
    if (ran.size() == 1) return fmt::format("nothing came through within {}", ran[0]);
    if (ran.size() == 2) return fmt::format("nothing came through within {} or {}", ran[0], ran[1]);
    if (elapsed + slack >= keepAliveIdle)
        return fmt::format(
            "the link went silent: the server answered no TCP keep-alive probe, and the tool "
            "gives up on a silent link after {} s",
            silentLinkLimit.count());
    return std::nullopt;
}

}  // namespace mig
