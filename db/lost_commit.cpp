#include "db/lost_commit.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/connection_pool.h"
#include "db/db.h"
#include "db/server_version.h"

namespace mig {

namespace {

// Only the message is carried over to the new error; the other details of the COMMIT's error, such
// as its code, are reached through the cause.
Error appended(const Error& commitError, std::string text) {
    Error e;
    e.message = commitError.message + "; the answer to COMMIT was lost" + text;
    e.cause = std::make_shared<const Error>(commitError);
    return e;
}

Error unknown(const Error& commitError, uint64_t oldSession, const CommitWitness& w,
              const std::string& why) {
    // Tested before the id: with nothing written the outcome makes no difference, so an id is not
    // looked at.
    if (w.table.empty())
        return appended(commitError, fmt::format(", and the transaction had written nothing, so "
                                                 "the database is as it was either way ({})",
                                                 why));
    if (!w.id)
        return appended(commitError,
                        fmt::format(", and whether the transaction was committed is unknown "
                                    "({}): no row tells, since it wrote keys that {} may have "
                                    "held before; {} holds either what it wrote or what it "
                                    "held before",
                                    why, w.table, w.table));
    return appended(commitError,
                    fmt::format(", and whether the transaction was committed is unknown ({}): it "
                                "was committed whole if {} holds id {} once connection {} is gone "
                                "from the server's process list, else nothing of it was kept",
                                why, w.table, *w.id, oldSession));
}

// The single COUNT(*) value is read as a list of one id; an empty result counts as 0.
Result<int64_t> count(DbSession& s, std::string_view sql, int64_t id) {
    auto r = queryIdList(s, sql, {Value(id)});
    if (!r.ok()) return r.error();
    return r->empty() ? 0 : r->front();
}

using Clock = std::chrono::steady_clock;

// Seconds the server has been up, where it says.
std::optional<int64_t> uptime(DbSession& s) {
    std::optional<int64_t> up;
    RowHandler rows;
    rows.row = [&](std::span<const Value> row) -> Status {
        if (row.size() >= 2) up = integerOf(row[1]);
        return {};
    };
    if (!runQuery(s, "SHOW GLOBAL STATUS LIKE 'Uptime'", {}, rows).ok()) return std::nullopt;
    return up;
}

// Waits until the old session has ended on the server: only then is its transaction either
// committed or rolled back for good. A session still there is asked to end once. A server
// that started after `since` holds none of the old sessions: an id there now is another
// client's, never to be ended.
Status waitUntilGone(DbSession& s, uint64_t oldSession, Clock::time_point since) {
    if (since != Clock::time_point{}) {
        const auto known = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since);
        if (auto up = uptime(s); up && *up < known.count()) return {};
    }
    const auto id = static_cast<int64_t>(oldSession);
    const auto deadline = Clock::now() + lostCommitWait;
    bool asked = false;
    while (true) {
        auto n = count(s, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", id);
        if (!n.ok()) return n.error();
        if (*n == 0) return {};
        if (!asked) {
            // Only the integer id goes into the text. Unlogged: the session may end between the
            // look and the KILL, whose "Unknown thread id" then says nothing wrong.
            (void)s.connection().control("KILL CONNECTION " + std::to_string(id));
            asked = true;
        }
        if (Clock::now() > deadline)
            return makeError(fmt::format("connection {} is still on the server after {} s",
                                         oldSession, lostCommitWait.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A new pooled connection, asked for again for a while: a server that went away (killed,
// restarting) may come back after its crash recovery.
Result<std::unique_ptr<Connection>> newConnection(DbHandle& h) {
    const auto deadline = Clock::now() + lostCommitWait;
    while (true) {
        auto conn = h.pool().acquire();
        if (conn.ok() || Clock::now() > deadline) return conn;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Runs `fn` on a new pooled connection once `oldSession` has left the server; what stood in
// the way otherwise (no connection, a session that stayed). `reached`: a connection was had.
std::optional<std::string> afterSessionEnded(DbHandle& h, uint64_t oldSession,
                                             Clock::time_point since,
                                             const std::function<void(DbSession&)>& fn,
                                             bool* reached = nullptr) {
    auto conn = newConnection(h);
    if (reached) *reached = conn.ok();
    if (!conn.ok())
        return fmt::format("no new connection within {} s: {}", lostCommitWait.count(),
                           conn.error().message);
    struct GiveBack {
        DbHandle& h;
        std::unique_ptr<Connection>& c;
        ~GiveBack() { h.pool().release(std::move(c)); }
    } giveBack{h, *conn};
    DbSession session(h, **conn);
    if (Status gone = waitUntilGone(session, oldSession, since); !gone.ok())
        return gone.error().message;
    fn(session);
    return std::nullopt;
}

}  // namespace

Error settleLostCommit(DbHandle& h, const Error& commitError, uint64_t oldSession,
                       const CommitWitness& witness, Clock::time_point since, bool* committed) {
    std::optional<Error> settled;
    auto why = afterSessionEnded(h, oldSession, since, [&](DbSession& session) {
        if (witness.table.empty() || !witness.id) return;
        auto n =
            count(session, "SELECT COUNT(*) FROM " + witness.table + " WHERE id = ?", *witness.id);
        if (!n.ok()) {
            settled = unknown(commitError, oldSession, witness,
                              "the look for its last row failed: " + n.error().message);
        } else if (*n > 0) {
            if (committed) *committed = true;
            settled = appended(
                commitError, fmt::format(", and a new connection finds the transaction's last row "
                                         "({} id {}) after connection {} ended: the transaction "
                                         "was committed whole",
                                         witness.table, *witness.id, oldSession));
        } else {
            settled = appended(
                commitError,
                fmt::format(", and a new connection does not find the transaction's last row "
                            "({} id {}) after connection {} ended: the transaction was rolled "
                            "back, nothing of it was kept",
                            witness.table, *witness.id, oldSession));
        }
    });
    if (why) return unknown(commitError, oldSession, witness, *why);
    if (settled) return *settled;
    return unknown(commitError, oldSession, witness,
                   fmt::format("connection {} has ended", oldSession));
}

Status endLostBranch(DbHandle& h, const Error& lost, const LostBranch& branch, bool commit,
                     bool* reached) {
    const std::string& xid = branch.xid;
    const std::string statement = (commit ? "XA COMMIT " : "XA ROLLBACK ") + xid;
    auto byHand = [&](const std::string& why) {
        Error e;
        e.message = fmt::format(
            "{}; the branch {} is perhaps still prepared ({}): XA RECOVER on "
            "the server lists it then, and \"{}\" ends it",
            lost.message, xid, why, statement);
        e.cause = std::make_shared<const Error>(lost);
        return e;
    };
    Status ended;
    auto why = afterSessionEnded(
        h, branch.oldSession, branch.since,
        [&](DbSession& session) { ended = session.connection().control(statement); }, reached);
    if (why) return byHand(*why);
    // XAER_NOTA: the server knows no such branch any more. A prepared branch was ended by
    // someone only where it outlives its session; elsewhere the server may have rolled it back
    // with the session, and "unknown" says nothing of a commit.
    if (ended.ok()) return {};
    if (ended.error().code == 1397 &&
        (!commit || preparedBranchesOutliveSessions(h.serverVersion())))
        return {};
    return byHand(statement + " failed: " + ended.error().message);
}

}  // namespace mig
