// A link between the binary and the target that breaks at a chosen moment (a relay of the
// test's own in front of the test server): a COMMIT whose answer is lost after the server
// committed, one lost before it arrived, one whose answer never comes while the link stays up,
// a server that cannot be reached again afterwards, and the XA COMMIT or XA PREPARE of one of
// step 7's branches lost the same ways. The run must say what the target now holds, and the
// target must hold exactly that.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/xa_ids.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

using Action = WireRelay::Action;

const std::string dsnParams = "charset=utf8mb4&parseTime=True&loc=Local";

// Every table of `dst` as a run into `ref` of the same source left it (a run without faults):
// the two started empty, so even the keys the target assigned must be equal.
void expectSameAsRun(TempDatabase& dst, const MigrationRun& run, TempDatabase& ref,
                     const MigrationRun& refRun) {
    for (const std::string& t : allTables())
        EXPECT_TRUE(sameRows(targetRows(dst, t, run), targetRows(ref, t, refRun))) << "table " << t;
}

// No branch of the tool is left prepared on `dst`'s server for `dst`. One that is would hold its
// locks on the shared server: it is rolled back after the failure.
void expectNoPreparedBranch(TempDatabase& dst) {
    Recorder rec;
    auto h = openRecorded(dst.dsn(), rec);
    ASSERT_TRUE(h);
    auto found = preparedToolBranches(*h, dst.name());
    ASSERT_TRUE(found.ok()) << found.error().message;
    for (const XaId& id : *found) {
        ADD_FAILURE() << "left prepared: " << id.gtrid << " / " << id.bqual;
        (void)dst.tryExec("XA ROLLBACK " + id.sql());
    }
}

// Step 7's XA branches as the relay saw them: by branch id (the SQL form XA START took), the
// connection it began on, and every connection that sent `ending` (XA COMMIT, XA ROLLBACK) for
// it.
struct BranchEnds {
    size_t began = 0;
    std::vector<size_t> endedOn;
};
std::map<std::string, BranchEnds> branchesOf(const std::vector<std::vector<std::string>>& sent,
                                             std::string_view ending) {
    const std::string start = "XA START ";
    std::map<std::string, BranchEnds> out;
    for (size_t i = 0; i < sent.size(); ++i)
        for (const std::string& t : sent[i])
            if (t.starts_with(start)) out[t.substr(start.size())].began = i;
    for (size_t i = 0; i < sent.size(); ++i)
        for (const std::string& t : sent[i])
            for (auto& [id, b] : out)
                if (t == fmt::format("{} {}", ending, id)) b.endedOn.push_back(i);
    return out;
}

// The row named by "(TABLE id N)" or "TABLE holds id N" in a message.
std::optional<std::pair<std::string, std::string>> namedRow(const std::string& text) {
    static const std::regex row(R"((`?[a-z_]+`?) (?:holds )?id (\d+))");
    std::smatch m;
    if (!std::regex_search(text, m, row)) return std::nullopt;
    return std::make_pair(m[1].str(), m[2].str());
}

