#include "db/transaction_scope.h"

#include <random>

#include "db/connection_pool.h"
#include "db/db.h"

namespace mig {

namespace {

std::string newSavepointName() {
    // Per thread: the branches of a transaction group run on threads of their own.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return "sp" + std::to_string(gen());
}

}  // namespace

TransactionScope::TransactionScope(DbHandle& h, Connection* held) : handle_(h), held_(held) {}

TransactionScope::TransactionScope(DbHandle& h, std::unique_ptr<Connection> conn, std::string xid)
    : handle_(h), conn_(std::move(conn)), xid_(std::move(xid)) {}

TransactionScope::TransactionScope(DbTransaction& outer, std::source_location where)
    : handle_(outer.handle()), outer_(&outer), where_(where) {}

Status TransactionScope::begin(std::initializer_list<std::string_view> statements) {
    if (outer_) {
        std::string name = newSavepointName();
        if (auto sp = runStatement(*outer_, "SAVEPOINT " + name, {}, where_); !sp.ok())
            return sp.error();
        tx_.emplace(handle_, outer_->connection(), std::move(name), outer_->sessionRestores());
        tx_->stopWhen(outer_->stopFlag());
        open_ = true;
        return {};
    }
    if (!held_ && !conn_) {
        auto conn = handle_.pool().acquire();
        if (!conn.ok()) return conn.error();
        conn_ = std::move(*conn);
    }
    Connection& c = held_ ? *held_ : *conn_;
    if (branch()) {
        if (Status st = c.control("XA START " + xid_); !st.ok()) return st;
    } else {
        for (std::string_view b : statements)
            if (Status st = c.control(b); !st.ok()) return st;
    }
    tx_.emplace(handle_, c, std::string(), &restores_);
    open_ = true;
    return {};
}

Status TransactionScope::prepare() {
    if (!open_) return makeError("internal: prepare of a scope that is not open");
    if (!branch()) return {};
    Connection& c = tx_->connection();
    if (!ended_) {
        if (Status st = c.control("XA END " + xid_); !st.ok()) return st;
        ended_ = true;
    }
    // From here the branch may be prepared whatever the answer, or whether one comes.
    prepareSent_ = true;
    if (Status st = c.control("XA PREPARE " + xid_); !st.ok()) return st;
    prepared_ = true;
    return {};
}

Status TransactionScope::commit() {
    if (!open_) return makeError("internal: commit of a scope that is not open");
    open_ = false;
    if (outer_) return {};
    if (branch()) {
        if (!prepared_) return makeError("internal: commit of a branch that is not prepared");
        return tx_->connection().control("XA COMMIT " + xid_);
    }
    return tx_->connection().control("COMMIT");
}

Status TransactionScope::rollback() {
    if (!open_) return makeError("internal: rollback of a scope that is not open");
    open_ = false;
    // A lost connection took its transaction with it on the server: nothing is left to roll
    // back, and an attempt would only add "invalid connection" to the error that lost it.
    if (tx_->connection().broken()) return {};
    if (outer_)
        return runStatement(*outer_, "ROLLBACK TO SAVEPOINT " + tx_->savepoint(), {}, where_)
            .status();
    if (branch()) {
        Connection& c = tx_->connection();
        // A branch that failed while active may have been ended by the server already; the
        // XA ROLLBACK that follows tells whether anything is left.
        if (!ended_) (void)c.control("XA END " + xid_);
        ended_ = true;
        return c.control("XA ROLLBACK " + xid_);
    }
    return tx_->connection().control("ROLLBACK");
}

TransactionScope::~TransactionScope() {
    try {
        // A failing ROLLBACK is not reported: the body's own error is what the caller sees.
        if (open_ && prepared_ && keepPrepared_) {
            // Closed with its session, the branch stays prepared on the server for whoever
            // ends it; the connection could begin nothing else meanwhile.
            conn_.reset();
            return;
        }
        if (open_) (void)rollback();
        if (outer_ || !tx_) return;
        for (auto r = restores_.rbegin(); r != restores_.rend(); ++r)
            (void)tx_->connection().control(*r);
    } catch (...) {
        // Nothing more can be done for this connection: it is not given back.
        conn_.reset();
        return;
    }
    // A session's connection stays with the session.
    if (conn_) handle_.pool().release(std::move(conn_));
}

}  // namespace mig
