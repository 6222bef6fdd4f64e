#pragma once
// The connections of one handle, kept for reuse.

#include <functional>
#include <memory>
#include <vector>

#include "db/connection.h"

namespace mig {

// A handle's connections: the one released last is handed out first, a connection found
// dead is discarded, and a new one is opened when none is idle.
class ConnectionPool {
  public:
    ConnectionPool(const Dsn& dsn, const DbSettings& settings) : dsn_(dsn), settings_(settings) {}
    Result<std::unique_ptr<Connection>> acquire();
    void release(std::unique_ptr<Connection> conn);
    size_t idleCount() const { return idle_.size(); }
    // Closes every idle connection; a later acquire opens a new one.
    void closeIdle() { idle_.clear(); }
    // Runs on every connection opened from now on, before it is handed out; a failure fails
    // the opening. For what a session must hold for the handle's whole life (a named lock).
    void setOnOpen(std::function<Status(Connection&)> onOpen) { onOpen_ = std::move(onOpen); }
    // Every connection, idle or opened later, keeps at most `n` prepared statements.
    void limitPreparedCache(size_t n);
    size_t preparedCacheLimit() const { return cacheLimit_; }

  private:
    const Dsn& dsn_;
    const DbSettings& settings_;
    std::function<Status(Connection&)> onOpen_;
    size_t cacheLimit_ = preparedCacheSize;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace mig