TEST(LinkFault, ACommitWhoseAnswerIsLostIsSettledByLookingForItsLastRow) {
    // What the step's COMMIT met, and what the run must then say and leave. `after` is the text
    // of a statement that only this step sends, so the COMMIT after it is the step's.
    enum class Left { Catalogue, Copy, Groups, Everything };
    struct Case {
        const char* what;
        const char* after;
        Action action;
        bool unreachable;  // no new connection gets through afterwards
        Left left;
    };
    const std::string lost =
        R"(query tcp 127\.0\.0\.1:\d+: Lost connection to server during query \(client error )"
        R"(2013\); the answer to COMMIT was lost)";
    const std::string committed =
        R"(, and a new connection finds the transaction's last row \({} id \d+\) after )"
        R"(connection \d+ ended: the transaction was committed whole)";
    const std::string rolledBack =
        R"(, and a new connection does not find the transaction's last row \({} id \d+\) )"
        R"(after connection \d+ ended: the transaction was rolled back, nothing of it was kept)";
    const std::string unknown =
        R"(, and whether the transaction was committed is unknown \(no new connection within \d+ s: .+\): )"
        R"(it was committed whole if {} holds id \d+ once connection \d+ is gone from the )"
        R"(server's process list, else nothing of it was kept)";
    const std::string step7 = "写入失败: " + lost, step8 = "家庭组创建失败: " + lost,
                      step9 = "设备拆分失败: " + lost;
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"step 7, answer lost after the commit", "INSERT INTO `system_logs`", Action::DropAnswer,
          false, Left::Copy},
         step7 + fmt::format(fmt::runtime(committed), "system_logs")},
        {{"step 7, COMMIT lost on the way", "INSERT INTO `system_logs`", Action::DropCommand, false,
          Left::Catalogue},
         step7 + fmt::format(fmt::runtime(rolledBack), "system_logs")},
        {{"step 8, answer lost after the commit", "INSERT INTO `user_family` ", Action::DropAnswer,
          false, Left::Groups},
         step8 + fmt::format(fmt::runtime(committed), "user_family_member")},
        {{"step 8, COMMIT lost on the way", "INSERT INTO `user_family` ", Action::DropCommand,
          false, Left::Copy},
         step8 + fmt::format(fmt::runtime(rolledBack), "user_family_member")},
        {{"step 9, answer lost after the commit", "UPDATE `user_device`", Action::DropAnswer, false,
          Left::Everything},
         step9 + fmt::format(fmt::runtime(committed), "user_family_member")},
        {{"step 9, answer lost and the server out of reach", "UPDATE `user_device`",
          Action::DropAnswer, true, Left::Everything},
         step9 + fmt::format(fmt::runtime(unknown), "user_family_member")},
    };
    TempDatabase src, ref;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    const MigrationRun refRun = runMigration(src, ref, {"-clean"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;

    for (const auto& [c, fatal] : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        WireRelay relay;
        relay.arm({c.action, "COMMIT", c.after, 0, "", c.unreachable});
        // One connection: step 7 is then one plain transaction with one COMMIT.
        const MigrationRun r =
            runMigration(src.dsn(), relay.dsn(dst, dsnParams), {"-clean", "-parallel", "1"});
        ASSERT_TRUE(relay.fired());
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_TRUE(isFatalLineMatching(r.result.err, fatal)) << r.result.err;
        EXPECT_EQ(countErrorEntries(r.result.out), 0) << r.result.out;
        switch (c.left) {
            case Left::Catalogue:
                expectTargetReached(src, dst, Reached::Catalogue, r);
                break;
            case Left::Copy:
                expectTargetReached(src, dst, Reached::Copy, r);
                break;
            case Left::Groups:
                expectTargetReached(src, dst, Reached::Groups, r);
                break;
            case Left::Everything:
                expectSameAsRun(dst, r, ref, refRun);
                break;
        }
        // The row the message names is the step's last: there exactly when it was committed.
        auto row = namedRow(r.result.err);
        ASSERT_TRUE(row) << r.result.err;
        const bool kept = c.action == Action::DropAnswer;
        EXPECT_EQ(dst.scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE id = {}", row->first,
                                         row->second)),
                  kept ? "1" : "0");
        EXPECT_EQ(dst.scalar(fmt::format("SELECT MAX(id) = {} FROM {}", row->second, row->first)),
                  kept ? "1" : std::optional<std::string>());
    }
}

// The rows of step 6 keep the source's ids, which the catalogue may have held before: no row
// tells, and the message says what the table may hold.
TEST(LinkFault, ALostCommitOfTheCatalogueSaysWhatTheTableMayHold) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    WireRelay relay;
    relay.arm({Action::DropAnswer, "COMMIT", "DELETE FROM subscribe", 0, "", false});
    const MigrationRun r = runMigration(src.dsn(), relay.dsn(dst, dsnParams), {"-clean"});
    ASSERT_TRUE(relay.fired());
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(isFatalLineMatching(
        r.result.err,
        R"(写入全量配置表失败: query tcp 127\.0\.0\.1:\d+: Lost connection to server during )"
        R"(query \(client error 2013\); the answer to COMMIT was lost, and whether the )"
        R"(transaction was committed is unknown \(connection \d+ has ended\): no row tells, )"
        R"(since it wrote keys that subscribe may have held before; subscribe holds either )"
        R"(what it wrote or what it held before)"))
        << r.result.err;
    EXPECT_TRUE(stoppedInStep(r.result.out, 6)) << r.result.out;
}

