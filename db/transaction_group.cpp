#include "db/transaction_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "db/connection_pool.h"
#include "db/grouped_writes.h"
#include "db/server_version.h"
#include "db/thread_crew.h"
#include "db/transaction_scope.h"
#include "db/xa_ids.h"

namespace mig {

namespace {

using Clock = std::chrono::steady_clock;

size_t widthFor(const GroupRun& run, size_t pieces) {
    return std::clamp<size_t>(run.width, 1, std::max<size_t>(pieces, 1));
}

// Up to `width` connections of the pool. The first must open; one after it that cannot be had
// (the server's or the user's connection limit, say) is done without, and so are the rest.
Result<std::vector<std::unique_ptr<Connection>>> openConnections(DbHandle& db, size_t width) {
    std::vector<std::unique_ptr<Connection>> conns;
    for (size_t i = 0; i < width; ++i) {
        auto c = db.pool().acquire();
        if (!c.ok()) {
            if (conns.empty()) return c.error();
            break;
        }
        conns.push_back(std::move(*c));
    }
    return conns;
}

void giveBack(DbHandle& db, std::vector<std::unique_ptr<Connection>>& conns, size_t from) {
    for (size_t i = from; i < conns.size(); ++i) db.pool().release(std::move(conns[i]));
    conns.resize(std::min(from, conns.size()));
}

// A cluster node certifies each transaction as a whole and takes no XA.
bool clusterNode(Connection& c) {
    auto on = c.queryText("SELECT @@wsrep_on");
    return on.ok() && (*on == "1" || *on == "ON");
}

// How a group's transactions begin: for writing, or as read-only views of one state.
enum class Begin { Write, ReadView };

// Each connection's transaction, begun in order, ended together. Whatever is left open when
// it ends is rolled back by the scopes.
class Branches {
  public:
    explicit Branches(DbHandle& db) : db_(db) {}

    void add(std::unique_ptr<TransactionScope> scope, std::string xid = {}) {
        scopes_.push_back(std::move(scope));
        xids_.push_back(std::move(xid));
    }
    size_t size() const { return scopes_.size(); }
    TransactionScope& operator[](size_t i) { return *scopes_[i]; }

