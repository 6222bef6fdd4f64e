/*
 * Opens a loopback socket and accepts clients on a background thread, which closes or keeps each
 * connection. The thread owns the kept descriptors until closeAll has joined it.
 */
#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mig::test {

int listenOnLoopback(int backlog, unsigned& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

LoopbackListener::LoopbackListener(Behaviour behaviour) : behaviour_(behaviour) {
    fd_ = listenOnLoopback(16, port_);
    if (fd_ < 0) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackListener::acceptLoop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when no client comes.
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++acceptedCount_;
        if (behaviour_ == Behaviour::HangUp)
            close(c);
        else
            kept_.push_back(c);
    }
}

// Joins before closing, so the thread never polls a closed descriptor. Resetting fd_ lets the
// destructor repeat the call harmlessly.
void LoopbackListener::closeAll() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int c : kept_) close(c);
    kept_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace mig::test
