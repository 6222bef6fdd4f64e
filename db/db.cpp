#include "db/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>

#include "db/connection.h"
#include "db/grouped_writes.h"
#include "db/operation_log.h"
#include "db/packet_size.h"
#include "db/redact.h"
#include "db/transaction_scope.h"

namespace mig {

using Clock = OperationClock;

void logOperation(DbHandle& h, const std::source_location& where, Clock::duration elapsed,
                  std::string_view sql, const Values& params, std::optional<int64_t> rows,
                  const Error* err) {
    if (!h.settings().log) return;
    LoggedOperation op;
    op.where = where;
    op.elapsed = elapsed;
    op.sql = sql;
    op.params = &params;
    op.rows = rows;
    op.error = err;
    op.zone = &h.dsn().loc;
    h.settings().log->record(op);
}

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

// One statement of the caller, timed and reported to the statement log.
Status runLogged(DbRef db, std::string_view sql, const Values& params, const RowHandler* rows,
                 ExecInfo& info, const std::source_location& where) {
    auto began = Clock::now();
    Status st = fitsPacket(db.handle(), sql, params);
    if (st.ok())
        st = withConnection(db, [&](Connection& c) { return c.execute(sql, params, rows, info); });
    redactSecrets(st, params);
    std::optional<int64_t> count = info.returnedRows ? info.rowsRead : info.affectedRows;
    logOperation(db.handle(), where, began, sql, params, count, st.ok() ? nullptr : &st.error());
    return st;
}

// The version and the limits in one round trip; the values of a plain query arrive as text
// or as numbers, depending on the column's type.
Status readServerFacts(Connection& c, std::string& version, ServerLimits& limits) {
    auto number = [](const Value& v) -> uint64_t {
        if (auto u = v.get<uint64_t>()) return *u;
        if (auto i = v.get<int64_t>()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
        if (auto t = v.get<std::string>()) return std::strtoull(t->c_str(), nullptr, 10);
        return 0;
    };
    bool got = false;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        if (got || row.size() < 3) return {};
        got = true;
        if (auto t = row[0].get<std::string>()) version = *t;
        limits.maxAllowedPacket = number(row[1]);
        limits.maxPreparedStmtCount = number(row[2]);
        return {};
    };
    ExecInfo info;
    return c.execute("SELECT VERSION(), @@max_allowed_packet, @@max_prepared_stmt_count", {}, &h,
                     info);
}

}  // namespace

DbHandle::DbHandle(Dsn dsn, DbSettings settings)
    : dsn_(std::move(dsn)), settings_(std::move(settings)) {
    pool_ = std::make_unique<ConnectionPool>(dsn_, settings_);
}

DbHandle::~DbHandle() = default;

Result<std::unique_ptr<DbHandle>> openDb(const std::string& dsnText, const DbSettings& settings,
                                         std::source_location where) {
    auto dsn = parseDsn(dsnText);
    if (!dsn.ok()) return dsn.error();
    return openDb(std::move(*dsn), settings, where);
}

Result<std::unique_ptr<DbHandle>> openDb(Dsn dsn, const DbSettings& settings,
                                         std::source_location where) {
    std::unique_ptr<DbHandle> h(new DbHandle(std::move(dsn), settings));
    auto conn = h->pool().acquire();
    if (!conn.ok()) return conn.error();
    if (Status st = readServerFacts(**conn, h->version_, h->limits_); !st.ok()) return st.error();
    h->returning_ = isMariaDb105OrLater(h->version_);
    const size_t cached = preparedCacheFor(h->limits_.maxPreparedStmtCount);
    h->pool().limitPreparedCache(cached);
    (*conn)->limitPreparedCache(cached);
    if (Status st = (*conn)->ping(); !st.ok()) {
        if (settings.log) settings.log->failedOpening(where, st.error());
        return st.error();
    }
    h->pool().release(std::move(*conn));
    return h;
}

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

