/*
 * Accepts clients on a loopback port, opens a server connection for each, and runs two threads per
 * pair. The client-side thread cuts the byte stream into MySQL packets, asks actionFor whether an
 * armed fault applies, forwards or withholds the packet, and records the text of queries and
 * prepares. The server-side thread copies bytes back without parsing them, obeying the link's
 * answer setting. The mutex mu_ guards the faults, the recorded texts and the list of links, and
 * changed_ wakes those waiting for a resume, a stop or a closed client.
 */
#include "tests/support/wire_relay.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "tests/support/loopback_listener.h"

namespace mig::test {

namespace {

constexpr unsigned char comQuery = 0x03;
constexpr unsigned char comStmtPrepare = 0x16;
// The length field has three bytes, so 16777215 is the largest payload; a packet of that size
// means the command continues in the next one.
constexpr size_t maxPacket = 0xFFFFFF;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test program.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Takes a numeric IPv4 address only, since inet_pton resolves no names. The caller owns the
// returned descriptor; -1 means failure.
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

// An error packet as a server sends it, with sequence number `sequence`.
std::string errorPacket(unsigned sequence, uint16_t code, std::string_view text) {
    // The payload is the 0xff marker, the code with its low byte first, "#" with a five-character
    // SQLSTATE, then the text. Code 1213 (0x04BD) goes out as BD 04, and with the text "x" the
    // payload is 10 bytes, so the header starts 0A 00 00.
    std::string payload = "\xff";
    payload += static_cast<char>(code & 0xff);
    payload += static_cast<char>(code >> 8);
    payload += "#HY000";
    payload += text;
    std::string out;
    out += static_cast<char>(payload.size() & 0xff);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>((payload.size() >> 16) & 0xff);
    out += static_cast<char>(sequence);
    return out + payload;
}

// What becomes of the server's next bytes on a link.
enum Answer : int { passAnswer, dropAnswer, holdAnswer };

}  // namespace

// One client connection with its server connection. Both threads keep a reference to it, so it
// lives behind a unique_ptr and stays put when links_ grows. texts, clientClosed and afterSeen are
// used under mu_; pending, command and commandGoesOn belong to the client-side thread alone.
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
    std::vector<bool> afterSeen;          // each armed fault's `after` went by
    std::atomic<int> answer{passAnswer};  // set by the client's side, read by the server's
};

WireRelay::WireRelay() : WireRelay(serverHost(), serverPort()) {}

WireRelay::WireRelay(std::string host, unsigned port) : host_(std::move(host)), serverPort_(port) {
    fd_ = listenOnLoopback(64, port_);
    if (fd_ < 0) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Setting stop_ releases a paused command and ends the acceptor, after which
// links_ no longer grows. Shutting down the sockets wakes threads blocked in read, and the
// descriptors are closed only after the joins, so no thread can use a number that has been reused.
WireRelay::~WireRelay() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        changed_.notify_all();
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
        // The 50 ms limit lets the loop notice stop_ even when no client connects.
        if (poll(&p, 1, 50) != 1) continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (hangingUp_) {
                close(client);
                ++hungUp_;
                continue;
            }
        }
        const int server = connectTo(host_, serverPort_);
        if (server < 0) {
            ADD_FAILURE() << "the relay cannot reach the server at " << host_ << ":" << serverPort_
                          << ": " << std::strerror(errno);
            close(client);
            continue;
        }
        // Held until both threads are stored, so sentTexts and a fault with cutAll never see a
        // half-built link.
        std::lock_guard<std::mutex> lock(mu_);
        links_.push_back(std::make_unique<Link>());
        Link& link = *links_.back();
        link.client = client;
        link.server = server;
        link.up = std::thread([this, &link] { relayFromClient(link); });
        link.down = std::thread([this, &link] { relayFromServer(link); });
    }
}

// Picks the first unfired fault that matches, marks it fired and copies it out, so the caller can
// use it after the lock is released. The loop goes on after a match because the other faults must
// still note their `after` text. That note comes after the match test, so a command cannot satisfy
// its own fault's `after`. Prepared statements count for `after` but never fire a fault.
WireRelay::Action WireRelay::actionFor(Link& link, std::string_view text, bool query,
                                       Fault& fault) {
    std::lock_guard<std::mutex> lock(mu_);
    Action act = Action::None;
    if (link.afterSeen.size() < faults_.size()) link.afterSeen.resize(faults_.size(), false);
    for (size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (act == Action::None && !fired_[i] && f.action != Action::None && query &&
            (f.after.empty() || link.afterSeen[i]) && text.starts_with(f.command)) {
            fired_[i] = true;
            fault = f;
            act = f.action;
            if (f.hangUpAfter) hangingUp_ = true;
            if (f.cutAll)
                for (auto& other : links_)
                    if (other.get() != &link) {
                        shutdown(other->client, SHUT_RDWR);
                        shutdown(other->server, SHUT_RDWR);
                    }
        }
        if (!f.after.empty() && text.find(f.after) != std::string_view::npos)
            link.afterSeen[i] = true;
    }
    return act;
}

