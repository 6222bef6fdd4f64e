#pragma once
// The tool's door to its databases: opening by DSN, raw statements and queries, transactions
// with savepoints, and the primitives the record mapping builds on. Every operation that sends
// a statement reports to the statement log with the caller's source position.

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/datetime.h"
#include "db/dsn.h"
#include "db/error.h"
#include "db/statement_log.h"
#include "db/value.h"

namespace mig {

class Connection;  // db/connection.h
class ConnectionPool;

struct DbSettings {
    std::shared_ptr<StatementLog> log;  // one log for both handles; required
    // The clock for automatic created/updated times: local clock, nearest millisecond.
    std::function<DateTime()> clock = [] { return clockNow().roundedToMillis(); };
    // Sent on every new connection right after the charset statement, not logged; its failure
    // fails the connection. Empty sends nothing. The target's: targetSessionStatement().
    std::string sessionSetup;
    // Sees every statement text as it goes on the wire (plain, prepared, transaction control).
    std::function<void(std::string_view)> wireObserver;
    // Read inserted keys through the last insert id even where RETURNING is available.
    bool forceLastInsertId = false;
    // Keep prepared statements per connection and execute them again for the same text,
    // instead of prepare, execute, close each time: one round trip per statement, not three.
    bool reusePreparedStatements = true;
    // Send groups of one-row writes as one statement over many parameter sets (MariaDB's bulk
    // execution) where the server offers it and inserts read keys back by RETURNING; off, or
    // elsewhere, every row goes as a statement of its own.
    bool bulkExecution = true;
};

// Limits of the server, read once when a handle opens: statements and groups are sized below
// them instead of assuming a server's defaults.
struct ServerLimits {
    uint64_t maxAllowedPacket = 0;      // @@max_allowed_packet: one statement with its values
    uint64_t maxPreparedStmtCount = 0;  // @@max_prepared_stmt_count: server-wide
};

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

  private:
    DbHandle& handle_;
    Connection& conn_;
    std::string savepoint_;
    std::vector<std::string>* restores_;
};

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

// Parses the DSN, connects, reads the server version and limits (one query) and pings.
Result<std::unique_ptr<DbHandle>> openDb(
    const std::string& dsn, const DbSettings& settings,
    std::source_location where = std::source_location::current());
// The same for a DSN already parsed (and perhaps given a password from elsewhere).
Result<std::unique_ptr<DbHandle>> openDb(
    Dsn dsn, const DbSettings& settings,
    std::source_location where = std::source_location::current());

// A statement; gives the rows affected. Never wrapped in a transaction of its own.
Result<int64_t> runStatement(DbRef db, std::string_view sql, const Values& params = {},
                             std::source_location where = std::source_location::current());

// The first column of every row as signed 64-bit integers, in server order.
Result<std::vector<int64_t>> queryIdList(
    DbRef db, std::string_view sql, const Values& params = {},
    std::source_location where = std::source_location::current());

using TransactionBody = std::function<Status(DbTransaction&)>;

// On a handle: START TRANSACTION, body, COMMIT (ROLLBACK when the body fails or throws).
// On a transaction: SAVEPOINT spN, body, ROLLBACK TO SAVEPOINT spN when it fails.
Status runInTransaction(DbRef db, const TransactionBody& body,
                        std::source_location where = std::source_location::current());

// runInTransaction for reads that must see one consistent view of the database, even one
// that others are writing meanwhile: "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"
// at isolation level REPEATABLE READ, the body's reads on one connection, then COMMIT
// (ROLLBACK when the body fails).
Status runInReadSnapshot(DbHandle& db, const TransactionBody& body);

// Sends `setting` on the scope's connection (as runStatement) and keeps `restore`, which puts
// the connection's session back, to be sent when the outermost scope ends, on every exit
// (success, failure, a throw), unless restoreSessionSettings sent it first: a pooled
// connection never goes back with a per-connection setting such as FOREIGN_KEY_CHECKS changed.
Result<int64_t> changeSessionSetting(DbTransaction& tx, std::string_view setting,
                                     std::string restore,
                                     std::source_location where = std::source_location::current());
// Sends the restores kept so far now, newest first, each as runStatement; the first failure.
Status restoreSessionSettings(DbTransaction& tx,
                              std::source_location where = std::source_location::current());

// Runs `body` with one connection of the handle held for its whole length, outside any
// transaction: for statements that must share a connection's settings (the foreign-key
// switch around truncations).
using SessionBody = std::function<Status(DbSession&)>;
Status runOnOneConnection(DbHandle& db, const SessionBody& body);

// ---- Primitives for the record mapping ----

struct ResultColumn {
    std::string name;
};

// Receives a result set. `row` gets the values of one row (NULL as a null Value); `end` gets
// the number of rows and may turn the outcome into an error (e.g. "record not found"). An
// error from any callback becomes the operation's error and is logged; remaining rows are
// drained and not handed on.
struct RowHandler {
    std::function<Status(const std::vector<ResultColumn>&)> columns;
    std::function<Status(std::span<const Value>)> row;
    std::function<Status(int64_t rowCount)> end;
};

// A read. Never wrapped in a transaction.
Status runQuery(DbRef db, std::string_view sql, const Values& params, const RowHandler& rows,
                std::source_location where = std::source_location::current());

struct WriteOutcome {
    int64_t affectedRows = 0;
    uint64_t lastInsertId = 0;
};

// An insert, update or delete of the record mapping. On a handle it runs in a transaction of
// its own (START TRANSACTION, statement, COMMIT, or ROLLBACK on failure); in a transaction it
// runs alone. A statement that returns rows (INSERT ... RETURNING) hands them to `rows`.
Result<WriteOutcome> runWrite(DbRef db, std::string_view sql, const Values& params,
                              const RowHandler* rows = nullptr,
                              std::source_location where = std::source_location::current());

// How many placeholders one statement may carry.
inline constexpr size_t maxPlaceholders = 65535;

}  // namespace mig
