#pragma once
// A database as the tool holds it: the handle with its pool, and the three places an operation
// can run (the handle, one held connection, a transaction). The operations are in db/db.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_settings.h"
#include "db/dsn.h"
#include "db/error.h"

namespace mig {

// What a handle reads of its server when it opens, in one round trip.
inline constexpr std::string_view serverFactsQuery =
    "SELECT VERSION(), @@max_allowed_packet, @@max_prepared_stmt_count, @@log_bin, "
    "@@binlog_format";

class Connection;  // db/connection.h
class ConnectionPool;

class DbHandle {
  public:
    ~DbHandle();
    DbHandle(const DbHandle&) = delete;
    DbHandle& operator=(const DbHandle&) = delete;

    const Dsn& dsn() const { return dsn_; }
    const DbSettings& settings() const { return settings_; }
    const std::string& serverVersion() const { return version_; }
    const ServerLimits& serverLimits() const { return limits_; }
    // Inserts carry RETURNING `id` (MariaDB 10.5 and later).
    bool insertReturning() const { return returning_ && !settings_.forceLastInsertId; }
    ConnectionPool& pool() { return *pool_; }

  private:
    friend Result<std::unique_ptr<DbHandle>> openDb(Dsn, const DbSettings&, std::source_location);
    DbHandle(Dsn dsn, DbSettings settings);
    Dsn dsn_;
    DbSettings settings_;
    std::string version_;
    ServerLimits limits_;
    bool returning_ = false;
    std::unique_ptr<ConnectionPool> pool_;
};

// The scope of one transaction on one connection; nested scopes are savepoints. Handed to a
// body by runInTransaction; the transaction itself begins and ends in db/transaction_scope.h.
class DbTransaction {
  public:
    // `restores`: the session settings to put back when the outermost scope ends.
    DbTransaction(DbHandle& handle, Connection& conn, std::string savepoint = {},
                  std::vector<std::string>* restores = nullptr)
        : handle_(handle), conn_(conn), savepoint_(std::move(savepoint)), restores_(restores) {}
    DbHandle& handle() const { return handle_; }
    Connection& connection() const { return conn_; }
    const std::string& savepoint() const { return savepoint_; }
    std::vector<std::string>* sessionRestores() const { return restores_; }
    // A transaction that is one of a group's: once `stop` is set (another connection of the
    // group failed), its statements are refused unsent with stoppedByGroupCode, so that every
    // connection stops at its next statement rather than at the end of its work.
    void stopWhen(const std::atomic<bool>* stop) { stop_ = stop; }
    const std::atomic<bool>* stopFlag() const { return stop_; }
    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  private:
    DbHandle& handle_;
    Connection& conn_;
    std::string savepoint_;
    std::vector<std::string>* restores_;
    const std::atomic<bool>* stop_ = nullptr;
};

// The error of a statement that a group's transaction refused unsent (DbTransaction::stopWhen).
inline constexpr unsigned stoppedByGroupCode = 0x6d700001;
Error stoppedByGroup();

// One connection of a handle held for a body, outside any transaction (runOnOneConnection):
// its statements share the connection's session settings. Not a transaction: a write of the
// record mapping issued on it still runs in a transaction of its own, as on the handle.
class DbSession {
  public:
    DbSession(DbHandle& handle, Connection& conn) : handle_(handle), conn_(conn) {}
    DbHandle& handle() const { return handle_; }
    Connection& connection() const { return conn_; }

  private:
    DbHandle& handle_;
    Connection& conn_;
};

// Where an operation runs: on a handle (a pooled connection, no transaction), on a session
// (one held connection, no transaction) or in a transaction. Cheap to copy; all three convert
// implicitly.
class DbRef {
  public:
    DbRef(DbHandle& h) : handle_(&h) {}                                                 // NOLINT
    DbRef(DbSession& s) : handle_(&s.handle()), conn_(&s.connection()) {}               // NOLINT
    DbRef(DbTransaction& t) : handle_(&t.handle()), tx_(&t), conn_(&t.connection()) {}  // NOLINT
    DbHandle& handle() const { return *handle_; }
    DbTransaction* transaction() const { return tx_; }
    // The connection held for the operation, or null: one of the pool's.
    Connection* connection() const { return conn_; }

  private:
    DbHandle* handle_;
    DbTransaction* tx_ = nullptr;
    Connection* conn_ = nullptr;
};

struct WriteOutcome {
    int64_t affectedRows = 0;
    uint64_t lastInsertId = 0;
};

}  // namespace mig
