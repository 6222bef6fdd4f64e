#include "stages/target_copy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "db/grouped_writes.h"
#include "db/lost_commit.h"
#include "db/transaction_group.h"
#include "model/table_name.h"
#include "stages/truncate_check.h"

namespace mig {

namespace {

// The nine tables as step 5's statements name them.
const std::array<std::string, 9> cleanedStatementNames = [] {
    std::array<std::string, 9> names;
    for (size_t i = 0; i < cleanedTables.size(); ++i)
        names[i] = statementTableName(cleanedTables[i]);
    return names;
}();

// "LOCK TABLES user WRITE, ..." over the nine.
std::string lockStatement() {
    std::string sql = "LOCK TABLES ";
    for (const std::string& tbl : cleanedStatementNames)
        sql += (&tbl == cleanedStatementNames.data() ? "" : ", ") + tbl + " WRITE";
    return sql;
}

// The server's answers by which it refuses explicit table locks as such (a cluster's strict
// mode, a server without them), unlike a lock it could not get or a user without the right.
bool refusesTableLocks(const Error& e) {
    static constexpr unsigned refusals[] = {
        1235,  // not supported (yet)
        1290,  // an option of the server prevents the statement
        1105,  // a cluster's refusal in its strict mode
    };
    for (unsigned code : refusals)
        if (e.code == code) return true;
    return false;
}

Error lockFailure(const Error& e) {
    if (e.hasCode(1044) || e.hasCode(1142))
        return wrapError(e,
                         "this user may not lock the nine tables (LOCK TABLES needs the LOCK "
                         "TABLES privilege on the database): {}; nothing was emptied");
    return wrapError(e,
                     "could not lock the nine tables before emptying them: {}; nothing was "
                     "emptied");
}

// TRUNCATE cannot be rolled back, so every wait that can stop the step comes before the first
// truncation: the nine tables are locked at once first, within the server's bounded lock
// waits, and another session's lock on the sixth stops the step before the first is emptied,
// not after five. LOCK TABLES alone waits only for metadata locks. With autocommit off, InnoDB
// takes table locks of its own as well (innodb_table_locks, set to its default whatever the
// server's global says), which wait for the row locks of others too: those of another
// application's prepared XA transaction, say, whose session is gone and holds no metadata
// lock. Autocommit goes back on at once, the lock taken or not: the first TRUNCATE commits and
// so drops InnoDB's table locks anyway, while the server's stay until UNLOCK TABLES. The other
// setting stays: it matters only to LOCK TABLES with autocommit off, which only this sends.
// Where the server refuses explicit table locks (`unlocked` then says so) the tables are
// emptied one by one, each truncation waiting for its own table.
Status truncateAll(DbSession& conn, bool& unlocked) {
    if (Status st = checkTruncatable(conn, cleanedStatementNames); !st.ok()) return st;
    if (auto off = runStatement(conn, "SET FOREIGN_KEY_CHECKS = 0"); !off.ok()) return off.error();
    Result<int64_t> lock = runStatement(conn, "SET autocommit = 0, innodb_table_locks = 1");
    if (lock.ok()) lock = runStatement(conn, lockStatement());
    // The session's own value (session_setup), which a pooled connection must keep.
    Status autocommitOn;
    if (!connectionLost(conn))
        if (auto on = runStatement(conn, "SET autocommit = 1"); !on.ok()) autocommitOn = on.error();
    Status st;
    if (!lock.ok() && autocommitOn.ok() && refusesTableLocks(lock.error()))
        unlocked = true;
    else if (!lock.ok())
        st = lockFailure(autocommitOn.ok() ? lock.error()
                                           : joinErrors(lock.error(), autocommitOn.error()));
    else if (!autocommitOn.ok())
        st = lockFailure(autocommitOn.error());
    for (size_t i = 0; st.ok() && i < cleanedStatementNames.size(); ++i)
        if (auto r = runStatement(conn, "TRUNCATE TABLE " + cleanedStatementNames[i]); !r.ok())
            st = r.error();
    // A lost connection ended the session with its locks and settings; nothing is sent then.
    if (lock.ok() && !connectionLost(conn))
        if (auto u = runStatement(conn, "UNLOCK TABLES"); !u.ok() && st.ok()) st = u.error();
    if (connectionLost(conn)) return st;
    // Restored even after a failed truncation: the connection lives on in the pool.
    if (auto on = runStatement(conn, "SET FOREIGN_KEY_CHECKS = 1"); !on.ok())
        return st.ok() ? Status(on.error()) : Status(joinErrors(st.error(), on.error()));
    return st;
}

template <typename R>
Status replaceTable(DbHandle& dst, const std::vector<R>& records) {
    if (!replacesTable(records)) return {};
    // The rows keep the source's ids, which the table may have held before: no row tells
    // whether a commit whose answer was lost went through.
    const CommitWitness witness{statementTableName<R>(), std::nullopt};
    return runInTransaction(
        dst,
        [&](DbTransaction& tx) -> Status {
            if (auto d = runStatement(tx, "DELETE FROM " + statementTableName<R>()); !d.ok())
                return d.error();
            // Copies: the insert fills in defaults and automatic times, and the snapshot stays
            // as it was read. Each row keeps its source id, zero included.
            return writeInGroups(
                tx, records.size(),
                [&](DbTransaction& run, size_t first, size_t len) {
                    std::vector<R> copies(
                        records.begin() + static_cast<std::ptrdiff_t>(first),
                        records.begin() + static_cast<std::ptrdiff_t>(first + len));
                    return insertEach(run, std::span<R>(copies), KeyMode::AsGiven);
                },
                {}, ItemSizes{longestGroup, [&](size_t i) { return insertBytes(records[i]); }});
        },
        witness);
}

// Rows written of all seven lists, for the live progress, by pieces that may run side by side.
struct CopyProgress {
    Console& console;
    int64_t total = 0;
    std::atomic<int64_t> done{0};
};

// Each list is one piece, in key order: several connections write different lists side by
// side, while rows of one table written on several connections at once were measured to go no
// faster than on one (the server serialises the inserts into one index).
template <typename R>
void addPiece(std::vector<WorkItem>& pieces, std::vector<size_t>& weights, std::vector<R>& records,
              std::string_view name, CopyProgress& progress) {
    if (records.empty()) return;
    weights.push_back(records.size());
    pieces.emplace_back([&records, name, &progress](DbTransaction& tx) -> Status {
        size_t counted = 0;
        auto onBatch = [&](size_t written) {
            const auto more = static_cast<int64_t>(written - counted);
            counted = written;
            progress.console.progress(progress.done.fetch_add(more) + more, progress.total, "行");
        };
        if (Status st =
                insertInBatches(tx, std::span<R>(records), KeyMode::AsGiven, batchSize, onBatch);
            !st.ok())
            return wrapError(st.error(), "写入 {} 失败: {}", name);
        return {};
    });
}

// The row step 7 writes last: the last record of the last list that has any. Its source id was
// not in the target before, or the insert would have failed.
CommitWitness lastCopiedRow(const SourceSnapshot& s) {
    CommitWitness w;
    auto consider = [&w]<typename R>(const std::vector<R>& records) {
        if (!records.empty()) w = {statementTableName<R>(), records.back().Id};
    };
    consider(s.users);
    consider(s.auths);
    consider(s.devices);
    consider(s.orders);
    consider(s.subscribes);
    consider(s.iaps);
    consider(s.sysLogs);
    return w;
}

}  // namespace

Status cleanTarget(DbHandle& dstDB, bool clean, Console& console) {
    if (!clean) {
        console.print("[5/9] 跳过清空（未指定 -clean）\n");
        return {};
    }
    console.print("[5/9] 清空目标库... ");
    bool unlocked = false;
    Status st =
        runOnOneConnection(dstDB, [&](DbSession& conn) { return truncateAll(conn, unlocked); });
    if (!st.ok()) return wrapError(st.error(), "清空目标库失败: {}");
    console.print("OK\n");
    if (unlocked)
        console.print(
            "  警告: 目标库不接受 LOCK TABLES（见上），九张表未先一起锁定，是逐张清空的\n");
    return {};
}

Status replaceCatalogue(DbHandle& dstDB, const std::vector<Subscribe>& subPlans,
                        const std::vector<Payment>& payments, const std::vector<System>& systems,
                        Console& console) {
    console.print("[6/9] 写入全量配置表... ");
    Status st = replaceTable(dstDB, subPlans);
    if (st.ok()) st = replaceTable(dstDB, payments);
    if (st.ok()) st = replaceTable(dstDB, systems);
    if (!st.ok()) return wrapError(st.error(), "写入全量配置表失败: {}");
    console.print("OK\n");
    return {};
}

Status copyPaidUserRows(DbHandle& dstDB, SourceSnapshot& s, Console& console, const GroupRun& run) {
    console.print("[7/9] 写入付费用户数据... ");
    CopyProgress p{console};
    p.total =
        static_cast<int64_t>(s.users.size() + s.auths.size() + s.devices.size() + s.orders.size() +
                             s.subscribes.size() + s.iaps.size() + s.sysLogs.size());
    WriteGroup group;
    std::vector<WorkItem> pieces;
    addPiece(pieces, group.weights, s.users, "user", p);
    addPiece(pieces, group.weights, s.auths, "auth_methods", p);
    addPiece(pieces, group.weights, s.devices, "device", p);
    addPiece(pieces, group.weights, s.orders, "order", p);
    addPiece(pieces, group.weights, s.subscribes, "subscribe", p);
    addPiece(pieces, group.weights, s.iaps, "iap", p);
    addPiece(pieces, group.weights, s.sysLogs, "system_logs", p);
    const CommitWitness witness = lastCopiedRow(s);
    group.run = run;
    group.name = "step7";
    group.witness = &witness;
    // The copied rows reference each other by source id; checks would only get in the way of
    // the insert order, and with several connections there is none.
    withoutForeignKeyChecks(group);
    if (Status st = runWriteGroup(dstDB, group, pieces); !st.ok())
        return wrapError(st.error(), "写入失败: {}");
    console.print("OK\n");
    return {};
}

}  // namespace mig
