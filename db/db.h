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
#include "db/handle.h"
#include "db/row_handler.h"
#include "db/statement_log.h"
#include "db/value.h"

namespace mig {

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
struct CommitWitness;  // db/lost_commit.h

// On a handle: START TRANSACTION, body, COMMIT (ROLLBACK when the body fails or throws).
// On a transaction: SAVEPOINT spN, body, ROLLBACK TO SAVEPOINT spN when it fails.
Status runInTransaction(DbRef db, const TransactionBody& body,
                        std::source_location where = std::source_location::current());
// The same, where a COMMIT that loses its connection is settled by looking for `witness`,
// which the body keeps up to date: the error then says whether the transaction was committed
// (settleLostCommit). On a transaction `witness` plays no part.
Status runInTransaction(DbRef db, const TransactionBody& body, const CommitWitness& witness,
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

// Whether the connection that `db` holds (a session's or a transaction's) was lost: its session
// on the server is gone, with its locks and settings, and nothing more can be sent on it.
bool connectionLost(DbRef db);

// Runs `body` with one connection of the handle held for its whole length, outside any
// transaction: for statements that must share a connection's settings (the foreign-key
// switch around truncations).
using SessionBody = std::function<Status(DbSession&)>;
Status runOnOneConnection(DbHandle& db, const SessionBody& body);

// ---- Primitives for the record mapping ----

// A read. Never wrapped in a transaction.
Status runQuery(DbRef db, std::string_view sql, const Values& params, const RowHandler& rows,
                std::source_location where = std::source_location::current());

// runQuery for a check whose refusal the caller reports itself (a read the server may refuse
// for want of a right the run does not need, answered with a warning): a failure is handed
// back without a statement-log entry; success, slow or not, is logged as runQuery's.
Status runQueryReportedByCaller(DbRef db, std::string_view sql, const Values& params,
                                const RowHandler& rows,
                                std::source_location where = std::source_location::current());

// An insert, update or delete of the record mapping. On a handle it runs in a transaction of
// its own (START TRANSACTION, statement, COMMIT, or ROLLBACK on failure); in a transaction it
// runs alone. A statement that returns rows (INSERT ... RETURNING) hands them to `rows`.
Result<WriteOutcome> runWrite(DbRef db, std::string_view sql, const Values& params,
                              const RowHandler* rows = nullptr,
                              std::source_location where = std::source_location::current());

// How many placeholders one statement may carry.
inline constexpr size_t maxPlaceholders = 65535;

}  // namespace mig
