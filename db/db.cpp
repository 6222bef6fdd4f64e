#include "db/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <random>

#include "db/connection.h"
#include "db/param_binding.h"
#include "db/redact.h"

namespace mig {

namespace {

using Clock = std::chrono::steady_clock;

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

void logOperation(DbHandle& h, const std::source_location& where, Clock::time_point began,
                  std::string_view sql, const Values& params, std::optional<int64_t> rows,
                  const Error* err) {
    logOperation(h, where, Clock::now() - began, sql, params, rows, err);
}

// Runs `fn` on the transaction's connection, or on a pooled one that goes back afterwards.
template <typename Fn>
Status withConnection(DbRef db, Fn&& fn) {
    if (DbTransaction* tx = db.transaction()) return fn(tx->connection());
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
    Status st = withConnection(db, [&](Connection& c) { return c.execute(sql, params, rows, info); });
    redactSecrets(st, params);
    std::optional<int64_t> count =
        info.returnedRows ? info.rowsRead : info.affectedRows;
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

std::string newSavepointName() {
    static std::mt19937_64 gen{std::random_device{}()};
    return "sp" + std::to_string(gen());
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
        st = withConnection(db, [&](Connection& c) -> Status {
            if (Status b = c.control("START TRANSACTION"); !b.ok()) return b;
            Status s = c.execute(sql, params, rows, info);
            if (!s.ok()) {
                (void)c.control("ROLLBACK");
                return s;
            }
            return c.control("COMMIT");
        });
        redactSecrets(st, params);
        std::optional<int64_t> count = info.returnedRows ? info.rowsRead : info.affectedRows;
        logOperation(db.handle(), where, began, sql, params, count,
                     st.ok() ? nullptr : &st.error());
    }
    if (!st.ok()) return st.error();
    return WriteOutcome{info.affectedRows, info.lastInsertId};
}

bool bulkAvailable(const DbTransaction& tx) {
    return tx.handle().settings().bulkExecution && tx.handle().insertReturning() &&
           tx.connection().bulkSupported();
}

bool connectionLost(const DbTransaction& tx) { return tx.connection().broken(); }

void settleGroupFailure(DbTransaction& tx, bool log) {
    auto& failure = tx.connection().unloggedGroupFailure;
    if (failure && log)
        logOperation(tx.handle(), failure->where, failure->elapsed, failure->sql,
                     failure->firstSet, std::nullopt, &failure->error);
    failure.reset();
}

namespace {

// Runs one group by `send`; a failure is kept for settleGroupFailure, a slow group logged.
Status runGroup(DbTransaction& tx, std::string_view sql, const std::vector<Values>& sets,
                const std::source_location& where, ExecInfo& info,
                const std::function<Status(Connection&)>& send) {
    auto began = Clock::now();
    Status st = send(tx.connection());
    if (!st.ok()) {
        redactSecrets(st, sets.front());
        tx.connection().unloggedGroupFailure = Connection::GroupFailure{
            std::string(sql), sets.front(), st.error(), where, Clock::now() - began};
        return st;
    }
    std::optional<int64_t> count = info.returnedRows ? info.rowsRead : info.affectedRows;
    logOperation(tx.handle(), where, began, sql, sets.front(), count, nullptr);
    return st;
}

}  // namespace

Result<WriteOutcome> runWriteGroup(DbTransaction& tx, std::string_view sql,
                                   const std::vector<Values>& sets, const RowHandler* rows,
                                   std::source_location where) {
    if (sets.empty()) return WriteOutcome{};
    ExecInfo info;
    if (Status st = runGroup(tx, sql, sets, where, info,
                             [&](Connection& c) { return c.executeBulk(sql, sets, rows, info); });
        !st.ok())
        return st.error();
    return WriteOutcome{info.affectedRows, info.lastInsertId};
}

BoundGroup bindGroup(const DbTransaction& tx, std::vector<Values> sets) {
    BoundGroup g;
    g.sets = std::move(sets);
    g.arrays = std::make_shared<ParamArrays>();
    g.bound = bindParamArrays(g.sets, tx.handle().dsn().loc, *g.arrays);
    return g;
}

Result<WriteOutcome> runWriteGroup(DbTransaction& tx, std::string_view sql, BoundGroup& group,
                                   const RowHandler* rows, const std::function<void()>& meanwhile,
                                   std::source_location where) {
    if (group.sets.empty()) return WriteOutcome{};
    ExecInfo info;
    if (Status st = runGroup(tx, sql, group.sets, where, info,
                             [&](Connection& c) -> Status {
                                 if (!group.bound.ok()) return group.bound;
                                 return c.executeBulk(sql, *group.arrays, group.sets.size(),
                                                      rows, info, meanwhile);
                             });
        !st.ok())
        return st.error();
    return WriteOutcome{info.affectedRows, info.lastInsertId};
}

Status runQueryGroup(DbTransaction& tx, std::string_view sql, const std::vector<Values>& sets,
                     const std::function<const RowHandler*(size_t)>& rowsFor,
                     std::source_location where) {
    if (sets.empty()) return {};
    ExecInfo info;
    return runGroup(tx, sql, sets, where, info,
                    [&](Connection& c) { return c.queryEach(sql, sets, rowsFor, info); });
}

size_t groupLengthFor(size_t remaining, size_t longest) {
    size_t len = 1;
    while (len * 2 + 1 <= std::min(remaining, longest)) len = len * 2 + 1;
    return remaining == 0 ? 0 : len;
}

namespace {

Status runNested(DbTransaction& outer, const TransactionBody& body,
                 const std::source_location& where, bool* rolledBack = nullptr) {
    std::string name = newSavepointName();
    if (auto sp = runStatement(outer, "SAVEPOINT " + name, {}, where); !sp.ok())
        return sp.error();
    DbTransaction inner(outer.handle(), outer.connection(), name);
    Status st;
    try {
        st = body(inner);
    } catch (...) {
        (void)runStatement(outer, "ROLLBACK TO SAVEPOINT " + name, {}, where);
        throw;
    }
    if (st.ok()) return st;
    auto rb = runStatement(outer, "ROLLBACK TO SAVEPOINT " + name, {}, where);
    if (rolledBack) *rolledBack = rb.ok();
    if (!rb.ok()) return joinErrors(st.error(), rb.error());
    return st;
}

}  // namespace

Status runOnOneConnection(DbHandle& h, const TransactionBody& body) {
    auto conn = h.pool().acquire();
    if (!conn.ok()) return conn.error();
    DbTransaction scope(h, **conn);
    Status st;
    try {
        st = body(scope);
    } catch (...) {
        h.pool().release(std::move(*conn));
        throw;
    }
    h.pool().release(std::move(*conn));
    return st;
}

Status runInSavepoint(DbTransaction& tx, const TransactionBody& body, bool& rolledBack,
                      std::source_location where) {
    rolledBack = false;
    return runNested(tx, body, where, &rolledBack);
}

namespace {

// A transaction begun by the statements `begin`, in order, on one connection of the handle.
Status runBegunBy(DbHandle& h, std::initializer_list<std::string_view> begin,
                  const TransactionBody& body) {
    auto conn = h.pool().acquire();
    if (!conn.ok()) return conn.error();
    Connection& c = **conn;
    Status st;
    for (std::string_view b : begin)
        if (st.ok()) st = c.control(b);
    if (st.ok()) {
        DbTransaction tx(h, c);
        try {
            st = body(tx);
        } catch (...) {
            (void)c.control("ROLLBACK");
            h.pool().release(std::move(*conn));
            throw;
        }
        // One rollback path for every failure of the body; a failing ROLLBACK is not reported.
        if (!st.ok())
            (void)c.control("ROLLBACK");
        else
            st = c.control("COMMIT");
    }
    h.pool().release(std::move(*conn));
    return st;
}

}  // namespace

Status runInTransaction(DbRef db, const TransactionBody& body, std::source_location where) {
    if (DbTransaction* tx = db.transaction()) return runNested(*tx, body, where);
    return runBegunBy(db.handle(), {"START TRANSACTION"}, body);
}

Status runInReadSnapshot(DbHandle& db, const TransactionBody& body) {
    // The isolation level is set for this one transaction: on a server whose default is READ
    // COMMITTED a consistent snapshot would hold for one statement only.
    return runBegunBy(db,
                      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                       "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"},
                      body);
}

}  // namespace mig
