/*
 * Finds out in one short exchange whether a server has its SSL capability bit set: connect, read
 * the first packet, test the bit, close. serverOffersTls turns the timeout into one fixed deadline
 * and hands it to connectBy and readGreeting, so the connects and reads share a single time budget
 * instead of getting a fresh one each. The socket is non-blocking throughout, and the waiting is
 * done in poll with whatever msLeft still allows. Nothing is written to the server.
 */
#include "db/tls_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace mig {

namespace {

constexpr uint32_t clientSsl = 0x800;  // CLIENT_SSL in the greeting's capability flags

using Deadline = std::chrono::steady_clock::time_point;

// Clamped at zero because poll takes a negative timeout as "wait forever". With the deadline 5 ms
// in the past this gives 0, and poll then looks once and returns.
int msLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A non-blocking connect that completes by `deadline`; the descriptor, or -1.
int connectBy(const sockaddr* addr, socklen_t len, int family, Deadline deadline) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, addr, len) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            // A pending connect reports its end, good or bad, by making the socket writable.
            // SO_ERROR then tells which: it overwrites err with 0 on success or with the connect's
            // own error.
            pollfd p{fd, POLLOUT, 0};
            socklen_t sl = sizeof err;
            if (poll(&p, 1, msLeft(deadline)) != 1 ||
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl) != 0)
                err = ETIMEDOUT;
        }
        if (err != 0 && err != EINPROGRESS) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Fills exactly `n` bytes or fails, as a stream may deliver a packet in pieces. The time left is
// worked out again on each pass, so signals and small pieces do not extend the wait. A read of 0
// bytes means the peer closed early.
bool readFull(int fd, uint8_t* out, size_t n, Deadline deadline) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) return false;
        ssize_t k = read(fd, out + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// The greeting: protocol 10, the version text ending in NUL, a 4-byte connection id, 8 bytes
// of scramble, a filler byte, then the lower two bytes of the capability flags.
std::optional<bool> readGreeting(int fd, Deadline deadline) {
    uint8_t header[4];
    if (!readFull(fd, header, 4, deadline)) return std::nullopt;
    // The length is three bytes, lowest first: 4a 00 00 gives 74. The fourth header byte is read
    // to get past it but not used.
    const size_t len = header[0] | (header[1] << 8) | (header[2] << 16);
    if (len == 0 || len > 4096) return std::nullopt;
    std::vector<uint8_t> body(len);
    if (!readFull(fd, body.data(), len, deadline)) return std::nullopt;
    if (body[0] != 10) return std::nullopt;  // an error packet (0xFF) or another protocol
    const void* nul = std::memchr(body.data() + 1, 0, len - 1);
    if (!nul) return std::nullopt;
    // With a six-character version text the NUL is at index 7, so the flags start at 7 + 1 + 4 + 8
    // + 1 = 21 and the body needs at least 23 bytes.
    const size_t flags =
        static_cast<size_t>(static_cast<const uint8_t*>(nul) - body.data()) + 1 + 4 + 8 + 1;
    if (flags + 2 > len) return std::nullopt;
    const uint32_t caps = body[flags] | (body[flags + 1] << 8);
    return (caps & clientSsl) != 0;
}

}  // namespace

std::optional<bool> serverOffersTls(const std::string& host, unsigned port, const std::string& path,
                                    std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    if (host.empty()) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // The path must leave room for a terminating NUL, which the zeroed struct supplies.
        if (path.size() >= sizeof un.sun_path) return std::nullopt;
        std::memcpy(un.sun_path, path.data(), path.size());
        fd = connectBy(reinterpret_cast<const sockaddr*>(&un), sizeof un, AF_UNIX, deadline);
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
            return std::nullopt;
        // Addresses are tried in the resolver's order until one connects. A slow one uses up time
        // that the later ones would have had.
        for (addrinfo* a = res; a && fd < 0; a = a->ai_next)
            fd = connectBy(a->ai_addr, a->ai_addrlen, a->ai_family, deadline);
        freeaddrinfo(res);
    }
    if (fd < 0) return std::nullopt;
    std::optional<bool> offers = readGreeting(fd, deadline);
    close(fd);
    return offers;
}

}  // namespace mig
