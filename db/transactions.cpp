// Transactions, savepoints and session settings around a body, and one connection held for a
// body outside any transaction.

#include <initializer_list>

#include "db/connection_pool.h"
#include "db/db.h"
#include "db/grouped_writes.h"
#include "db/lost_commit.h"
#include "db/transaction_group.h"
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

// A savepoint's body: ROLLBACK TO SAVEPOINT when it fails. A savepoint's failing rollback is
// told: the transaction goes on after it.
Status runSavepoint(DbTransaction& outer, const TransactionBody& body, std::source_location where) {
    TransactionScope scope(outer, where);
    if (Status st = scope.begin(); !st.ok()) return st;
    Status st = body(scope.tx());
    if (st.ok()) return scope.commit();
    // A group's failure that no caller settled is logged here, before the rollback.
    logUnsettledGroup(st.error());
    if (Status rb = scope.rollback(); !rb.ok()) return joinErrors(st.error(), rb.error());
    return st;
}

Status runInTransactionWith(DbRef db, const TransactionBody& body, const CommitWitness* witness,
                            std::source_location where) {
    if (DbTransaction* tx = db.transaction()) return runSavepoint(*tx, body, where);
    WriteGroup one;
    one.held = db.connection();
    one.witness = witness;
    return runWriteGroup(db.handle(), one, {body});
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
    return runReadGroup(db, ReadGroup{}, body, {}).status();
}

}  // namespace mig
