// A run that dies inside step 7's two phases, killed hard (SIGKILL) at the moment a relay in
// front of the target holds one of its statements: once every branch has prepared and the
// first XA COMMIT is on its way, and while the last branch's XA PREPARE is. The branches that
// had prepared outlive the process on the server. The next run must find them before it
// empties or writes anything and name the statements that end them, which, run by hand, leave
// the target with the whole of step 7 or none of it; after that, a run goes through.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checks/target_guards.h"
#include "scripts/migrate_paid_users/process.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

using Action = WireRelay::Action;
using Clock = std::chrono::steady_clock;

// The format id of the tool's XA transactions ("mpu1"), as XA RECOVER shows it.
constexpr std::string_view toolFormatId = "1836086577";

// A branch that the server holds prepared, as XA RECOVER gives it.
struct Branch {
    std::string gtrid, bqual;
    std::string sql() const {
        return fmt::format("X'{}',X'{}',{}", hexOf(gtrid), hexOf(bqual), toolFormatId);
    }
};

// The branches of the tool's format that the server holds prepared for `database`: their
// qualifier is "<i>/<n> <database>". Keyed by that qualifier.
std::map<std::string, Branch> preparedBranches(RawConnection& conn, const std::string& database) {
    std::map<std::string, Branch> out;
    for (const Row& r : conn.queryRows("XA RECOVER")) {
        if (r.size() < 4 || r[0] != toolFormatId || !r[1] || !r[2] || !r[3]) continue;
        const size_t g = std::stoul(*r[1]), b = std::stoul(*r[2]);
        Branch branch{r[3]->substr(0, g), r[3]->substr(g, b)};
        if (branch.bqual.ends_with(" " + database)) out[branch.bqual] = branch;
    }
    return out;
}