Status runQuery(DbRef db, std::string_view sql, const Values& params, const RowHandler& rows,
                std::source_location where) {
    ExecInfo info;
    return runLogged(db, sql, params, &rows, info, where);
}

Result<WriteOutcome> runWrite(DbRef db, std::string_view sql, const Values& params,
                              const RowHandler* rows, std::source_location where) {
    ExecInfo info;
    Status st;
    if (db.transaction()) {
        st = runLogged(db, sql, params, rows, info, where);
    } else {
        // A write of its own: START TRANSACTION, the statement, COMMIT; all of it is timed.
        auto began = Clock::now();
        st = fitsPacket(db.handle(), sql, params);
        if (st.ok()) {
            TransactionScope scope(db.handle(), db.connection());
            st = scope.begin();
            if (st.ok()) st = scope.tx().connection().execute(sql, params, rows, info);
            if (st.ok())
                st = scope.commit();
            else
                (void)scope.rollback();
        }
        redactSecrets(st, params);
        std::optional<int64_t> count = info.returnedRows ? info.rowsRead : info.affectedRows;
        logOperation(db.handle(), where, began, sql, params, count,
                     st.ok() ? nullptr : &st.error());
    }
    if (!st.ok()) return st.error();
    return WriteOutcome{info.affectedRows, info.lastInsertId};
}

Result<int64_t> changeSessionSetting(DbTransaction& tx, std::string_view setting,
                                     std::string restore, std::source_location where) {
    if (std::vector<std::string>* restores = tx.sessionRestores())
        restores->push_back(std::move(restore));
    return runStatement(tx, setting, {}, where);
}

Status restoreSessionSettings(DbTransaction& tx, std::source_location where) {
    std::vector<std::string>* restores = tx.sessionRestores();
    Status first;
    while (restores && !restores->empty()) {
        const std::string r = std::move(restores->back());
        restores->pop_back();
        if (auto st = runStatement(tx, r, {}, where); !st.ok() && first.ok()) first = st.error();
    }
    return first;
}

Status runOnOneConnection(DbHandle& h, const SessionBody& body) {
    auto conn = h.pool().acquire();
    if (!conn.ok()) return conn.error();
    DbSession session(h, **conn);
    struct GiveBack {
        DbHandle& h;
        std::unique_ptr<Connection>& c;
        ~GiveBack() { h.pool().release(std::move(c)); }
    } giveBack{h, *conn};
    return body(session);
}

namespace {

// The body in `scope`, begun by `begin` (nothing for a savepoint): COMMIT when it succeeds,
// else the rollback.
Status runScoped(TransactionScope& scope, std::initializer_list<std::string_view> begin,
                 const TransactionBody& body) {
    if (Status st = scope.begin(begin); !st.ok()) return st;
    Status st = body(scope.tx());
    if (st.ok()) return scope.commit();
    // A group's failure that no caller settled is logged here, before the rollback.
    logUnsettledGroup(st.error());
    Status rb = scope.rollback();
    // Only a savepoint's failing rollback is told: the transaction goes on after it.
    if (scope.nested() && !rb.ok()) return joinErrors(st.error(), rb.error());
    return st;
}

}  // namespace

Status runInTransaction(DbRef db, const TransactionBody& body, std::source_location where) {
    if (DbTransaction* tx = db.transaction()) {
        TransactionScope savepoint(*tx, where);
        return runScoped(savepoint, {}, body);
    }
    TransactionScope scope(db.handle(), db.connection());
    return runScoped(scope, {"START TRANSACTION"}, body);
}

Status runInReadSnapshot(DbHandle& db, const TransactionBody& body) {
    // The isolation level is set for this one transaction: on a server whose default is READ
    // COMMITTED a consistent snapshot would hold for one statement only.
    TransactionScope scope(db);
    return runScoped(scope,
                     {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                      "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"},
                     body);
}

}  // namespace mig
