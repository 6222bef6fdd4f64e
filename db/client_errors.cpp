/*
 * Builds the error texts callers see from the numbers and messages of the client library and the
 * server. describeClientError sorts by number: outside 2000 to 2999 it hands over to serverError,
 * inside it tries a failed connect, then a time-out, then the general form. A failed TCP connect
 * is tried once more with plain sockets to learn the system's reason, so building that text can
 * block on a name lookup and a connect.
 */
#include "db/client_errors.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace mig {

namespace {

bool isConnectFailure(unsigned code) {
    return code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST ||
           code == CR_IPSOCK_ERROR || code == CR_SOCKET_CREATE_ERROR;
}

// The number in parentheses that ends a client message, such as "... (111)".
std::optional<int> trailingNumber(const char* msg) {
    std::string_view m(msg);
    // Searching from the end passes over parentheses earlier in the message, such as those around
    // a socket path.
    auto close = m.rfind(')');
    auto open = m.rfind('(');
    if (close == std::string_view::npos || open == std::string_view::npos || open > close)
        return std::nullopt;
    int n = 0;
    auto digits = m.substr(open + 1, close - open - 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text between the parentheses must be a number: "111" gives 111, while "11a" stops
    // at the letter and "" fails, so both give nullopt.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// The client library connects without blocking and reports only "operation in progress";
// a plain connect of our own finds the operating system's real reason (refused, unreachable).
std::string probeConnect(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (g != 0) return fmt::format("lookup {}: {}", host, lowerFirst(gai_strerror(g)));
    std::string reason;
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // errno is saved here, before poll or close can overwrite it.
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Each address may take up to 3 seconds, so two silent ones hold the caller for about
            // 6. Writable only means the attempt has ended; SO_ERROR then tells how, with 0 for
            // success.
            if (poll(&p, 1, 3000) == 1) {
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            } else {
                err = ETIMEDOUT;
            }
        }
        close(fd);
        // One address that answers drops the reasons of those before it. The empty result makes
        // describeClientError fall back to the client's own message; otherwise the last failure is
        // the one returned.
        if (err == 0) {
            reason.clear();
            break;
        }
        reason = "connect: " + lowerFirst(std::strerror(err));
    }
    freeaddrinfo(res);
    return reason;
}

}  // namespace

bool isLostConnection(unsigned code) {
    constexpr unsigned lostWithReason = 2055;  // "Lost connection ... system error: N"
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == lostWithReason ||
           code == CR_COMMANDS_OUT_OF_SYNC || code == CR_CONNECTION_ERROR;
}

Error serverError(unsigned code, const char* sqlstate, const char* message) {
    Error e;
    e.code = code;
    if (sqlstate && *sqlstate) {
        e.sqlState = sqlstate;
        e.message = fmt::format("Error {} ({}): {}", code, sqlstate, message);
    } else {
        e.message = fmt::format("Error {}: {}", code, message);
    }
    return e;
}

Error describeClientError(const char* op, unsigned code, const char* sqlstate, const char* msg,
                          const std::string& net, const std::string& addr, const std::string& host,
                          unsigned port, const std::optional<std::string>& timedOut) {
    if (code < 2000 || code > 2999) return serverError(code, sqlstate, msg);
    Error e;
    e.code = code;
    // Comes before the time-out case because CR_CONNECTION_ERROR also counts as a lost connection:
    // a failed connect keeps its "dial" text even when `timedOut` is set.
    if (isConnectFailure(code)) {
        std::string reason;
        if (net == "tcp" && !host.empty()) {
            reason = probeConnect(host, port);
        } else if (auto n = trailingNumber(msg); n && *n > 0) {
            reason = "connect: " + lowerFirst(std::strerror(*n));
        }
        if (reason.empty()) reason = msg;
        e.message = fmt::format("dial {} {}: {}", net, addr, reason);
    } else if (timedOut) {
        e.message = fmt::format("{} {} {}: timed out: {} ({}, client error {})", op, net, addr,
                                *timedOut, msg, code);
    } else {
        e.message = fmt::format("{} {} {}: {} (client error {})", op, net, addr, msg, code);
    }
    return e;
}

}  // namespace mig
