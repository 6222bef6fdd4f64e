#include "tests/support/wire_relay.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mig::test {

namespace {

constexpr unsigned char comQuery = 0x03;
constexpr unsigned char comStmtPrepare = 0x16;
constexpr size_t maxPacket = 0xFFFFFF;

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connectTo(const std::string& host, unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Copies what `from` sends to `to` until `from` ends, then ends `to`'s side too.
void copyStream(int from, int to) {
    char buf[65536];
    while (true) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0 || !sendAll(to, buf, static_cast<size_t>(n))) break;
    }
    shutdown(to, SHUT_WR);
}

}  // namespace

struct WireRelay::Link {
    int client = -1;
    int server = -1;
    std::thread up;    // client to server, recorded
    std::thread down;  // server to client
    std::vector<std::string> texts;
    bool clientClosed = false;
    // The packets read so far that are not complete yet, and a command that goes on in the
    // next packet (one of the longest size).
    std::string pending;
    std::string command;
    bool commandGoesOn = false;
};

WireRelay::WireRelay() : host_(serverHost()), serverPort_(serverPort()) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

WireRelay::~WireRelay() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& link : links_) {
        shutdown(link->client, SHUT_RDWR);
        shutdown(link->server, SHUT_RDWR);
        if (link->up.joinable()) link->up.join();
        if (link->down.joinable()) link->down.join();
        close(link->client);
        close(link->server);
    }
    if (fd_ >= 0) close(fd_);
}

std::string WireRelay::dsn(const TempDatabase& db, std::string_view params) const {
    std::string out =
        fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", serverUser(), serverPassword(), port_, db.name());
    if (!params.empty()) out += fmt::format("?{}", params);
    return out;
}

void WireRelay::acceptLoop() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) return;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = connectTo(host_, serverPort_);
        if (server < 0) {
            ADD_FAILURE() << "the relay cannot reach the server at " << host_ << ":" << serverPort_
                          << ": " << std::strerror(errno);
            close(client);
            continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        links_.push_back(std::make_unique<Link>());
        Link& link = *links_.back();
        link.client = client;
        link.server = server;
        link.up = std::thread([this, &link] { relayFromClient(link); });
        link.down = std::thread([&link] { copyStream(link.server, link.client); });
    }
}

// A command is the packet that opens a sequence (its number is 0), and the packets that
// follow it while each has the longest size; the packets of the login and of its
// authentication exchange have other numbers.
void WireRelay::relayFromClient(Link& link) {
    char buf[65536];
    while (true) {
        const ssize_t n = read(link.client, buf, sizeof buf);
        if (n <= 0) break;
        (void)sendAll(link.server, buf, static_cast<size_t>(n));
        link.pending.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        while (link.pending.size() - at >= 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(link.pending.data() + at);
            const size_t size = h[0] | (h[1] << 8) | (h[2] << 16);
            const unsigned sequence = h[3];
            if (link.pending.size() - at - 4 < size) break;
            const std::string_view payload(link.pending.data() + at + 4, size);
            at += 4 + size;
            if (!link.commandGoesOn && sequence != 0) continue;
            link.command.append(payload);
            link.commandGoesOn = size == maxPacket;
            if (link.commandGoesOn || link.command.empty()) continue;
            const auto code = static_cast<unsigned char>(link.command[0]);
            if (code == comQuery || code == comStmtPrepare) {
                std::lock_guard<std::mutex> lock(mu_);
                link.texts.push_back(link.command.substr(1));
            }
            link.command.clear();
        }
        link.pending.erase(0, at);
    }
    shutdown(link.server, SHUT_WR);
    std::lock_guard<std::mutex> lock(mu_);
    link.clientClosed = true;
    changed_.notify_all();
}

std::vector<std::vector<std::string>> WireRelay::sentTexts() {
    std::unique_lock<std::mutex> lock(mu_);
    auto allClosed = [this] {
        for (const auto& link : links_)
            if (!link->clientClosed) return false;
        return true;
    };
    // Only a client that is still running keeps a connection open.
    if (!changed_.wait_for(lock, std::chrono::minutes(2), allClosed))
        ADD_FAILURE() << "a client of the relay kept its connection open for 2 minutes";
    std::vector<std::vector<std::string>> out;
    for (const auto& link : links_) out.push_back(link->texts);
    return out;
}

}  // namespace mig::test
