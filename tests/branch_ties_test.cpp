// A trigger on a table that step 7 or step 9 writes may write a table of another branch of the
// same XA transaction, and InnoDB sees no deadlock between branches that wait on each other
// through the transaction's end: such a target is written on one connection, with the target
// and the console of any other run.

#include "checks/branch_ties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

// Every insert into user_device touches the row of its user, which step 7 writes in a branch
// of its own when it has several connections.
const std::string deviceTouchesItsUser =
    "CREATE TRIGGER touch_user BEFORE INSERT ON user_device FOR EACH ROW UPDATE `user` SET "
    "remark = remark WHERE id = NEW.user_id";

TEST(BranchTies, TriggersOnTheTablesOfStepsSevenAndNine) {
    const struct {
        const char* what;
        std::string table;  // "" for none
        bool otherDatabase = false;
        std::vector<std::string> tying;
    } cases[] = {
        {"no trigger", "", false, {}},
        {"on user_device", "user_device", false, {"user_device.t"}},
        {"on order", "order", false, {"order.t"}},
        {"on user_family_member, which step 9 writes",
         "user_family_member",
         false,
         {"user_family_member.t"}},
        {"on a catalogue table, written by step 6 alone", "subscribe", false, {}},
        {"on user_device of another database", "user_device", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst, other;
        if (!c.table.empty())
            (c.otherDatabase ? other : dst)
                .exec(fmt::format("CREATE TRIGGER t BEFORE INSERT ON `{}` FOR EACH ROW SET @n = 1",
                                  c.table));
        StageHandle h(dst.dsn());
        ASSERT_TRUE(h) << h.openError();
        auto tying = tyingTriggers(h.db());
        ASSERT_TRUE(tying.ok()) << tying.error().message;
        EXPECT_EQ(*tying, c.tying);
    }
}

// With the default number of connections, step 7's user branch and user_device branch would
// wait on each other until the server's lock wait ran out (50 s by default), after steps 5 and
// 6. The run writes on one connection instead: no XA transaction, the target and the console
// of a run with -parallel 1.
TEST(BranchTies, ATriggerThatTiesTwoBranchesMakesStepsSevenAndNineWriteOnOneConnection) {
    TempDatabase src, serial, parallel;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, 200));
    serial.exec(deviceTouchesItsUser);
    parallel.exec(deviceTouchesItsUser);

    const MigrationRun one = runMigration(src, serial, {"-clean", "-parallel", "1"});
    ASSERT_EQ(one.result.exitCode, 0) << one.result.out << one.result.err;
    WireRelay wire;
    const MigrationRun many = runMigration(src.dsn(), wire.dsn(parallel), {"-clean"});
    ASSERT_EQ(many.result.exitCode, 0) << many.result.out << many.result.err;

    for (const std::string& t : allTables())
        EXPECT_EQ(targetRows(parallel, t, many), targetRows(serial, t, one)) << "table " << t;
    EXPECT_EQ(withoutSlowEntries(many.result.out), withoutSlowEntries(one.result.out));
    const auto sent = wire.sentTexts();
    EXPECT_EQ(sendersOf(sent, "XA START ").size(), 0u);
}

}  // namespace
}  // namespace mig::test
