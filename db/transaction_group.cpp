#include "db/transaction_group.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "db/connection_pool.h"
#include "db/grouped_writes.h"
#include "db/transaction_scope.h"
#include "db/xa_ids.h"

namespace mig {

namespace {

// SIGINT and SIGTERM wait while one lives, on the thread that made it and on the threads that
// thread starts meanwhile; one that came is let through when it ends.
class HeldInterruptions {
  public:
    HeldInterruptions() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigaddset(&s, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &s, &old_);
    }
    ~HeldInterruptions() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    HeldInterruptions(const HeldInterruptions&) = delete;
    HeldInterruptions& operator=(const HeldInterruptions&) = delete;

  private:
    sigset_t old_;
};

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
    bool xa() const { return !scopes_.empty() && scopes_.front()->branch(); }

    Status beginAll(Begin kind = Begin::Write) {
        for (auto& s : scopes_) {
            // For a view, the level is set for its transaction only: on a server whose default
            // is READ COMMITTED a consistent snapshot would hold for one statement only.
            Status st = kind == Begin::Write
                            ? s->begin({"START TRANSACTION"})
                            : s->begin({"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                        "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"});
            if (!st.ok()) return st;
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
    // never more transactions than pieces), then each the next when it is free; each runs on a
    // thread of its own but the first, which is this one. So no branch stays empty: the server
    // rolls back a prepared branch that wrote nothing when its session ends, and the XA COMMIT
    // that a killed run's finding names for it would then fail. No piece is begun after a
    // failure. Of the pieces that failed, the one first in `items` gives the result, as it
    // would have on one connection, whichever failed first in time; the failures of the
    // others are logged, their statements included. A piece that throws stops the others the same
    // way, and the exception goes on from this thread, the scopes rolling back as it passes.
    Status runPieces(const std::vector<WorkItem>& items, const std::vector<size_t>& weights) {
        // One connection takes them in their order; several take the heaviest first, so that
        // no connection is left with a long piece at the end while the others wait.
        std::vector<size_t> order(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (scopes_.size() > 1 && weights.size() == items.size())
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return weights[a] > weights[b]; });
        std::atomic<size_t> next{scopes_.size()};
        std::atomic<bool> failed{false};
        std::mutex mu;
        Status first;
        size_t firstItem = items.size();
        std::exception_ptr thrown;
        auto work = [&](DbTransaction& tx, size_t own) {
            for (size_t k = own; !failed.load(); k = next.fetch_add(1)) {
                if (k >= items.size()) return;
                Status st;
                try {
                    st = items[order[k]](tx);
                } catch (...) {
                    failed.store(true);
                    const std::lock_guard<std::mutex> lock(mu);
                    if (!thrown) thrown = std::current_exception();
                    return;
                }
                if (st.ok()) continue;
                failed.store(true);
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
        };
        std::vector<std::thread> threads;
        {
            // Only the run's own thread takes an interruption: it decides what is said.
            const HeldInterruptions held;
            for (size_t i = 1; i < scopes_.size(); ++i)
                threads.emplace_back(work, std::ref(scopes_[i]->tx()), i);
        }
        work(scopes_.front()->tx(), 0);
        for (std::thread& t : threads) t.join();
        if (thrown) std::rethrow_exception(thrown);
        return first;
    }

    // After `failure`: its group statement logged, then every transaction rolled back, the last
    // first. A branch whose connection was lost while it may have been prepared is rolled back
    // from a new connection, for a prepared branch outlives its session. Branches prepare and
    // commit first to last and roll back last to first, so a run that dies on the way leaves
    // prepared either its first branches (they are to be rolled back) or its last ones (they
    // are to be committed), never others.
    Status rollbackAll(Status failure, const std::vector<uint64_t>& lostSessions = {}) {
        logUnsettledGroup(failure.error());
        for (size_t i = scopes_.size(); i-- > 0;) {
            TransactionScope& s = *scopes_[i];
            const bool lost = s.tx().connection().broken();
            (void)s.rollback();
            if (lost && s.branch() && i < lostSessions.size() && lostSessions[i] != 0)
                if (Status st =
                        endLostBranch(db_, failure.error(), lostSessions[i], xids_[i], false);
                    !st.ok())
                    failure = joinErrors(failure.error(), st.error());
        }
        return failure;
    }

    // Both phases of the end: every branch prepares (nothing for a plain transaction), then
    // every one commits. Interruptions wait from the first prepare to the last commit, and
    // `committed` runs before they are let through.
    Status endAll(const WriteGroup* group) {
        std::vector<uint64_t> sessions;
        for (auto& s : scopes_) sessions.push_back(s->tx().connection().serverThreadId());
        // While they wait, a lost connection may take a minute to settle (lostCommitWait).
        std::optional<HeldInterruptions> held(std::in_place);
        for (size_t i = 0; i < scopes_.size(); ++i)
            if (Status st = scopes_[i]->prepare(); !st.ok()) {
                held.reset();
                return rollbackAll(prepareFailure(i, st.error()), sessions);
            }
        // The decision is taken: every branch is committed, in order, whatever befalls one of
        // them. A branch whose XA COMMIT loses its connection is still prepared, or was
        // committed: a new connection settles which, and commits it, before the next goes. So
        // the branches a run leaves prepared are always its last ones (see rollbackAll).
        Status failure;
        for (size_t i = 0; i < scopes_.size(); ++i) {
            TransactionScope& s = *scopes_[i];
            Status st = s.commit();
            if (st.ok()) continue;
            const bool broken = s.tx().connection().broken();
            if (!s.branch()) {
                held.reset();
                if (group && group->witness && broken)
                    return settleLostCommit(db_, st.error(), sessions[i], *group->witness);
                return st;
            }
            if (broken)
                st = endLostBranch(db_,
                                   wrapError(st.error(), "XA COMMIT of branch {} of {}: {}", i + 1,
                                             scopes_.size()),
                                   sessions[i], xids_[i], true);
            else
                st = commitFailure(i, st.error());
            if (!st.ok() && failure.ok()) failure = st;
        }
        if (failure.ok() && group && group->run.committed) group->run.committed();
        return failure;
    }

  private:
    Status prepareFailure(size_t i, const Error& e) const {
        return wrapError(e, "XA PREPARE of branch {} of {}: {}", i + 1, scopes_.size());
    }
    Status commitFailure(size_t i, const Error& e) const {
        if (!scopes_[i]->branch()) return e;
        return wrapError(e,
                         "XA COMMIT of branch {} of {}, after all of them had prepared: {}; the "
                         "other branches are committed all the same, and this one stays "
                         "prepared until \"XA COMMIT {}\" ends it",
                         i + 1, scopes_.size(), xids_[i]);
    }

    DbHandle& db_;
    std::vector<std::unique_ptr<TransactionScope>> scopes_;
    std::vector<std::string> xids_;
};

// Every piece after `first` in `branches`, then both phases of the end.
Status runBegun(Branches& branches, const TransactionBody& first,
                const std::vector<WorkItem>& items, const WriteGroup* group) {
    Status st;
    if (group) st = branches.eachTx(group->onEachBegin);
    if (st.ok() && first) st = first(branches[0].tx());
    if (st.ok()) st = branches.runPieces(items, group ? group->weights : std::vector<size_t>());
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
    return runBegun(branches, first, items, group);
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
    if (conns->size() < 2 || clusterNode(*conns->front())) {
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
        if (branches.beginAll().ok()) return runBegun(branches, group.first, items, &group);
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
                if (Status st = runBegun(branches, first, items, nullptr); !st.ok())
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
