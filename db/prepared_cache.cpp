// The prepared statements a connection keeps for reuse: the longest unused goes first, and the
// cache shrinks when the server runs out of statement slots.

#include <algorithm>

#include "db/connection.h"

namespace mig {

namespace {

// The server's "Can't create more than max_prepared_stmt_count statements".
constexpr unsigned errMaxPreparedStmtCount = 1461;

}  // namespace

Result<MYSQL_STMT*> Connection::preparedFor(const std::string& key, std::string_view sql) {
    if (settings_.reusePreparedStatements) {
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            it->second.lastUse = ++useCounter_;
            return it->second.stmt;
        }
    }
    MYSQL_STMT* st = nullptr;
    for (int attempt = 0;; ++attempt) {
        st = mysql_stmt_init(mysql_);
        if (!st) return connError("prepare");
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) == 0) break;
        Error e = stmtError(st, "prepare");
        mysql_stmt_close(st);
        // The server's statement slots ran out (max_prepared_stmt_count counts all sessions):
        // ours kept for reuse give theirs back, fewer are kept from now on, and the prepare is
        // tried once more. Nothing was executed, so nothing is sent twice.
        if (e.code != errMaxPreparedStmtCount || cache_.empty() || attempt > 0) return e;
        limitPreparedCache(0);
        cacheLimit_ = std::max<size_t>(1, cacheLimit_ / 2);
    }
    const bool keep = settings_.reusePreparedStatements && cacheLimit_ > 0 &&
                      mysql_stmt_param_count(st) <= preparedCacheMaxParams;
    if (keep) {
        if (cache_.size() >= cacheLimit_) closeLongestUnused();
        cache_.emplace(key, CachedStatement{st, ++useCounter_});
    }
    return st;
}

void Connection::closeLongestUnused() {
    auto oldest = cache_.begin();
    for (auto i = cache_.begin(); i != cache_.end(); ++i)
        if (i->second.lastUse < oldest->second.lastUse) oldest = i;
    mysql_stmt_close(oldest->second.stmt);
    cache_.erase(oldest);
}

void Connection::limitPreparedCache(size_t n) {
    cacheLimit_ = n;
    while (cache_.size() > n) closeLongestUnused();
}

void Connection::releasePrepared(MYSQL_STMT* st, bool ok) {
    auto kept = std::find_if(cache_.begin(), cache_.end(),
                             [st](const auto& entry) { return entry.second.stmt == st; });
    if (ok && kept != cache_.end()) {
        mysql_stmt_free_result(st);
        return;
    }
    if (kept != cache_.end()) cache_.erase(kept);
    mysql_stmt_close(st);
}

}  // namespace mig