// A command is the packet that opens a sequence (its number is 0), and the packets that
// follow it while each has the longest size; the packets of the login and of its
// authentication exchange have other numbers. Packets go on whole, once the armed fault has
// had its say on the command they open.
void WireRelay::relayFromClient(Link& link) {
    char buf[65536];
    bool linkEnds = false;
    while (!linkEnds) {
        const ssize_t n = read(link.client, buf, sizeof buf);
        if (n <= 0) break;
        link.pending.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        // A read may end in the middle of a packet or hold several. Whole ones are handled here,
        // and the rest stays in pending. A header of 05 00 00 00 means 5 payload bytes with
        // sequence 0, so 9 bytes in all.
        while (!linkEnds && link.pending.size() - at >= 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(link.pending.data() + at);
            const size_t size = h[0] | (h[1] << 8) | (h[2] << 16);
            const unsigned sequence = h[3];
            if (link.pending.size() - at - 4 < size) break;
            const std::string_view packet(link.pending.data() + at, 4 + size);
            const std::string_view payload = packet.substr(4);
            at += 4 + size;
            const bool opens = !link.commandGoesOn && sequence == 0;
            Action act = Action::None;
            Fault fault;
            if (opens && !payload.empty() &&
                (static_cast<unsigned char>(payload[0]) == comQuery ||
                 static_cast<unsigned char>(payload[0]) == comStmtPrepare))
                act = actionFor(link, payload.substr(1),
                                static_cast<unsigned char>(payload[0]) == comQuery, fault);
            if (act == Action::DropCommand) {
                linkEnds = true;
                break;
            }
            if (act == Action::PauseCommand) {
                std::unique_lock<std::mutex> lock(mu_);
                // resumed_ stays set once resume() has run, so a pause met later does not wait.
                changed_.wait(lock, [this] { return resumed_ || stop_; });
                lock.unlock();
                (void)sendAll(link.server, packet.data(), packet.size());
            } else if (act == Action::HoldCommand) {
                // Neither sent nor answered; the client sends nothing more while it waits.
            } else if (act == Action::Refuse) {
                // The answer's sequence number must follow the command's, or the client rejects it
                // as out of order.
                const std::string answer =
                    errorPacket(sequence + 1, fault.errorCode, fault.errorText);
                (void)sendAll(link.client, answer.data(), answer.size());
            } else {
                // Set before the command is forwarded, so the other thread sees it before the
                // server's answer can arrive.
                if (act == Action::DropAnswer) link.answer = dropAnswer;
                if (act == Action::HoldAnswer) link.answer = holdAnswer;
                (void)sendAll(link.server, packet.data(), packet.size());
            }
            // Login packets were forwarded above but are not recorded. A later packet of a long
            // command also has a nonzero number, but commandGoesOn lets it through.
            if (!link.commandGoesOn && sequence != 0) continue;
            link.command.append(payload);
            // A command of 20000000 bytes comes as 16777215 and then 3222785; the second, shorter
            // packet completes it. One of exactly 16777215 bytes is completed by an empty packet.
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
    if (linkEnds) {
        shutdown(link.client, SHUT_RDWR);
        shutdown(link.server, SHUT_RDWR);
    }
    // Closes only the sending direction, so what the server still has to say can reach the client.
    shutdown(link.server, SHUT_WR);
    std::lock_guard<std::mutex> lock(mu_);
    // Set after the last text is recorded, because sentTexts takes it to mean that the list is
    // complete.
    link.clientClosed = true;
    changed_.notify_all();
}

// Copies what the server sends to the client until the server ends, then ends the client's
// side too; an answer the fault drops ends both sides instead, one it holds goes nowhere.
void WireRelay::relayFromServer(Link& link) {
    char buf[65536];
    while (true) {
        const ssize_t n = read(link.server, buf, sizeof buf);
        if (n <= 0) break;
        // Checked only after a read has returned data, so the server has already answered when the
        // link is cut.
        if (link.answer == dropAnswer) {
            shutdown(link.client, SHUT_RDWR);
            shutdown(link.server, SHUT_RDWR);
            break;
        }
        // Keeps reading, so the server does not block on a full socket while the client waits.
        if (link.answer == holdAnswer) continue;
        if (!sendAll(link.client, buf, static_cast<size_t>(n))) break;
    }
    shutdown(link.client, SHUT_WR);
}

void WireRelay::arm(Fault fault) { armAll({std::move(fault)}); }

void WireRelay::armAll(std::vector<Fault> faults) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = std::move(faults);
    fired_.assign(faults_.size(), false);
    // Forgets `after` texts seen earlier; they must go by again for the new faults.
    for (auto& link : links_) link->afterSeen.assign(faults_.size(), false);
}

bool WireRelay::fired() {
    std::lock_guard<std::mutex> lock(mu_);
    // With no fault armed this is false, although all_of on an empty range would give true.
    return !fired_.empty() && std::all_of(fired_.begin(), fired_.end(), [](bool f) { return f; });
}

void WireRelay::resume() {
    std::lock_guard<std::mutex> lock(mu_);
    resumed_ = true;
    changed_.notify_all();
}

void WireRelay::serveAgain() {
    std::lock_guard<std::mutex> lock(mu_);
    hangingUp_ = false;
}

size_t WireRelay::hungUp() {
    std::lock_guard<std::mutex> lock(mu_);
    return hungUp_;
}

// The wait releases mu_, which the link threads need to finish. With no connections it returns an
// empty list at once, and after a timeout it records a failure but still returns what was
// gathered.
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

// Each connection appears at most once, in ascending order: for {{"SET a", "INSERT 1"}, {"SELECT
// 1"}, {"INSERT 2", "INSERT 3"}} and the prefix "INSERT" the result is {0, 2}.
std::vector<size_t> sendersOf(const std::vector<std::vector<std::string>>& sent,
                              std::string_view prefix) {
    std::vector<size_t> out;
    for (size_t i = 0; i < sent.size(); ++i)
        for (const std::string& t : sent[i])
            if (t.starts_with(prefix)) {
                out.push_back(i);
                break;
            }
    return out;
}

}  // namespace mig::test
