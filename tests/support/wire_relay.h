#pragma once
// A relay on 127.0.0.1 between a client (the binary, say) and the test server that records
// what the client sends: the commands of each connection, in the order sent. A test then
// checks the statements a run sent instead of server state (status counters, the process
// list) that other sessions share and that the server updates in its own time. Plain
// connections only: the stream of one that turns to TLS cannot be read.

#include <condition_variable>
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
    ~WireRelay();
    WireRelay(const WireRelay&) = delete;
    WireRelay& operator=(const WireRelay&) = delete;

    unsigned port() const { return port_; }
    // As TempDatabase::dsn, through the relay.
    std::string dsn(const TempDatabase& db,
                    std::string_view params = "charset=utf8mb4&parseTime=True&loc=Local") const;

    // Per connection, in the order they were accepted: the text of every query and every
    // statement prepared, in the order sent (other commands are left out). Waits until each
    // client has closed its connection, which it has once its process ended.
    std::vector<std::vector<std::string>> sentTexts();

  private:
    struct Link;
    void acceptLoop();
    void relayFromClient(Link& link);

    std::string host_;
    unsigned serverPort_ = 0;
    int fd_ = -1;
    unsigned port_ = 0;
    bool stop_ = false;  // under mu_
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Link>> links_;  // under mu_
};

}  // namespace mig::test
