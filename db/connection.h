#pragma once
// One client connection to a server. Its parts live in files of their own: opening
// (db/connection_open.cpp), statements (db/connection_statements.cpp), the prepared statements
// kept for reuse (db/prepared_cache.cpp), groups of parameter sets in one round trip
// (db/bulk_execution.cpp), and the liveness check the pool makes before it hands the
// connection out again (db/connection_liveness.cpp).

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/db_settings.h"
#include "db/dsn.h"
#include "db/error.h"
#include "db/row_handler.h"
#include "db/value.h"

namespace mig {

struct ExecInfo {
    int64_t affectedRows = 0;
    uint64_t lastInsertId = 0;
    int64_t rowsRead = 0;
    bool returnedRows = false;
};

struct ParamBinding;  // db/param_binding.h
struct ParamArrays;

// How many prepared statements one connection keeps for reuse (the longest unused goes).
inline constexpr size_t preparedCacheSize = 32;
// The number kept below a server's max_prepared_stmt_count, which counts the statements of
// every session of the server together: a quarter of it, at most preparedCacheSize.
inline constexpr size_t preparedCacheFor(uint64_t maxPreparedStmtCount) {
    return maxPreparedStmtCount / 4 < preparedCacheSize
               ? static_cast<size_t>(maxPreparedStmtCount / 4)
               : preparedCacheSize;
}
// A statement with more placeholders is closed after use instead: the client keeps a
// description of every placeholder (megabytes for a list of 65,535 ids), and such texts are
// seldom sent twice.
inline constexpr unsigned long preparedCacheMaxParams = 8192;

class Connection {
  public:
    // Connects (TCP keep-alive on, db/link_timeouts.h), then tries the DSN's charsets with SET
    // NAMES in turn.
    static Result<std::unique_ptr<Connection>> open(const Dsn& dsn, const DbSettings& settings);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Without parameters the text goes out as one plain query; with parameters as a
    // prepared statement (prepared once per connection and text, unless reuse is off), executed
    // with the values bound. `params` holds
    // one value per placeholder (no lists). Result rows, if any, go to `rows`.
    Status execute(std::string_view sql, const Values& params, const RowHandler* rows,
                   ExecInfo& info);

    // A plain query that no statement log sees (transaction control, the version query).
    Status control(std::string_view sql) {
        ExecInfo info;
        return execute(sql, {}, nullptr, info);
    }
    // One statement executed for `count` parameter sets bound ahead (bindParamArrays) in one
    // round trip (MariaDB's bulk execution); rows it returns (RETURNING) go to `rows`, in order
    // of the sets. db/bulk_execution.cpp. `meanwhile`, when
    // given, runs once while the server works on the group, after the whole group is sent: the
    // client's own work for what comes next then overlaps the server's (one thread, one
    // connection, one statement at a time on the wire).
    Status executeBulk(std::string_view sql, ParamArrays& arrays, size_t count,
                       const RowHandler* rows, ExecInfo& info,
                       const std::function<void()>& meanwhile);
    // The server takes bulk execution (MariaDB).
    bool bulkSupported() const;
    // The first column of the first row as text ("" when there is none).
    Result<std::string> queryText(std::string_view sql);
    Status ping();

    // Keeps at most `n` prepared statements for reuse from now on; closes those above it.
    void limitPreparedCache(size_t n);
    size_t preparedCacheLimit() const { return cacheLimit_; }
    size_t preparedCacheCount() const { return cache_.size(); }

    // The client lost the connection (or we gave up on it); the pool discards it.
    bool broken() const { return broken_; }
    // The connection's socket, for the liveness check (and for tests to look at its options).
    int socketDescriptor() const {
        return mysql_ ? static_cast<int>(mysql_get_socket(mysql_)) : -1;
    }
    // The server's id of this connection's session (CONNECTION_ID()), from the handshake.
    uint64_t serverThreadId() const { return mysql_ ? mysql_thread_id(mysql_) : 0; }
    // True when the server closed the idle connection or sent something unasked.
    bool looksDead() const;

  private:
    Connection(const Dsn& dsn, const DbSettings& settings);
    static Result<std::unique_ptr<Connection>> openWith(const Dsn& dsn, const DbSettings& settings,
                                                        Dsn::Tls tls);
    // The session's client, connection and results character sets are all `expected`.
    Status checkSessionCharsets(std::string_view expected);
    Status plainQuery(std::string_view sql, const RowHandler* rows, ExecInfo& info);
    Status prepared(std::string_view sql, const Values& params, const RowHandler* rows,
                    ExecInfo& info);
    Result<MYSQL_STMT*> preparedFor(const std::string& key, std::string_view sql);
    // The outcome of an executed statement: the counts, or its rows handed to `rows`.
    Status executed(MYSQL_STMT* st, const RowHandler* rows, ExecInfo& info);
    Status fetchRows(MYSQL_STMT* st, const RowHandler* rows, ExecInfo& info);
    void releasePrepared(MYSQL_STMT* st, bool ok);
    void closeLongestUnused();
    // Hands a statement from preparedFor back when the use ends: kept for reuse when `ok`.
    struct PreparedUse {
        Connection& c;
        MYSQL_STMT* s;
        bool ok = false;
        ~PreparedUse() { c.releasePrepared(s, ok); }
    };
    // mysql_stmt_execute, with `meanwhile` run while the server executes (see executeBulk).
    int executeOverlapped(MYSQL_STMT* st, const std::function<void()>& meanwhile);
    // Waits for what a non-blocking call of the client asked for (MYSQL_WAIT_*), and tells it
    // what happened.
    int awaitSocket(int waitFor);
    Status runPrepared(MYSQL_STMT* st, const Values& params, ParamBinding& binding,
                       const RowHandler* rows, ExecInfo& info);
    // Notes when an operation of the client library begins, for telling a time-out as one.
    void beginOperation();
    // `sysError`: the system's error number right after the failed call.
    Error clientError(const char* op, unsigned code, const char* sqlstate, const char* msg,
                      int sysError);
    Error connError(const char* op);
    Error stmtError(MYSQL_STMT* st, const char* op);

    const Dsn& dsn_;
    const DbSettings& settings_;
    MYSQL* mysql_ = nullptr;
    bool broken_ = false;
    bool nonBlocking_ = false;
    std::chrono::steady_clock::time_point operationBegan_{};
    std::string host_;  // tcp only, for error texts
    unsigned port_ = 0;
    struct CachedStatement {
        MYSQL_STMT* stmt;
        uint64_t lastUse;
    };
    std::unordered_map<std::string, CachedStatement> cache_;
    size_t cacheLimit_ = preparedCacheSize;
    uint64_t useCounter_ = 0;
};

}  // namespace mig
