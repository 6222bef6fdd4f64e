// Statements on a handle, a session or a transaction: each timed, kept below the server's
// packet limit and reported to the statement log.

#include "db/db.h"

#include <chrono>

#include "db/connection_pool.h"
#include "db/operation_log.h"
#include "db/packet_size.h"
#include "db/redact.h"
#include "db/transaction_scope.h"

namespace mig {

using Clock = OperationClock;

namespace {

void logOperation(DbHandle& h, const std::source_location& where, Clock::time_point began,
                  std::string_view sql, const Values& params, std::optional<int64_t> rows,
                  const Error* err) {
    logOperation(h, where, Clock::now() - began, sql, params, rows, err);
}

// Runs `fn` on the connection held (a transaction's or a session's), or on a pooled one that
// goes back afterwards.
template <typename Fn>
Status withConnection(DbRef db, Fn&& fn) {
    if (Connection* held = db.connection()) return fn(*held);
    auto conn = db.handle().pool().acquire();
    if (!conn.ok()) return conn.error();
    Status st = fn(**conn);
    db.handle().pool().release(std::move(*conn));
    return st;
}

// A write of its own: START TRANSACTION, the statement, COMMIT (ROLLBACK when it fails).
Status executeInOwnTransaction(DbRef db, std::string_view sql, const Values& params,
                               const RowHandler* rows, ExecInfo& info) {
    TransactionScope scope(db.handle(), db.connection());
    Status st = scope.begin();
    if (st.ok()) st = scope.tx().connection().execute(sql, params, rows, info);
    if (st.ok()) return scope.commit();
    (void)scope.rollback();
    return st;
}

// Whether a failure goes to the statement log or only to the caller, who reports it.
enum class Failure { Logged, CallersOwn };

// One statement of the caller, timed (with its own transaction, when it has one) and reported
// to the statement log.
Status runLogged(DbRef db, std::string_view sql, const Values& params, const RowHandler* rows,
                 ExecInfo& info, const std::source_location& where, bool ownTransaction = false,
                 Failure failure = Failure::Logged) {
    // Unsent and unlogged: the failure that stopped the group is the one to report.
    if (db.transaction() && db.transaction()->stopped()) return stoppedByGroup();
    auto began = Clock::now();
    Status st = fitsPacket(db.handle(), sql, params);
    if (st.ok() && ownTransaction)
        st = executeInOwnTransaction(db, sql, params, rows, info);
    else if (st.ok())
        st = withConnection(db, [&](Connection& c) { return c.execute(sql, params, rows, info); });
    redactSecrets(st, params);
    if (!st.ok() && failure == Failure::CallersOwn) return st;
    std::optional<int64_t> count = info.returnedRows ? info.rowsRead : info.affectedRows;
    logOperation(db.handle(), where, began, sql, params, count, st.ok() ? nullptr : &st.error());
    return st;
}

}  // namespace

Result<int64_t> runStatement(DbRef db, std::string_view sql, const Values& params,
                             std::source_location where) {
    ExecInfo info;
    Status st = runLogged(db, sql, params, nullptr, info, where);
    if (!st.ok()) return st.error();
    return info.affectedRows;
}

Result<std::vector<int64_t>> queryIdList(DbRef db, std::string_view sql, const Values& params,
                                         std::source_location where) {
    std::vector<int64_t> ids;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        if (row.empty()) return makeError("query returned no columns");
        const Value& v = row[0];
        if (auto i = v.get<int64_t>()) {
            ids.push_back(*i);
        } else if (auto u = v.get<uint64_t>(); u && *u <= INT64_MAX) {
            ids.push_back(static_cast<int64_t>(*u));
        } else {
            return makeError("id column holds a value that is not a signed 64-bit integer");
        }
        return {};
    };
    ExecInfo info;
    Status st = runLogged(db, sql, params, &h, info, where);
    if (!st.ok()) return st.error();
    return ids;
}

bool connectionLost(DbRef db) { return db.connection() && db.connection()->broken(); }

Status runQuery(DbRef db, std::string_view sql, const Values& params, const RowHandler& rows,
                std::source_location where) {
    ExecInfo info;
    return runLogged(db, sql, params, &rows, info, where);
}

Status runQueryReportedByCaller(DbRef db, std::string_view sql, const Values& params,
                                const RowHandler& rows, std::source_location where) {
    ExecInfo info;
    return runLogged(db, sql, params, &rows, info, where, false, Failure::CallersOwn);
}

Result<WriteOutcome> runWrite(DbRef db, std::string_view sql, const Values& params,
                              const RowHandler* rows, std::source_location where) {
    ExecInfo info;
    Status st = runLogged(db, sql, params, rows, info, where, db.transaction() == nullptr);
    if (!st.ok()) return st.error();
    return WriteOutcome{info.affectedRows, info.lastInsertId};
}

}  // namespace mig
