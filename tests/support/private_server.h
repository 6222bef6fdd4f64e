#pragma once
// A MariaDB server of one test's own, started by scripts/lib/server.sh with daemon options of
// the test's choice: for global settings (sql_mode, max_prepared_stmt_count, no TLS, ...) that
// must not reach the tests sharing the ordinary test server in parallel. While it lives,
// testServer(), TempDatabase and RawConnection refer to it; declare it before the databases
// made on it, so that they are dropped first.

#include <string>

#include "tests/support/test_server.h"

namespace mig::test {

class PrivateServer {
  public:
    // `daemonArgs`: options for the server daemon, separated by blanks.
    explicit PrivateServer(std::string daemonArgs);
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // "" when it runs, else why it did not start (its log included).
    const std::string& startError() const { return error_; }
    const ServerInfo& info() const { return info_; }

  private:
    ServerInfo info_;
    std::string error_;
    std::string dir_, pid_, socket_;
};

}  // namespace mig::test