// Ends a prepared branch from a session of the test's own. The session of the killed run that
// prepared it may linger on the server a moment after the process is gone, and until it has
// left, the branch is that session's (XAER_NOTA to any other).
std::string endBranch(RawConnection& conn, const std::string& statement) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (true) {
        std::string err = conn.tryExec(statement);
        if (!err.starts_with("Error 1397 ") || Clock::now() > deadline) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A statement that a finding or a fatal line names for ending a branch, quoted; its text is
// the first group.
const std::regex& namedStatement() {
    static const std::regex named(fmt::format(
        R"re("(XA (?:COMMIT|ROLLBACK) X'[0-9A-F]+',X'[0-9A-F]+',{})")re", toolFormatId));
    return named;
}

// Rolls back whatever the tool left prepared on the database when a test ends early, so that
// its locks do not keep the database from being dropped. Declared after the database.
class LeftBranchesRolledBack {
  public:
    explicit LeftBranchesRolledBack(const TempDatabase& db) : database_(db.name()) {}
    ~LeftBranchesRolledBack() {
        for (const auto& [bqual, b] : preparedBranches(conn_, database_))
            (void)endBranch(conn_, "XA ROLLBACK " + b.sql());
    }
    LeftBranchesRolledBack(const LeftBranchesRolledBack&) = delete;
    LeftBranchesRolledBack& operator=(const LeftBranchesRolledBack&) = delete;

  private:
    std::string database_;
    RawConnection conn_;
};

// Every table of `dst` as a run into `ref` of the same source left it; both started empty, so
// even the keys the target assigned must be equal.
void expectSameTargetAs(TempDatabase& dst, const MigrationRun& run, TempDatabase& ref,
                        const MigrationRun& refRun) {
    for (const std::string& t : allTables())
        EXPECT_TRUE(sameRows(targetRows(dst, t, run), targetRows(ref, t, refRun))) << "table " << t;
}

TEST(TwoPhase, ARunKilledInsideStepSevensTwoPhasesLeavesBranchesTheNextRunNames) {
    struct Case {
        const char* what;
        std::vector<std::string> flags;  // beside -clean
        // The statement held: every connection's from the start, or only that of the last
        // branch (the one whose XA START names "<branches>/<branches> <database>").
        const char* held;
        size_t lastBranchOf;  // 0: any connection; else the branches the run must have
        bool commit;          // the advice: commit every branch left, or roll each back
    };
    const std::vector<Case> cases = {
        {"the first XA COMMIT held: every branch has prepared", {}, "XA COMMIT", 0, true},
        {"the last branch's XA PREPARE held: the others have prepared",
         {"-parallel", "3"},
         "XA PREPARE",
         3,
         false},
    };
    TempDatabase src, ref;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    const MigrationRun refRun = runMigration(src, ref, {"-clean"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        const LeftBranchesRolledBack cleanup(dst);
        RawConnection conn(dst.name());
        std::vector<std::string> flags = {"-clean"};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());

        // The run, killed while the relay holds the statement.
        std::string after;
        if (c.lastBranchOf > 0)
            after = hexOf(fmt::format("{0}/{0} {1}", c.lastBranchOf, dst.name()));
        WireRelay relay;
        relay.arm({Action::HoldCommand, c.held, after, 0, "", false});
        BackgroundMigration run(src.dsn(), relay.dsn(dst), flags);
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!relay.fired() && !run.finished() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(relay.fired()) << run.result().result.out << run.result().result.err;
        ASSERT_TRUE(run.signal(SIGKILL));
        const MigrationRun& killed = run.result();
        ASSERT_EQ(killed.result.signal, SIGKILL) << killed.result.out << killed.result.err;
        EXPECT_TRUE(stoppedInStep(killed.result.out, 7)) << killed.result.out;

        // What the wire saw: one XA START per branch, each on a connection of its own.
        size_t branches = 0, prepares = 0, commits = 0;
        for (const std::vector<std::string>& texts : relay.sentTexts())
            for (const std::string& t : texts) {
                branches += t.starts_with("XA START ");
                prepares += t.starts_with("XA PREPARE ");
                commits += t.starts_with("XA COMMIT ");
            }
        ASSERT_GE(branches, 2u);
        if (c.lastBranchOf > 0) {
            ASSERT_EQ(branches, c.lastBranchOf);
        }
        EXPECT_EQ(prepares, branches);  // the held one among them
        EXPECT_EQ(commits, c.commit ? 1u : 0u);
        const size_t left = c.commit ? branches : branches - 1;

        // The server holds the branches that prepared: all of them, or all but the last.
        std::map<std::string, Branch> found = preparedBranches(conn, dst.name());
        ASSERT_EQ(found.size(), left);
        const std::string gtrid = found.begin()->second.gtrid;
        // The run named in it: its start and process id.
        EXPECT_TRUE(std::regex_match(
            gtrid, std::regex(fmt::format(R"(migrate_paid_users step7 \d{{8}}T\d{{6}}Z-{})",
                                          run.processId()))))
            << gtrid;
        std::string indexes, statements;
        for (size_t i = 1; i <= left; ++i) {
            auto b = found.find(fmt::format("{}/{} {}", i, branches, dst.name()));
            ASSERT_NE(b, found.end()) << "branch " << i << " of " << branches;
            EXPECT_EQ(b->second.gtrid, gtrid);
            indexes += fmt::format("{}{}", i == 1 ? "" : ", ", i);
            statements += fmt::format("{}\"XA {} {}\"", i == 1 ? "" : ", ",
                                      c.commit ? "COMMIT" : "ROLLBACK", b->second.sql());
        }
        // Nothing of the copy is to be read yet; step 6 committed the catalogue.
        expectTargetReached(src, dst, Reached::Catalogue, killed);

        // The killed run's session that held the run lock may linger a moment on the server.
        const std::string lock = runLockName(dst.name());
        ASSERT_EQ(conn.scalar(fmt::format("SELECT GET_LOCK('{}', 60)", lock)), "1");
        ASSERT_EQ(conn.scalar(fmt::format("SELECT RELEASE_LOCK('{}')", lock)), "1");

        // The next run stops before step 3, the target untouched, naming them.
        const std::string finding = fmt::format(
            "  上次中断的运行留下了两阶段事务 \"{}\": {} 个分支中的第 {} 个仍是已准备状态并持有锁; "
            "{}",
            gtrid, branches, indexes,
            c.commit ? fmt::format("它已决定提交（全部分支都已准备），请逐个执行 {} 完成提交",
                                   statements)
                     : fmt::format("它在准备阶段中断，其余分支已由服务器回滚，请逐个执行 {} 回滚",
                                   statements));
        const std::string before = dumpTables(dst, allTables());
        const MigrationRun next = runMigration(src, dst, flags);
        EXPECT_EQ(next.result.exitCode, 1) << next.result.out;
        EXPECT_TRUE(
            isFatalLineAfter(next.result.err, {finding},
                             "写入前检查未通过，未清空、未写入任何数据: 目标库有 1 处问题（见上）"))
            << next.result.err << "expected the finding: " << finding;
        EXPECT_TRUE(stoppedInStep(next.result.out, 2)) << next.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before);

        std::vector<std::string> dryFlags = flags;
        dryFlags.push_back("-dry-run");
        const MigrationRun dry = runMigration(src, dst, dryFlags);
        EXPECT_EQ(dry.result.exitCode, 1) << dry.result.out;
        EXPECT_TRUE(isFatalLineAfter(dry.result.err, {finding},
                                     "写入前检查未通过: 目标库有 1 处问题（见上）"))
            << dry.result.err;
        EXPECT_NE(dry.result.out.find("[DRY-RUN]"), std::string::npos) << dry.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before);

        // The statements the line names end them: the whole copy of step 7, or none of it.
        const std::regex& named = namedStatement();
        size_t ended = 0;
        for (std::sregex_iterator m(next.result.err.begin(), next.result.err.end(), named), end;
             m != end; ++m, ++ended)
            EXPECT_EQ(endBranch(conn, (*m)[1].str()), "") << (*m)[1].str();
        EXPECT_EQ(ended, left);
        EXPECT_TRUE(preparedBranches(conn, dst.name()).empty());
        expectTargetReached(src, dst, c.commit ? Reached::Copy : Reached::Catalogue, killed);

        // Nothing is left in the way of a run.
        const MigrationRun third = runMigration(src, dst, flags);
        ASSERT_EQ(third.result.exitCode, 0) << third.result.out << third.result.err;
        EXPECT_EQ(third.result.err, "");
        expectSameTargetAs(dst, third, ref, refRun);
    }
}