    Status beginAll(Begin kind = Begin::Write) {
        began_ = Clock::now();
        for (auto& s : scopes_) {
            // For a view, the level is set for its transaction only: on a server whose default
            // is READ COMMITTED a consistent snapshot would hold for one statement only.
            Status st = kind == Begin::Write
                            ? s->begin({"START TRANSACTION"})
                            : s->begin({"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                        "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"});
            if (!st.ok()) return st;
            sessions_.push_back(s->tx().connection().serverThreadId());
            if (scopes_.size() > 1) s->tx().stopWhen(&stop_);
        }
        return {};
    }

    // `body` in every transaction, one after another on this thread.
    Status eachTx(const TransactionBody& body) {
        if (!body) return {};
        for (auto& s : scopes_)
            if (Status st = body(s->tx()); !st.ok()) return st;
        return {};
    }

    // The pieces handed out in order: the first of them one to each transaction (there are
    // never more transactions than pieces, nor than threads of `crew` and this one), then each
    // the next when it is free. So no branch stays empty: the server rolls back a prepared
    // branch that wrote nothing when its session ends, and the XA COMMIT that a killed run's
    // finding names for it would then fail. After a failure no piece is begun, and the
    // statements of the pieces running are refused unsent (stoppedByGroup). Of the pieces that
    // failed, the one first in `items` gives the result, as it would have on one connection,
    // whichever failed first in time; the failures of the others are logged, their statements
    // included. A piece that throws stops the others the same way, and the exception goes on
    // from this thread, the scopes rolling back as it passes.
    Status runPieces(ThreadCrew& crew, const std::vector<WorkItem>& items,
                     const std::vector<size_t>& weights) {
        // One connection takes them in their order; several take the heaviest first, so that
        // no connection is left with a long piece at the end while the others wait.
        std::vector<size_t> order(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (scopes_.size() > 1 && weights.size() == items.size())
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return weights[a] > weights[b]; });
        std::atomic<size_t> next{scopes_.size()};
        std::mutex mu;
        Status first;
        size_t firstItem = items.size();
        crew.run([&](size_t own) {
            DbTransaction& tx = scopes_[own]->tx();
            for (size_t k = own; !stop_.load(); k = next.fetch_add(1)) {
                if (k >= items.size()) return;
                Status st;
                try {
                    st = items[order[k]](tx);
                } catch (...) {
                    stop_.store(true);
                    throw;
                }
                if (st.ok()) continue;
                // Stopped by another's failure: that one is the result.
                if (st.error().hasCode(stoppedByGroupCode)) return;
                stop_.store(true);
                const std::lock_guard<std::mutex> lock(mu);
                if (order[k] < firstItem) {
                    if (!first.ok()) logUnsettledGroup(first.error());
                    first = std::move(st);
                    firstItem = order[k];
                } else {
                    logUnsettledGroup(st.error());
                }
                return;
            }
        });
        return first;
    }

    // After `failure`: its group statement logged, then every transaction rolled back, the last
    // first. A branch that may be prepared (its XA PREPARE went out) and whose rollback did not
    // go through is rolled back from a new connection, for a prepared branch outlives its
    // session; one that cannot be is named with the statement that ends it. Branches prepare
    // and commit first to last and roll back last to first, so a run that dies on the way
    // leaves prepared either its first branches (they are to be rolled back) or its last ones
    // (they are to be committed), never others. `undecided` tells that one may be left.
    Status rollbackAll(Status failure, bool* undecided = nullptr) {
        logUnsettledGroup(failure.error());
        std::vector<size_t> left;
        Status firstLeft;
        bool reachable = true;
        for (size_t i = scopes_.size(); i-- > 0;) {
            TransactionScope& s = *scopes_[i];
            Status rolled = s.rollback();
            if (!s.branch() || !s.prepareSent()) continue;  // ended with its session, if lost
            const bool lost = s.tx().connection().broken();
            // XAER_NOTA: the server ended the branch itself (a failed XA PREPARE does).
            if (!lost && (rolled.ok() || rolled.error().code == 1397)) continue;
            Status st;
            if (!lost)
                st = wrapError(rolled.error(), "XA ROLLBACK of branch {} of {}: {}", i + 1,
                               scopes_.size());
            else
                st = makeError(
                    fmt::format("branch {} of {} lost its connection", i + 1, scopes_.size()));
            if (lost && reachable)
                st = endLostBranch(db_, st.error(), lostBranch(i), false, &reachable);
            if (st.ok()) continue;
            left.push_back(i);
            if (firstLeft.ok()) firstLeft = st;
        }
        if (left.empty()) return failure;
        std::reverse(left.begin(), left.end());
        if (undecided) *undecided = true;
        return joinErrors(failure.error(), branchesLeft(firstLeft.error(), left, false));
    }

    // Both phases of the end: every branch prepares (nothing for a plain transaction), then
    // every one commits. Interruptions wait from the first prepare until every branch is
    // committed, rolled back or named as left, and `committed` or `undecided` runs before one
    // is let through.
    Status endAll(const WriteGroup* group) {
        const HeldInterruptions held;
        Outcome outcome = Outcome::RolledBack;
        Status st;
        try {
            st = endHeld(group, outcome);
        } catch (...) {
            // The scopes keep a branch prepared once the commits have begun: the next run
            // names it.
            if (committing_ && group && group->run.undecided) group->run.undecided();
            throw;
        }
        if (!group) return st;
        if (outcome == Outcome::Undecided && group->run.undecided) group->run.undecided();
        if (outcome == Outcome::Committed && group->run.committed) group->run.committed();
        return st;
    }

  private:
    enum class Outcome { Committed, RolledBack, Undecided };

    Status endHeld(const WriteGroup* group, Outcome& outcome) {
        for (size_t i = 0; i < scopes_.size(); ++i)
            if (Status st = scopes_[i]->prepare(); !st.ok()) {
                bool undecided = false;
                Status failure =
                    rollbackAll(wrapError(st.error(), "XA PREPARE of branch {} of {}: {}", i + 1,
                                          scopes_.size()),
                                &undecided);
                if (undecided) outcome = Outcome::Undecided;
                return failure;
            }
        committing_ = true;
        for (auto& s : scopes_) s->keepPreparedOnExit();
        // The decision is taken: every branch is committed, in order, whatever befalls one of
        // them. A branch whose XA COMMIT loses its connection is still prepared, or was
        // committed: a new connection settles which (waiting a while for a server that went
        // away), and commits it, before the next goes. So the branches a run leaves prepared
        // are always its last ones (see rollbackAll), and all of them are named.
        std::vector<size_t> left;
        Status firstLeft;
        bool reachable = true;
        for (size_t i = 0; i < scopes_.size(); ++i) {
            TransactionScope& s = *scopes_[i];
            Status st = s.commit();
            if (st.ok()) continue;
            const bool broken = s.tx().connection().broken();
            if (!s.branch()) {
                if (!group || !group->witness || !broken) return st;
                bool committed = false;
                Error settled = settleLostCommit(db_, st.error(), sessions_[i], *group->witness,
                                                 began_, &committed);
                if (committed) outcome = Outcome::Committed;
                return settled;
            }
            st = wrapError(st.error(), "XA COMMIT of branch {} of {}: {}", i + 1, scopes_.size());
            if (broken && reachable)
                st = endLostBranch(db_, st.error(), lostBranch(i), true, &reachable);
            if (st.ok()) continue;
            left.push_back(i);
            if (firstLeft.ok()) firstLeft = st;
        }
        if (left.empty()) {
            outcome = Outcome::Committed;
            return {};
        }
        outcome = Outcome::Undecided;
        return branchesLeft(firstLeft.error(), left, true);
    }

    LostBranch lostBranch(size_t i) const { return {sessions_[i], xids_[i], began_}; }

    // `first` (why the first of them is left) and all the branches `left`, in the order their
    // statements must run: a line that gives advice gives all of it.
    Error branchesLeft(const Error& first, const std::vector<size_t>& left, bool commit) const {
        std::string which, statements;
        for (size_t i : left) {
            which += fmt::format("{}{}", which.empty() ? "" : ", ", i + 1);
            statements += fmt::format("{}\"XA {} {}\"", statements.empty() ? "" : ", ",
                                      commit ? "COMMIT" : "ROLLBACK", xids_[i]);
        }
        return wrapError(first,
                         "{4}; of the {0} branches, {1} may still be prepared, holding their "
                         "locks, while the others are {2}: once the server takes connections "
                         "again, run the tool again, which lists before anything else what is "
                         "left and the statements that end it, or run in this order {3}",
                         scopes_.size(), which, commit ? "committed" : "rolled back", statements);
    }

    DbHandle& db_;
    std::vector<std::unique_ptr<TransactionScope>> scopes_;
    std::vector<std::string> xids_;
    std::vector<uint64_t> sessions_;  // the server's id of each connection, once begun
    Clock::time_point began_{};
    std::atomic<bool> stop_{false};
    bool committing_ = false;  // every branch prepared, the commits begun
};

// Every piece after `first` in `branches`, then both phases of the end.
Status runBegun(Branches& branches, ThreadCrew& crew, const TransactionBody& first,
                const std::vector<WorkItem>& items, const WriteGroup* group) {
    Status st;
    if (group) st = branches.eachTx(group->onEachBegin);
    if (st.ok() && first) st = first(branches[0].tx());
    if (st.ok())
        st = branches.runPieces(crew, items, group ? group->weights : std::vector<size_t>());
    if (st.ok() && group) st = branches.eachTx(group->onEachEnd);
    if (!st.ok()) return branches.rollbackAll(st);
    return branches.endAll(group);
}

// The group of one: a plain transaction on the session's connection or a pooled one.
Status runPlain(DbHandle& db, Connection* held, Begin begin, const TransactionBody& first,
                const std::vector<WorkItem>& items, const WriteGroup* group) {
    Branches branches(db);
    branches.add(std::make_unique<TransactionScope>(db, held));
    if (Status st = branches.beginAll(begin); !st.ok()) return st;
    ThreadCrew none(0);
    return runBegun(branches, none, first, items, group);
}

// Locks `tables` for reading on `locker`, or else the whole server. A writer that holds them
// is waited for a few seconds only: one connection then reads alone, in a view of its own.
bool lockForViews(Connection& locker, const std::vector<std::string>& tables) {
    if (!locker.control("SET SESSION lock_wait_timeout = 5").ok()) return false;
    std::string sql = "LOCK TABLES ";
    for (size_t i = 0; i < tables.size(); ++i) sql += (i == 0 ? "" : ", ") + tables[i] + " READ";
    if (tables.empty()) return false;
    Status locked = locker.control(sql);
    if (locked.ok()) return true;
    // A lock wait that ran out would run out for the whole server too.
    if (locker.broken() || locked.error().code == 1205) return false;
    return locker.control("FLUSH TABLES WITH READ LOCK").ok();
}

}  // namespace

void withoutForeignKeyChecks(WriteGroup& group) {
    group.onEachBegin = [](DbTransaction& tx) -> Status {
        (void)changeSessionSetting(tx, "SET FOREIGN_KEY_CHECKS = 0", "SET FOREIGN_KEY_CHECKS = 1");
        return {};
    };
    group.onEachEnd = [](DbTransaction& tx) -> Status {
        (void)restoreSessionSettings(tx);
        return {};
    };
}

Status runWriteGroup(DbHandle& db, const WriteGroup& group, const std::vector<WorkItem>& items) {
    const size_t width = group.held ? 1 : widthFor(group.run, items.size());
    if (width == 1) return runPlain(db, group.held, Begin::Write, group.first, items, &group);
    auto conns = openConnections(db, width);
    if (!conns.ok()) return conns.error();
    // A thread for each connection but the first, which is this one; the branches are
    // named by their number, so it is known before the first begins.
    ThreadCrew crew(conns->size() - 1);
    giveBack(db, *conns, crew.size() + 1);
    // XA only where a prepared branch outlives its connection: elsewhere a branch whose link
    // breaks between the two phases is rolled back by the server, the others committed.
    if (conns->size() < 2 || clusterNode(*conns->front()) ||
        !preparedBranchesOutliveSessions(db.serverVersion())) {
        giveBack(db, *conns, 0);
        return runPlain(db, nullptr, Begin::Write, group.first, items, &group);
    }
    // The prepared statements of all the connections count against one limit of the server:
    // each keeps its share of what one connection would keep alone.
    const size_t cacheLimit = db.pool().preparedCacheLimit();
    const size_t share = std::min(
        cacheLimit, preparedCacheFor(db.serverLimits().maxPreparedStmtCount / conns->size()));
    db.pool().limitPreparedCache(share);
    for (auto& c : *conns) c->limitPreparedCache(share);
    struct PutBack {
        DbHandle& db;
        size_t limit;
        ~PutBack() { db.pool().limitPreparedCache(limit); }
    } putBack{db, cacheLimit};

    {
        Branches branches(db);
        const size_t n = conns->size();
        const std::string& database = db.dsn().dbName;
        for (size_t i = 0; i < n; ++i) {
            std::string xid = toolXaId(group.name, database, i + 1, n).sql();
            branches.add(std::make_unique<TransactionScope>(db, std::move((*conns)[i]), xid), xid);
        }
        if (branches.beginAll().ok()) return runBegun(branches, crew, group.first, items, &group);
    }
    // XA START refused (a server or user without XA): nothing was begun; one plain transaction.
    return runPlain(db, nullptr, Begin::Write, group.first, items, &group);
}

Result<size_t> runReadGroup(DbHandle& db, const ReadGroup& group, const TransactionBody& first,
                            const std::vector<WorkItem>& items) {
    const size_t width = widthFor(group.run, items.size());
    if (width > 1) {
        // One more connection than read: the lock's, which a transaction begun on it would end.
        auto conns = openConnections(db, width + 1);
        if (!conns.ok()) return conns.error();
        // A thread for each reader but the first, which is this one.
        ThreadCrew crew(conns->size() >= 3 ? conns->size() - 2 : 0);
        if (conns->size() >= 3) giveBack(db, *conns, crew.size() + 2);
        if (conns->size() >= 3) {
            std::unique_ptr<Connection> locker = std::move(conns->back());
            conns->pop_back();
            if (lockForViews(*locker, group.tables)) {
                Branches branches(db);
                const size_t n = conns->size();
                for (auto& c : *conns)
                    branches.add(std::make_unique<TransactionScope>(db, std::move(c), ""));
                Status begun = branches.beginAll(Begin::ReadView);
                // Closed, not pooled: its session holds a lock wait of its own, and the close
                // unlocks it whatever UNLOCK TABLES did.
                (void)locker->control("UNLOCK TABLES");
                locker.reset();
                if (!begun.ok()) return begun.error();
                if (Status st = runBegun(branches, crew, first, items, nullptr); !st.ok())
                    return st.error();
                return n;
            }
            locker.reset();
        }
        giveBack(db, *conns, 0);
    }
    if (Status st = runPlain(db, nullptr, Begin::ReadView, first, items, nullptr); !st.ok())
        return st.error();
    return size_t{1};
}

Result<size_t> connectionBudget(DbHandle& db, size_t wanted, size_t others) {
    int64_t maxConnections = 0;
    int64_t maxUser = 0;
    RowHandler rows;
    rows.row = [&](std::span<const Value> row) -> Status {
        if (row.size() >= 2) {
            maxConnections = integerOf(row[0]);
            maxUser = integerOf(row[1]);
        }
        return {};
    };
    if (Status st = runQuery(db, "SELECT @@max_connections, @@max_user_connections", {}, rows);
        !st.ok())
        return st.error();
    // A tenth of the server's connections at most, so that its own clients keep the rest.
    int64_t room = maxConnections / 10;
    if (maxUser > 0) room = std::min(room, maxUser - static_cast<int64_t>(others));
    return static_cast<size_t>(std::clamp<int64_t>(room, 1, static_cast<int64_t>(wanted)));
}

}  // namespace mig
