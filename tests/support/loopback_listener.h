#pragma once
// A TCP listener on 127.0.0.1 that plays a server that never speaks: it accepts every
// connection and either keeps it open without writing a byte (a server hanging before its
// greeting) or closes it at once (a server that hangs up during the handshake).

#include <atomic>
#include <thread>
#include <vector>

namespace mig::test {

// A listening TCP socket on 127.0.0.1 at a free port (set in `port`); -1 after a test failure
// naming why, when none could be had.
int listenOnLoopback(int backlog, unsigned& port);

class LoopbackListener {
  public:
    enum class Behaviour { Silent, HangUp };
    explicit LoopbackListener(Behaviour behaviour);
    ~LoopbackListener() { closeAll(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    unsigned port() const { return port_; }
    // How many connections it took so far.
    size_t acceptedCount() const { return acceptedCount_; }
    // Stops accepting and closes the listener and every connection it kept, which ends a
    // client that would otherwise wait for ever.
    void closeAll();

  private:
    void acceptLoop();

    Behaviour behaviour_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> acceptedCount_{0};
    std::thread acceptor_;
    std::vector<int> kept_;  // touched only by the accepting thread until it is joined
};

}  // namespace mig::test
