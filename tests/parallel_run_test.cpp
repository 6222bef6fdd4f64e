// Steps 3, 4 and 7 on several connections at once give the target of the run on one
// connection, and take no more connections than the server leaves the user.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

const std::string params = "charset=utf8mb4&parseTime=True&loc=Local";

// How many of the relayed connections sent a statement that starts with `start`.
size_t connectionsSending(const std::vector<std::vector<std::string>>& sent,
                          std::string_view start) {
    return sendersOf(sent, start).size();
}

void expectSameTarget(TempDatabase& a, const MigrationRun& runA, TempDatabase& b,
                      const MigrationRun& runB) {
    for (const std::string& t : allTables())
        EXPECT_EQ(targetRows(a, t, runA), targetRows(b, t, runB)) << "table " << t;
}

TEST(ParallelRun, SeveralConnectionsGiveTheTargetAndTheConsoleOfOne) {
    TempDatabase src, serial, parallel;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, 600));
    WireRelay serialWire, parallelWire;

    const MigrationRun one =
        runMigration(serialWire.dsn(src), serialWire.dsn(serial), {"-clean", "-parallel", "1"});
    ASSERT_EQ(one.result.exitCode, 0) << one.result.out << one.result.err;
    const MigrationRun many = runMigration(parallelWire.dsn(src), parallelWire.dsn(parallel),
                                           {"-clean", "-parallel", "4"});
    ASSERT_EQ(many.result.exitCode, 0) << many.result.out << many.result.err;

    expectSameTarget(serial, one, parallel, many);
    EXPECT_EQ(withoutSlowEntries(many.result.out), withoutSlowEntries(one.result.out));
    const auto oneSent = serialWire.sentTexts();
    const auto manySent = parallelWire.sentTexts();
    EXPECT_EQ(connectionsSending(oneSent, "XA START "), 0u);
    EXPECT_EQ(connectionsSending(oneSent, "START TRANSACTION WITH CONSISTENT SNAPSHOT"), 1u);
    // Four readers of one view, step 7 in four branches and step 9 in three: the new users,
    // then the device moves, the login-method moves and the memberships side by side.
    EXPECT_EQ(connectionsSending(manySent, "START TRANSACTION WITH CONSISTENT SNAPSHOT"), 4u);
    EXPECT_EQ(connectionsSending(manySent, "LOCK TABLES user READ, "), 1u);
    EXPECT_EQ(connectionsSending(manySent, "XA PREPARE "), 4u);
    EXPECT_EQ(connectionsSending(manySent, "XA COMMIT "), 4u);
    const std::string step = "XA START X'" + hexOf("migrate_paid_users step");
    EXPECT_EQ(connectionsSending(manySent, step + hexOf("7")), 4u);
    EXPECT_EQ(connectionsSending(manySent, step + hexOf("9")), 3u);
}

// Where the system refuses threads (a container's process limit), a group has as many
// connections as it has threads: the same target, and no run ended by the refusal.
TEST(ParallelRun, ThreadsTheSystemRefusesGiveFewerConnectionsAndTheSameTarget) {
    TempDatabase src, ref;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, 600));
    const MigrationRun refRun = runMigration(src, ref, {"-clean", "-parallel", "1"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;
    // The shim comes first in the process; a sanitizer's runtime would want that place.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    struct Case {
        const char* allowed;
        size_t copyBranches;  // step 7's XA branches
    };
    // Steps 3 and 4 take their readers' threads first; step 7 then has what the reads gave back.
    const Case cases[] = {{"0", 0}, {"2", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("threads allowed: ") + c.allowed);
        TempDatabase dst;
        WireRelay wire;
        const MigrationRun r =
            runMigration(src.dsn(), wire.dsn(dst, params), {"-clean", "-parallel", "4"}, {},
                         {{"LD_PRELOAD", MIG_REFUSE_THREADS},
                          {"MIG_TEST_THREADS_ALLOWED", c.allowed},
                          {"ASAN_OPTIONS", asanOptions}});
        ASSERT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
        EXPECT_EQ(r.result.err, "");
        expectSameTarget(dst, r, ref, refRun);
        const std::string step7 = "XA START X'" + hexOf("migrate_paid_users step7");
        EXPECT_EQ(connectionsSending(wire.sentTexts(), step7), c.copyBranches);
    }
}

// A user's max_user_connections caps the connections: the tool asks for two fewer than it,
// and where others of the user's sessions take some meanwhile, the step goes on with the
// connections it could open.
TEST(ParallelRun, AUsersConnectionLimitGivesFewerConnectionsAndTheSameTarget) {
    TempDatabase src, ref;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, 600));
    const MigrationRun refRun = runMigration(src, ref, {"-clean", "-parallel", "1"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;

    struct Case {
        const char* what;
        int limit;
        int heldByOthers;  // sessions of the user open during the run
        size_t branches;   // step 7's XA branches
    };
    const Case cases[] = {
        {"limit 4: two connections asked for", 4, 0, 2},
        // Budget 3: the run lock's connection and one more open, the third is refused.
        {"limit 5 with three sessions of the user's own", 5, 3, 2},
        {"limit 3: one connection, one plain transaction", 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        DatabaseUser user(dst.name(), "Pw-limit-7c1d");
        RawConnection admin;
        for (const char* host : {"127.0.0.1", "localhost"})
            admin.exec(fmt::format("ALTER USER '{}'@'{}' WITH MAX_USER_CONNECTIONS {}", user.name(),
                                   host, c.limit));
        DbSettings settings;
        settings.log = std::make_shared<StatementLog>();
        std::vector<std::unique_ptr<DbHandle>> others;
        for (int i = 0; i < c.heldByOthers; ++i) {
            auto h = openDb(user.dsn(), settings);
            ASSERT_TRUE(h.ok()) << h.error().message;
            others.push_back(std::move(*h));
        }
        WireRelay wire;
        const std::string dsn = fmt::format("{}:{}@tcp(127.0.0.1:{})/{}?{}", user.name(),
                                            user.password(), wire.port(), dst.name(), params);
        const MigrationRun run = runMigration(src.dsn(), dsn, {"-clean"});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        expectSameTarget(ref, refRun, dst, run);
        const auto sent = wire.sentTexts();
        EXPECT_EQ(connectionsSending(sent, "XA START "), c.branches);
    }
}

// A server that refuses the user XA RECOVER (MySQL without XA_RECOVER_ADMIN): the run could not
// find again branches it left prepared, so it leaves none: step 7 is one plain transaction.
TEST(ParallelRun, AUserRefusedXaRecoverWritesInOnePlainTransaction) {
    TempDatabase src, ref, dst;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, 600));
    const MigrationRun refRun = runMigration(src, ref, {"-clean", "-parallel", "1"});
    ASSERT_EQ(refRun.result.exitCode, 0) << refRun.result.err;
    WireRelay wire;
    wire.arm({WireRelay::Action::Refuse, "XA RECOVER", "", 1227,
              "Access denied; you need (at least one of) the XA_RECOVER_ADMIN privilege(s) for "
              "this operation",
              false});
    const MigrationRun run = runMigration(src.dsn(), wire.dsn(dst), {"-clean"});
    ASSERT_TRUE(wire.fired());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    expectSameTarget(ref, refRun, dst, run);
    EXPECT_EQ(connectionsSending(wire.sentTexts(), "XA START "), 0u);
}

}  // namespace
}  // namespace mig::test
