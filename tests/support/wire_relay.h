#pragma once
// A relay on 127.0.0.1 between a client (the binary, say) and the test server that records
// what the client sends: the commands of each connection, in the order sent. A test then
// checks the statements a run sent instead of server state (status counters, the process
// list) that other sessions share and that the server updates in its own time. Plain
// connections only: the stream of one that turns to TLS cannot be read.
//
// Armed with a fault, it breaks one command on the way, as a link or a box in between does:
// it drops the server's answer to it (the server did the work, the client never hears),
// drops the command itself, holds the answer for ever with both sides open, or answers the
// command with an error of its own instead of the server. The fault fires once, on the first
// connection that meets it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"

namespace mig::test {

class WireRelay {
  public:
    // Relays to the server that testServer() names now.
    WireRelay();
    // Relays to another server on this machine (a cluster's node, say), at `host` and `port`.
    WireRelay(std::string host, unsigned port);
    ~WireRelay();
    WireRelay(const WireRelay&) = delete;
    WireRelay& operator=(const WireRelay&) = delete;

    unsigned port() const { return port_; }
    // As TempDatabase::dsn, through the relay.
    std::string dsn(const TempDatabase& db,
                    std::string_view params = "charset=utf8mb4&parseTime=True&loc=Local") const;

    // Per connection, in the order they were accepted: the text of every query and every
    // statement prepared, in the order sent (other commands are left out; one the fault held
    // or refused is there, one it dropped is not). Waits until each
    // client has closed its connection, which it has once its process ended.
    std::vector<std::vector<std::string>> sentTexts();

    enum class Action {
        None,
        // Forward the command; when the server's answer comes, close both sides unsent.
        DropAnswer,
        // Close both sides without forwarding the command.
        DropCommand,
        // Forward the command and keep both sides open, but never pass the answer on.
        HoldAnswer,
        // Keep both sides open, but never forward the command: the server never sees it, and
        // the client waits for an answer until it gives up (or is ended).
        HoldCommand,
        // Do not forward the command; answer the client with `errorCode` and `errorText`.
        Refuse,
        // Keep the command until resume(), then forward it: the client waits meanwhile.
        PauseCommand,
    };
    struct Fault {
        Action action = Action::None;
        // The command that the fault acts on: a plain query whose text starts with this.
        std::string command;
        // Only after a query or a prepared statement whose text contains this has gone by on
        // the same connection (empty: from the start).
        std::string after;
        uint16_t errorCode = 0;
        std::string errorText;
        // Once the fault has fired, new connections are closed at once: the server seems gone
        // (until serveAgain()).
        bool hangUpAfter = false;
        // When the fault fires, every other connection is closed too, both sides.
        bool cutAll = false;
    };
    // Arms the fault for the commands sent from now on (replacing those armed before).
    void arm(Fault fault);
    // Several faults at once, each firing once, on the first command that meets it.
    void armAll(std::vector<Fault> faults);
    // Every fault armed has fired.
    bool fired();
    // Lets a paused command go on.
    void resume();
    // New connections go through again: the server is back.
    void serveAgain();
    // The connections closed at once since a fault with hangUpAfter fired.
    size_t hungUp();

  private:
    struct Link;
    void acceptLoop();
    void relayFromClient(Link& link);
    void relayFromServer(Link& link);
    // What to do with a command of `link` whose text is `text` (a query when `query`).
    Action actionFor(Link& link, std::string_view text, bool query, Fault& fault);

    std::string host_;
    unsigned serverPort_ = 0;
    int fd_ = -1;
    unsigned port_ = 0;
    bool stop_ = false;  // under mu_
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Link>> links_;  // under mu_
    std::vector<Fault> faults_;                 // under mu_
    std::vector<bool> fired_;                   // under mu_, one for each of faults_
    bool hangingUp_ = false;                    // under mu_
    bool resumed_ = false;                      // under mu_
    size_t hungUp_ = 0;                         // under mu_
};

// The connections, by their place in what sentTexts() gave, that sent a text starting with
// `prefix`.
std::vector<size_t> sendersOf(const std::vector<std::vector<std::string>>& sent,
                              std::string_view prefix);

}  // namespace mig::test