// The statements a fatal line gives for ending the branches left, in its order: those after
// "run in this order".
std::vector<std::string> statementsInOrder(const std::string& err) {
    const std::regex& named = namedStatement();
    const size_t from = err.find("run in this order");
    std::vector<std::string> out;
    if (from == std::string::npos) return out;
    for (std::sregex_iterator m(err.begin() + static_cast<std::ptrdiff_t>(from), err.end(), named),
         end;
         m != end; ++m)
        out.push_back((*m)[1].str());
    return out;
}

size_t xaStarts(WireRelay& relay) {
    size_t n = 0;
    for (const std::vector<std::string>& texts : relay.sentTexts())
        for (const std::string& t : texts) n += t.starts_with("XA START ");
    return n;
}

// Every branch has prepared; as the first XA COMMIT goes out, the server goes away for every
// connection of the run and takes no new one. A server back within the tool's wait gets every
// branch committed by new connections. One that stays away leaves them all prepared, and the
// fatal line names every one in order, with the statements that, run once it is back, give
// the whole of step 7.
TEST(TwoPhase, TheTargetGoneBetweenThePhasesLeavesNoBranchUnnamed) {
    struct Case {
        const char* what;
        bool comesBack;
    };
    const Case cases[] = {{"the server comes back", true}, {"the server stays away", false}};
    TempDatabase src, ref;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    const MigrationRun refRun = runMigration(src, ref, {"-clean"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        const LeftBranchesRolledBack cleanup(dst);
        RawConnection conn(dst.name());
        WireRelay relay;
        relay.arm({Action::DropCommand, "XA COMMIT", "", 0, "", true, true});
        BackgroundMigration run(src.dsn(), relay.dsn(dst), {"-clean"});
        if (c.comesBack) {
            // Back once the run has been refused a new connection at least once.
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while ((!relay.fired() || relay.hungUp() == 0) && !run.finished() &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(relay.fired());
            ASSERT_GT(relay.hungUp(), 0u);
            relay.serveAgain();
        }
        const MigrationRun& r = run.result();
        ASSERT_TRUE(relay.fired());
        const size_t branches = xaStarts(relay);
        ASSERT_GE(branches, 2u);
        if (c.comesBack) {
            EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
            EXPECT_EQ(r.result.err, "");
            EXPECT_TRUE(preparedBranches(conn, dst.name()).empty());
            expectSameTargetAs(dst, r, ref, refRun);
            continue;
        }
        EXPECT_EQ(r.result.exitCode, 1) << r.result.out;
        EXPECT_TRUE(stoppedInStep(r.result.out, 7)) << r.result.out;
        const std::vector<std::string> named = statementsInOrder(r.result.err);
        const std::map<std::string, Branch> found = preparedBranches(conn, dst.name());
        ASSERT_EQ(found.size(), branches) << r.result.err;
        ASSERT_EQ(named.size(), branches) << r.result.err;
        for (size_t i = 0; i < branches; ++i) {
            auto b = found.find(fmt::format("{}/{} {}", i + 1, branches, dst.name()));
            ASSERT_NE(b, found.end());
            EXPECT_EQ(named[i], "XA COMMIT " + b->second.sql()) << "branch " << i + 1;
        }
        EXPECT_NE(r.result.err.find("run the tool again"), std::string::npos) << r.result.err;
        for (const std::string& st : named) EXPECT_EQ(endBranch(conn, st), "") << st;
        expectTargetReached(src, dst, Reached::Copy, r);
    }
}

// A prepare that fails rolls back every branch that had prepared, whatever befalls the
// rollback: SIGINT meanwhile waits until it is done, and a rollback whose connection is lost
// is done again from a new one. Nothing stays prepared, nothing of step 7 is kept.
TEST(TwoPhase, AFailedPrepareEndsEveryBranchBeforeTheRunEnds) {
    // Branches 1 and 2 prepare, branch 3's prepare fails; they roll back 3, 2, 1.
    struct Case {
        const char* what;
        int branch;  // whose XA ROLLBACK meets `onRollback`
        Action onRollback;
        bool interrupt;
    };
    const Case cases[] = {
        // Paused at the second branch: a run that gave in to the signal there would leave the
        // first one prepared (the relay still passes the paused rollback on when resumed).
        {"SIGINT while the second branch's rollback is on its way", 2, Action::PauseCommand, true},
        {"the first branch's rollback loses its connection", 1, Action::DropCommand, false},
    };
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        const LeftBranchesRolledBack cleanup(dst);
        RawConnection conn(dst.name());
        WireRelay relay;
        relay.armAll({{Action::Refuse, "XA PREPARE", hexOf(fmt::format("3/3 {}", dst.name())), 1205,
                       "Lock wait timeout exceeded; try restarting transaction", false},
                      {c.onRollback, "XA ROLLBACK",
                       hexOf(fmt::format("{}/3 {}", c.branch, dst.name())), 0, "", false}});
        BackgroundMigration run(src.dsn(), relay.dsn(dst), {"-clean", "-parallel", "3"});
        if (c.interrupt) {
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (!relay.fired() && !run.finished() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(relay.fired()) << run.result().result.out << run.result().result.err;
            ASSERT_TRUE(run.signal(SIGINT));
            relay.resume();
        }
        const MigrationRun& r = run.result();
        ASSERT_TRUE(relay.fired()) << r.result.out << r.result.err;
        EXPECT_TRUE(preparedBranches(conn, dst.name()).empty()) << r.result.err;
        if (c.interrupt) {
            EXPECT_EQ(r.result.exitCode, 130) << r.result.err;
            EXPECT_EQ(r.result.err, std::string(interruptedLine(7)));
        } else {
            EXPECT_EQ(r.result.exitCode, 1);
            EXPECT_TRUE(isFatalLineMatching(r.result.err,
                                            "写入失败: XA PREPARE of branch 3 of 3: Error 1205 .*"))
                << r.result.err;
            EXPECT_EQ(r.result.err.find("may still be prepared"), std::string::npos)
                << r.result.err;
        }
        expectTargetReached(src, dst, Reached::Catalogue, r);
    }
}

}  // namespace
}  // namespace mig::test
