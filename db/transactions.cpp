// Transactions, savepoints and session settings around a body, and one connection held for a
// body outside any transaction.

#include <initializer_list>

#include "db/connection_pool.h"
#include "db/db.h"
#include "db/grouped_writes.h"
#include "db/lost_commit.h"
#include "db/transaction_scope.h"

namespace mig {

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
// else the rollback. With `witness`, a COMMIT that loses its connection is settled.
Status runScoped(TransactionScope& scope, std::initializer_list<std::string_view> begin,
                 const TransactionBody& body, const CommitWitness* witness = nullptr) {
    if (Status st = scope.begin(begin); !st.ok()) return st;
    Status st = body(scope.tx());
    if (st.ok()) {
        Connection& conn = scope.tx().connection();
        const uint64_t session = conn.serverThreadId();
        Status committed = scope.commit();
        if (committed.ok() || !witness || scope.nested() || !conn.broken()) return committed;
        return settleLostCommit(scope.tx().handle(), committed.error(), session, *witness);
    }
    // A group's failure that no caller settled is logged here, before the rollback.
    logUnsettledGroup(st.error());
    Status rb = scope.rollback();
    // Only a savepoint's failing rollback is told: the transaction goes on after it.
    if (scope.nested() && !rb.ok()) return joinErrors(st.error(), rb.error());
    return st;
}

}  // namespace

namespace {

Status runInTransactionWith(DbRef db, const TransactionBody& body, const CommitWitness* witness,
                            std::source_location where) {
    if (DbTransaction* tx = db.transaction()) {
        TransactionScope savepoint(*tx, where);
        return runScoped(savepoint, {}, body);
    }
    TransactionScope scope(db.handle(), db.connection());
    return runScoped(scope, {"START TRANSACTION"}, body, witness);
}

}  // namespace

Status runInTransaction(DbRef db, const TransactionBody& body, std::source_location where) {
    return runInTransactionWith(db, body, nullptr, where);
}

Status runInTransaction(DbRef db, const TransactionBody& body, const CommitWitness& witness,
                        std::source_location where) {
    return runInTransactionWith(db, body, &witness, where);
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
