#pragma once
// The one way a transaction or a savepoint begins and ends. The scope rolls back unless it was
// committed, whatever the exit (an error, an early return, a throw), puts back the session
// settings its body changed (changeSessionSetting), and only then gives the connection back
// to the pool. A transaction may also be one branch of an XA transaction, ended in two phases.

#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"

namespace mig {

class TransactionScope {
  public:
    // A transaction on `held` (a session's connection), or else on a connection of `h`'s pool,
    // held until the scope ends.
    explicit TransactionScope(DbHandle& h, Connection* held = nullptr);
    // A transaction on `conn`, which goes back to the pool when the scope ends. With an `xid`
    // (its SQL form, X'..',X'..',n) it is a branch of an XA transaction: begin sends XA START,
    // prepare XA END and XA PREPARE, commit XA COMMIT, rollback XA END (while the branch is
    // active) and XA ROLLBACK.
    TransactionScope(DbHandle& h, std::unique_ptr<Connection> conn, std::string xid);
    // A savepoint inside `outer`'s transaction, on its connection. Its two statements are
    // logged like any statement, at `where`.
    TransactionScope(DbTransaction& outer, std::source_location where);
    ~TransactionScope();
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

    // The `statements` that begin a transaction (START TRANSACTION, or those of a read-only
    // snapshot), in order, on the scope's connection; for a savepoint SAVEPOINT spN instead,
    // for a branch XA START. When one fails the scope holds nothing open.
    Status begin(std::initializer_list<std::string_view> statements = {"START TRANSACTION"});
    // Valid after a successful begin.
    DbTransaction& tx() { return *tx_; }
    bool nested() const { return outer_ != nullptr; }
    bool branch() const { return !xid_.empty(); }
    // The first phase of a branch's end (XA END, XA PREPARE); nothing for any other scope, whose
    // commit is its one phase. After a failure the scope is still open, to be rolled back.
    Status prepare();
    bool prepared() const { return prepared_; }
    // XA PREPARE was sent: the branch may be prepared, even where no answer said so.
    bool prepareSent() const { return prepareSent_; }
    // Once a group has decided to commit: a prepared branch is left prepared when the scope
    // ends uncommitted (a throw on the way), never rolled back while others are committed.
    void keepPreparedOnExit() { keepPrepared_ = true; }
    // COMMIT; nothing for a savepoint, which is not released. The scope is closed afterwards,
    // whatever the outcome: after a failed COMMIT nothing more is sent for the transaction.
    Status commit();
    // ROLLBACK, or ROLLBACK TO SAVEPOINT spN; its error when it failed. Closed afterwards.
    // Nothing is sent on a connection already lost.
    Status rollback();

  private:
    DbHandle& handle_;
    DbTransaction* outer_ = nullptr;
    std::source_location where_;
    Connection* held_ = nullptr;         // the outermost scope's, when a session holds it
    std::unique_ptr<Connection> conn_;   // the outermost scope's, from the pool
    std::vector<std::string> restores_;  // the outermost scope's
    std::optional<DbTransaction> tx_;
    std::string xid_;  // a branch's
    bool open_ = false;
    bool ended_ = false;     // a branch's XA END was sent
    bool prepared_ = false;  // a branch's XA PREPARE succeeded
    bool prepareSent_ = false;
    bool keepPrepared_ = false;
};

}  // namespace mig