// The link stays up but the answer to step 7's COMMIT never comes: the read time-out of the
// DSN ends the wait and is named; the session that committed lingers on the server, is ended,
// and then the step's last row tells that it was committed.
TEST(LinkFault, AnAnswerThatNeverComesIsATimeOutThatNamesItsParameter) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    WireRelay relay;
    relay.arm({Action::HoldAnswer, "COMMIT", "INSERT INTO `system_logs`", 0, "", false});
    const MigrationRun r =
        runMigration(src.dsn(), relay.dsn(dst, dsnParams + "&readTimeout=2s&writeTimeout=5s"),
                     {"-clean", "-parallel", "1"});
    ASSERT_TRUE(relay.fired());
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(isFatalLineMatching(
        r.result.err,
        R"(写入失败: query tcp 127\.0\.0\.1:\d+: timed out: nothing came through within )"
        R"(readTimeout=2s \(Lost connection to server during query, client error 2013\); the answer to COMMIT was lost, and a new )"
        R"(connection finds the transaction's last row \(system_logs id \d+\) after connection )"
        R"(\d+ ended: the transaction was committed whole)"))
        << r.result.err;
    expectTargetReached(src, dst, Reached::Copy, r);
}

// Step 7 in XA branches over several connections: the XA COMMIT of one branch is lost, its
// answer after the server committed the branch or the command before it arrived. The branch is
// then committed or still prepared; a new connection, once the old session has ended, commits it
// (or finds it ended), and the run goes on to the end as one without faults.
TEST(LinkFault, ALostXaCommitIsSettledFromANewConnectionAndTheRunGoesOn) {
    TempDatabase src, ref;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    const MigrationRun refRun = runMigration(src, ref, {"-clean"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;
    for (const Action action : {Action::DropAnswer, Action::DropCommand}) {
        SCOPED_TRACE(action == Action::DropAnswer ? "answer lost" : "command lost");
        TempDatabase dst;
        WireRelay relay;
        relay.arm({action, "XA COMMIT", "INSERT INTO `system_logs`", 0, "", false});
        const MigrationRun r = runMigration(src.dsn(), relay.dsn(dst, dsnParams), {"-clean"});
        ASSERT_TRUE(relay.fired());
        EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
        EXPECT_EQ(r.result.err, "");
        EXPECT_EQ(withoutLogEntries(r.result.out), withoutLogEntries(refRun.result.out));
        expectSameAsRun(dst, r, ref, refRun);
        expectNoPreparedBranch(dst);

        // Every branch was committed; the lost one by a connection that was none of them.
        const auto branches = branchesOf(relay.sentTexts(), "XA COMMIT");
        ASSERT_GT(branches.size(), 1u);
        size_t settled = 0;
        for (const auto& [id, b] : branches) {
            ASSERT_FALSE(b.endedOn.empty()) << id;
            for (const size_t on : b.endedOn) {
                if (on == b.began) continue;
                ++settled;
                for (const auto& [otherId, other] : branches) EXPECT_NE(other.began, on) << otherId;
            }
        }
        EXPECT_EQ(settled, 1u);
    }
}

// The answer to step 7's first XA PREPARE is lost after the server prepared that branch. The step
// fails: its branch is rolled back from a new connection, the others on their own, and nothing
// of the step stays in the target nor prepared on its server.
TEST(LinkFault, ALostXaPrepareRollsBackEveryBranchOfStepSeven) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    WireRelay relay;
    relay.arm({Action::DropAnswer, "XA PREPARE", "", 0, "", false});
    const MigrationRun r = runMigration(src.dsn(), relay.dsn(dst, dsnParams), {"-clean"});
    ASSERT_TRUE(relay.fired());
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(isFatalLineMatching(
        r.result.err,
        R"(写入失败: XA PREPARE of branch 1 of [2-9]: query tcp 127\.0\.0\.1:\d+: Lost )"
        R"(connection to server during query \(client error 2013\))"))
        << r.result.err;
    EXPECT_TRUE(stoppedInStep(r.result.out, 7)) << r.result.out;
    expectTargetReached(src, dst, Reached::Catalogue, r);
    expectNoPreparedBranch(dst);

    const auto branches = branchesOf(relay.sentTexts(), "XA ROLLBACK");
    ASSERT_GT(branches.size(), 1u);
    for (const auto& [id, b] : branches) {
        ASSERT_EQ(b.endedOn.size(), 1u) << id;
        // The first branch's connection was lost: a new one rolled it back.
        const bool first = id.find(",X'" + hexOf("1/")) != std::string::npos;
        EXPECT_EQ(b.endedOn.front() != b.began, first) << id;
    }
}

}  // namespace
}  // namespace mig::test
