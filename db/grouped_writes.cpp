#include "db/grouped_writes.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/connection.h"
#include "db/packet_size.h"
#include "db/param_binding.h"
#include "db/transaction_scope.h"

namespace mig {

bool bulkWanted(const DbHandle& h) {
    return h.settings().bulkExecution && h.insertReturning() && !h.serverLimits().statementBinlog;
}

bool bulkAvailable(const DbTransaction& tx) {
    return bulkWanted(tx.handle()) && tx.connection().bulkSupported();
}

size_t groupLengthFor(size_t remaining, size_t longest) {
    size_t len = 1;
    while (len * 2 + 1 <= std::min(remaining, longest)) len = len * 2 + 1;
    return remaining == 0 ? 0 : len;
}

size_t groupLengthAt(size_t first, size_t count, size_t longest, uint64_t bytes,
                     const ItemBytes& itemBytes) {
    const size_t most = groupLengthFor(first < count ? count - first : 0, longest);
    if (most <= 1 || !itemBytes) return most;
    size_t len = 1;
    uint64_t sum = 0;
    for (size_t n = 1; n <= most; ++n) {
        sum += itemBytes(first + n - 1);
        if (sum > bytes) break;
        if ((n & (n + 1)) == 0) len = n;  // n is 2^k - 1
    }
    return len;
}

size_t runLengthAt(const DbTransaction& tx, size_t first, size_t count, const ItemSizes& items) {
    if (first >= count) return 0;
    if (!bulkAvailable(tx)) return 1;
    return groupLengthAt(first, count, items.longest, groupBytes(tx.handle()), items.bytes);
}

void logUnsettledGroup(Error& e) {
    if (!e.unlogged) return;
    const UnloggedStatement& u = *e.unlogged;
    logOperation(*u.handle, u.where, u.elapsed, u.sql, u.firstSet, std::nullopt, &u.error);
    e.unlogged.reset();
}

bool isRowCaused(const Error& e) {
    // Listed once: the server's numbers for what a row's own values make it refuse.
    static constexpr unsigned rowErrors[] = {
        1022,
        1062,
        1169,
        1586,  // duplicate key
        1216,
        1217,
        1451,
        1452,  // foreign key
        1048,
        1263,
        1364,  // NULL refused, no value for a column without default
        1264,
        1690,  // a number out of range
        1265,
        1292,
        1366,
        1367,
        1411,                // a value that does not fit its column
        1406,                // data too long
        1644,                // refused by a trigger (SIGNAL)
        4025,                // a CHECK constraint
        packetTooLargeCode,  // the rows are more than one packet takes (refused unsent)
    };
    for (unsigned code : rowErrors)
        if (e.hasCode(code)) return true;
    return false;
}

BoundGroup bindGroup(const DbTransaction& tx, std::vector<Values> sets) {
    BoundGroup g;
    g.sets = std::move(sets);
    g.arrays = std::make_shared<ParamArrays>();
    g.bound = bindParamArrays(g.sets, tx.handle().dsn().loc, *g.arrays);
    return g;
}

Error unloggedFailure(DbTransaction& tx, std::string_view sql, const Values& firstSet, Error error,
                      bool rowCaused, const std::source_location& where,
                      OperationClock::duration elapsed) {
    Status st(std::move(error));
    redactSecrets(st, firstSet);
    auto u = std::make_shared<UnloggedStatement>();
    u->handle = &tx.handle();
    u->sql = std::string(sql);
    u->firstSet = firstSet;
    u->error = st.error();
    u->error.unlogged.reset();
    u->where = where;
    u->elapsed = elapsed;
    u->rowCaused = rowCaused;
    Error e = st.error();
    e.unlogged = std::move(u);
    return e;
}

namespace {

// Sets [first, first + count) of `sets`, bound in `arrays`, as one execute.
Status sendPiece(DbTransaction& tx, std::string_view sql, ParamArrays& arrays,
                 const std::vector<Values>& sets, size_t first, size_t count,
                 const RowHandler* rows, const std::function<void()>& meanwhile,
                 const std::source_location& where, WriteOutcome& out) {
    ExecInfo info;
    const auto began = OperationClock::now();
    Status st = tx.connection().executeBulk(sql, arrays, count, rows, info, meanwhile);
    if (!st.ok()) {
        // The server may quote a value of any row of the group.
        for (size_t i = first; i < first + count; ++i) redactSecrets(st, sets[i]);
        return unloggedFailure(tx, sql, sets[first], st.error(), isRowCaused(st.error()), where,
                               OperationClock::now() - began);
    }
    std::optional<int64_t> n = info.returnedRows ? info.rowsRead : info.affectedRows;
    logOperation(tx.handle(), where, OperationClock::now() - began, sql, sets[first], n, nullptr,
                 count);
    out.affectedRows += info.affectedRows;
    if (out.lastInsertId == 0) out.lastInsertId = info.lastInsertId;
    return {};
}

Status refusedUnsent(DbTransaction& tx, std::string_view sql, const Values& set, Error e,
                     const std::source_location& where) {
    return unloggedFailure(tx, sql, set, std::move(e), true, where);
}

}  // namespace

Result<WriteOutcome> runWriteGroup(DbTransaction& tx, std::string_view sql, BoundGroup& group,
                                   const RowHandler* rows, const std::function<void()>& meanwhile,
                                   std::source_location where) {
    WriteOutcome out;
    const std::vector<Values>& sets = group.sets;
    if (sets.empty()) return out;
    if (tx.stopped()) return stoppedByGroup();
    if (!group.bound.ok())
        return refusedUnsent(tx, sql, sets.front(), group.bound.error(), where).error();
    const uint64_t budget = groupBudget(tx.handle());
    if (sql.size() + group.arrays->bytes <= budget) {
        if (Status st = sendPiece(tx, sql, *group.arrays, sets, 0, sets.size(), rows, meanwhile,
                                  where, out);
            !st.ok())
            return st.error();
        return out;
    }
    // Too large for one packet: pieces of 2^k - 1 sets, each as long as fits.
    bool ranMeanwhile = false;
    const uint64_t forSets = budget - std::min<uint64_t>(budget, sql.size());
    const ItemBytes setBytes = [&](size_t i) { return valuesBytes(sets[i]); };
    for (size_t first = 0; first < sets.size();) {
        const size_t len = groupLengthAt(first, sets.size(), sets.size(), forSets, setBytes);
        if (len == 1 && setBytes(first) > forSets) {
            Error e = makeError(fmt::format(
                "a row of {} bytes is larger than the group limit of {} bytes (the server's "
                "max_allowed_packet of {} bytes, less headroom)",
                sql.size() + setBytes(first), budget, packetLimit(tx.handle())));
            e.code = packetTooLargeCode;
            return refusedUnsent(tx, sql, sets[first], std::move(e), where).error();
        }
        std::vector<Values> piece(sets.begin() + static_cast<std::ptrdiff_t>(first),
                                  sets.begin() + static_cast<std::ptrdiff_t>(first + len));
        ParamArrays arrays;
        if (Status st = bindParamArrays(piece, tx.handle().dsn().loc, arrays); !st.ok())
            return refusedUnsent(tx, sql, piece.front(), st.error(), where).error();
        std::function<void()> none;
        if (Status st = sendPiece(tx, sql, arrays, piece, 0, len, rows,
                                  ranMeanwhile ? none : meanwhile, where, out);
            !st.ok())
            return st.error();
        ranMeanwhile = true;
        first += len;
    }
    return out;
}

Result<WriteOutcome> runWriteGroup(DbTransaction& tx, std::string_view sql,
                                   std::vector<Values> sets, const RowHandler* rows,
                                   std::source_location where) {
    BoundGroup g = bindGroup(tx, std::move(sets));
    return runWriteGroup(tx, sql, g, rows, {}, where);
}

namespace {

Status writeRun(DbTransaction& tx, size_t first, size_t len, const RunWriter& run,
                const std::source_location& where) {
    if (len == 1) return run(tx, first, 1);
    TransactionScope sp(tx, where);
    if (Status b = sp.begin(); !b.ok()) return b;
    Status st = run(sp.tx(), first, len);
    if (st.ok()) return sp.commit();
    const bool rolledBack = sp.rollback().ok();
    Error& e = st.error();
    // Not rolled back to the savepoint (the server ended the transaction), the connection
    // lost, or an error that is no row's doing: nothing may be sent again, and the group's
    // failure is the answer, and the log entry, as the failing statement's would be.
    const bool replay =
        rolledBack && !tx.connection().broken() && e.unlogged && e.unlogged->rowCaused;
    if (!replay) {
        logUnsettledGroup(e);
        return st;
    }
    // The run again, one item at a time: the row that fails logs its own statement.
    for (size_t i = first; i < first + len; ++i)
        if (Status r = run(tx, i, 1); !r.ok()) return r;
    return {};
}

}  // namespace

Status writeInGroups(DbTransaction& tx, size_t count, const RunWriter& run,
                     const std::function<void(size_t done)>& written, const ItemSizes& items,
                     std::source_location where) {
    size_t done = 0;
    while (done < count) {
        const size_t len = runLengthAt(tx, done, count, items);
        if (Status e = writeRun(tx, done, len, run, where); !e.ok()) return e;
        done += len;
        if (written) written(done);
    }
    return {};
}

}  // namespace mig
