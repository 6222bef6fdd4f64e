#include "db/connection_pool.h"

namespace mig {

Result<std::unique_ptr<Connection>> ConnectionPool::acquire() {
    while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->looksDead()) return c;
        // Found dead before anything was sent on it: drop it and try the next.
    }
    auto c = Connection::open(dsn_, settings_);
    if (c.ok()) (*c)->limitPreparedCache(cacheLimit_);
    if (c.ok() && onOpen_) {
        if (Status st = onOpen_(**c); !st.ok()) return st.error();
    }
    return c;
}

void ConnectionPool::limitPreparedCache(size_t n) {
    cacheLimit_ = n;
    for (auto& c : idle_) c->limitPreparedCache(n);
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    if (conn && !conn->broken()) idle_.push_back(std::move(conn));
}

}  // namespace mig
