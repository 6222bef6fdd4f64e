// Whole migrations through the built binary, as an operator runs them: what the console
// shows, how the process ends, and what every table of the target holds afterwards.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/e2e_console.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// The fixture's console up to the dry-run decision, then step 5 with and without -clean.
const std::string kAnalysed = e2eConnected + e2eAnalysed;
const std::string kCleaned = kAnalysed + e2eCleaned;
const std::string kNotCleaned = kAnalysed + e2eNotCleaned;
const std::string kFullCleanRun = kCleaned + e2eWritten + e2eSummary;

const std::vector<std::string> kMemberAndFamilyTables = {"user",
                                                         "user_auth_methods",
                                                         "user_device",
                                                         "user_subscribe",
                                                         "order",
                                                         "apple_iap_transactions",
                                                         "system_logs",
                                                         "user_family",
                                                         "user_family_member"};
const std::vector<std::string> kCatalogueTables = {"subscribe", "payment", "system"};

// The splits of the fixture, in the order the new users get their ids: owner 1 before owner
// 5 although the source returns owner 5's devices first; within owner 5, device 13 before 12
// as the source returns them. New users follow the copied ids 1, 2 and 5.
const std::string kDeviceOwners =
    "CASE id WHEN 7 THEN 6 WHEN 9 THEN 7 WHEN 13 THEN 8 "
    "WHEN 12 THEN 9 ELSE user_id END";
// A split user: no password, algo "default", salt "brisket", enabled, no administrator, the
// device's created time, updated at `now`.
const std::string kSplitUsers =
    "6||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||"
    "2023-01-07 07:07:07.007|<run>|NULL\n"
    "7||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||"
    "2023-01-09 09:09:09.900|<run>|NULL\n"
    "8||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||"
    "2023-04-04 08:00:00.250|<run>|NULL\n"
    "9||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||"
    "2023-04-03 08:00:00.125|<run>|NULL\n";
const std::string kOwnerMembers =
    "id|family_id|user_id|role|status|join_source|joined_at|left_at|created_at|updated_at|"
    "deleted_at\n"
    "1|1|1|1|1|migration|<run>|NULL|<run>|<run>|NULL\n"
    "2|2|2|1|1|migration|<run>|NULL|<run>|<run>|NULL\n"
    "3|3|3|1|1|migration|<run>|NULL|<run>|<run>|NULL\n"
    "4|4|5|1|1|migration|<run>|NULL|<run>|<run>|NULL\n";

// A catalogue table as the source holds it; a NULL show_original_price (not optional in the
// record) is copied as 0.
std::string copiedCatalogue(TempDatabase& src, const std::string& table) {
    if (table != "subscribe") return sourceRowsAsCopied(src, table, "");
    return sourceRowsAsCopied(src, table, "",
                              {{"show_original_price", "IFNULL(show_original_price, 0)"}});
}

struct TableExpectation {
    std::string table;
    std::string rows;
};

// What a -clean run of the fixture leaves in each of the twelve tables: none of the target's
// own rows; the paid users' rows as in the source (the soft-deleted user 3 without his user
// row), split devices and their "device" login methods moved to the new users; the catalogue
// as in the source; a group and an owner membership per paid id; a membership per split.
std::vector<TableExpectation> fullRunExpectation(TempDatabase& src) {
    return {
        {"user", sourceRowsAsCopied(src, "user", "1,2,5") + kSplitUsers},
        {"user_auth_methods",
         sourceRowsAsCopied(src, "user_auth_methods", "21,22,24,25,26",
                            {{"user_id", "CASE id WHEN 21 THEN 6 WHEN 26 THEN 9 ELSE user_id END"},
                             {"updated_at",
                              "IF(id IN (21,26) OR updated_at IS NULL, '<run>', "
                              "updated_at)"}})},
        {"user_device", sourceRowsAsCopied(src, "user_device", "3,4,7,8,9,11,12,13",
                                           {{"user_id", kDeviceOwners},
                                            {"updated_at",
                                             "IF(id IN (7,9,12,13) OR updated_at IS NULL, "
                                             "'<run>', updated_at)"}})},
        {"user_subscribe", sourceRowsAsCopied(src, "user_subscribe", "201,202")},
        {"order",
         sourceRowsAsCopied(src, "order", "101,102,103,105", {{"is_new", "IFNULL(is_new, 0)"}})},
        {"apple_iap_transactions", sourceRowsAsCopied(src, "apple_iap_transactions", "301")},
        {"system_logs", sourceRowsAsCopied(src, "system_logs", "401,402,404")},
        {"subscribe", copiedCatalogue(src, "subscribe")},
        {"payment", copiedCatalogue(src, "payment")},
        {"system", copiedCatalogue(src, "system")},
        {"user_family",
         "id|owner_user_id|max_members|status|created_at|updated_at|deleted_at\n"
         "1|1|3|1|<run>|<run>|NULL\n"
         "2|2|3|1|<run>|<run>|NULL\n"
         "3|3|3|1|<run>|<run>|NULL\n"
         "4|5|3|1|<run>|<run>|NULL\n"},
        {"user_family_member",
         kOwnerMembers +
             "5|1|6|2|1|migration_split|2023-01-07 07:07:07.007|NULL|<run>|<run>|NULL\n"
             "6|1|7|2|1|migration_split|2023-01-09 09:09:09.900|NULL|<run>|<run>|NULL\n"
             "7|4|8|2|1|migration_split|2023-04-04 08:00:00.250|NULL|<run>|<run>|NULL\n"
             "8|4|9|2|1|migration_split|2023-04-03 08:00:00.125|NULL|<run>|<run>|NULL\n"},
    };
}

void expectTargetHolds(TempDatabase& dst, const std::vector<TableExpectation>& expected,
                       const MigrationRun& run) {
    for (const TableExpectation& e : expected)
        EXPECT_EQ(targetRows(dst, e.table, run), e.rows) << "table: " << e.table;
}

class MigrationE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    }
    TempDatabase src;
    TempDatabase dst;
};

TEST_F(MigrationE2e, CleanRunOverATargetWithRowsOfItsOwnLeavesExactlyTheMigration) {
    MigrationRun run = runMigration(src, dst, {"-clean"});
    ASSERT_FALSE(run.result.timedOut);
    EXPECT_EQ(withoutSlowEntries(run.result.out), kFullCleanRun);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);

    expectTargetHolds(dst, fullRunExpectation(src), run);

    // Steps 8 and 9 write one `now`: groups, owner memberships, split memberships and the
    // split users' updated time.
    EXPECT_EQ(dst.scalar("SELECT COUNT(DISTINCT t) FROM ("
                         "SELECT created_at t FROM user_family UNION ALL "
                         "SELECT updated_at FROM user_family UNION ALL "
                         "SELECT joined_at FROM user_family_member WHERE role = 1 UNION ALL "
                         "SELECT created_at FROM user_family_member UNION ALL "
                         "SELECT updated_at FROM user_family_member UNION ALL "
                         "SELECT updated_at FROM `user` WHERE id > 5) x"),
              "1");
}

TEST_F(MigrationE2e, DryRunWithCleanAnalysesAndWritesNothing) {
    const std::string before = checksums(dst);
    MigrationRun run = runMigration(src, dst, {"-dry-run", "-clean"});
    EXPECT_EQ(withoutSlowEntries(run.result.out), kAnalysed + e2eDryRunClean);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(checksums(dst), before);
}

// Parsing stops at the first ordinary argument, so the -dry-run behind it is ignored too and
// the run writes.
TEST_F(MigrationE2e, TrailingOrdinaryArgumentIsIgnoredAndTheRunProceeds) {
    MigrationRun run = runMigration(src, dst, {"-clean", "leftover", "-dry-run"});
    EXPECT_EQ(withoutSlowEntries(run.result.out), kFullCleanRun);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(dst.scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM `user`"), "1,2,5,6,7,8,9");
}

TEST_F(MigrationE2e, NoPaidUsersEndsAfterStepThreeWithoutWriting) {
    src.exec("UPDATE `order` SET status = 2 WHERE status = 3");
    src.exec("DELETE FROM apple_iap_transactions");
    const std::string before = checksums(dst);
    MigrationRun run = runMigration(src, dst, {"-clean"});
    EXPECT_EQ(withoutSlowEntries(run.result.out), e2eConnected +
                                                      "[3/9] 查询付费用户... 0 个付费用户\n"
                                                      "没有找到付费用户，退出\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(checksums(dst), before);
}

// The target refuses a copied row in the middle of step 7; the whole step rolls back, while
// the catalogue that step 6 replaced stays replaced.
TEST(MigrationE2eFailures, StepSevenFailureLeavesNoneOfItsRows) {
    struct Case {
        const char* name;
        const char* table;
        const char* refused;  // the trigger's condition
        const char* list;
    };
    const Case cases[] = {
        {"a user refused", "user", "NEW.id = 2", "user"},
        {"an order refused, in the fourth list", "order", "NEW.id = 103", "order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase src, dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        refuseInserts(dst, c.table, c.refused);
        const std::string before = dumpTables(dst, kMemberAndFamilyTables);

        MigrationRun run = runMigration(src, dst, {});
        EXPECT_EQ(withoutLogEntries(run.result.out),
                  kNotCleaned + e2eStep6 + "[7/9] 写入付费用户数据... ");
        EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
        EXPECT_TRUE(isFatalLine(
            run.result.err, fmt::format("写入失败: 写入 {} 失败: {}", c.list, refusedByTrigger)))
            << run.result.err;
        EXPECT_EQ(run.result.exitCode, 1);

        EXPECT_EQ(dumpTables(dst, kMemberAndFamilyTables), before);
        for (const std::string& t : kCatalogueTables)
            EXPECT_EQ(targetRows(dst, t, run), copiedCatalogue(src, t)) << "table: " << t;
    }
}

// User 5, the last paid id, is already a member of the target's own group: his owner
// membership is refused after his group went in, and the step leaves no group behind.
TEST_F(MigrationE2e, StepEightFailureAtTheLastPaidIdLeavesNoGroup) {
    refuseInserts(dst, "user_family_member", "NEW.user_id = 5");
    const std::vector<std::string> families = {"user_family", "user_family_member"};
    const std::string before = dumpTables(dst, families);

    MigrationRun run = runMigration(src, dst, {});
    EXPECT_EQ(withoutLogEntries(run.result.out),
              kNotCleaned + e2eStep6 + e2eStep7 + "[8/9] 创建家庭组... ");
    EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
    EXPECT_TRUE(isFatalLine(
        run.result.err,
        std::string("家庭组创建失败: 创建家主成员(uid=5)失败: ") + std::string(refusedByTrigger)))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);

    EXPECT_EQ(dumpTables(dst, families), before);
    // Step 7 committed before.
    EXPECT_EQ(dst.scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM `user`"), "1,2,5,50,51");
}

// A unique salt admits the first split user and refuses the second (owner 1, device 9):
// the first one's user, moved device, moved login method and membership go too.
TEST_F(MigrationE2e, StepNineFailureLeavesNoSplitUser) {
    dst.exec("ALTER TABLE `user` ADD UNIQUE KEY `uq_user_salt` (`salt`)");

    MigrationRun run = runMigration(src, dst, {"-clean"});
    EXPECT_EQ(withoutLogEntries(run.result.out),
              kCleaned + e2eStep6 + e2eStep7 + e2eStep8 + "[9/9] 多设备拆分... ");
    EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
    EXPECT_TRUE(isFatalLine(run.result.err,
                            "设备拆分失败: 创建拆分用户失败(owner=1, device=9): Error 1062 "
                            "(23000): Duplicate entry 'brisket' for key 'uq_user_salt'"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);

    const std::vector<TableExpectation> expected = {
        {"user", sourceRowsAsCopied(src, "user", "1,2,5")},
        {"user_auth_methods", sourceRowsAsCopied(src, "user_auth_methods", "21,22,24,25,26")},
        {"user_device", sourceRowsAsCopied(src, "user_device", "3,4,7,8,9,11,12,13")},
        {"user_family_member", kOwnerMembers},
    };
    expectTargetHolds(dst, expected, run);
}

TEST_F(MigrationE2e, SourceWithoutSystemLogsEndsTheRunBeforeAnyWrite) {
    src.exec("DROP TABLE system_logs");
    const std::string before = checksums(dst);

    MigrationRun run = runMigration(src, dst, {"-clean"});
    EXPECT_EQ(withoutLogEntries(run.result.out),
              e2eConnected + e2eStep3 + "[4/9] 读取源库数据... ");
    EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
    EXPECT_TRUE(isFatalLine(run.result.err, "读取源库数据失败: Error 1146 (42S02): Table '" +
                                                src.name() + ".system_logs' doesn't exist"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(checksums(dst), before);
}

// A table missing from the target is found with the other checks before anything is read.
TEST_F(MigrationE2e, AMissingTableEndsTheRunBeforeAnythingIsRead) {
    dst.exec("DROP TABLE apple_iap_transactions");
    const std::string catalogue = dumpTables(dst, kCatalogueTables);
    std::vector<std::string> remaining = allTables();
    remaining.erase(std::find(remaining.begin(), remaining.end(), "apple_iap_transactions"));
    const std::string before = dumpTables(dst, remaining);

    MigrationRun run = runMigration(src, dst, {"-clean"});
    EXPECT_EQ(withoutLogEntries(run.result.out), e2eConnected);
    EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
    EXPECT_TRUE(isFatalLineAfter(run.result.err, {"  apple_iap_transactions: 目标库没有这张表"},
                                 "写入前检查未通过，未清空、未写入任何数据: 目标库有 1 "
                                 "处问题（见上）"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(dumpTables(dst, kCatalogueTables), catalogue);
    // The target's own rows are all still there.
    EXPECT_EQ(dumpTables(dst, remaining), before);
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM `user` WHERE id IN (1, 2, 5)"), "0");
}

// The second payment is refused after the first went in: the payment table keeps its old
// rows, while the subscription plans replaced before it stay replaced.
TEST_F(MigrationE2e, RefusedCatalogueInsertKeepsThatTablesOldRows) {
    dst.exec("ALTER TABLE payment ADD CONSTRAINT `no_alipay` CHECK (`name` <> 'Alipay')");
    const std::string payments = dst.dumpTable("payment");

    MigrationRun run = runMigration(src, dst, {"-clean"});
    EXPECT_EQ(withoutLogEntries(run.result.out), kCleaned + "[6/9] 写入全量配置表... ");
    EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
    EXPECT_TRUE(isFatalLine(run.result.err,
                            "写入全量配置表失败: Error 4025 (23000): "
                            "CONSTRAINT `no_alipay` failed for `" +
                                dst.name() + "`.`payment`"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(dst.dumpTable("payment"), payments);
    EXPECT_EQ(targetRows(dst, "subscribe", run), copiedCatalogue(src, "subscribe"));
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM `user`"), "0");
}

TEST_F(MigrationE2e, TwoRunsIntoFreshTargetsGiveTheSameTargetIdsIncluded) {
    TempDatabase second;
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(second));
    MigrationRun first = runMigration(src, dst, {"-clean"});
    MigrationRun again = runMigration(src, second, {"-clean"});
    ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
    ASSERT_EQ(again.result.exitCode, 0) << again.result.err;
    EXPECT_EQ(withoutSlowEntries(again.result.out), withoutSlowEntries(first.result.out));
    for (const std::string& t : allTables())
        EXPECT_EQ(targetRows(second, t, first.windowStart, again.windowEnd),
                  targetRows(dst, t, first.windowStart, again.windowEnd))
            << "table: " << t;
}

// A restored dump may hold rows with id 0. One row of each of four member tables and of two
// catalogue tables has it here: device 0 is user 1's smallest and stays his, login method 0
// goes with a split device to its new user in step 9. The run copies every such row with id 0
// and -verify reads them back by it; the target is that of the fixture itself with the same
// ids renamed, and the new users, groups and memberships get the same keys.
TEST(MigrationE2eIds, RowsWithIdZeroAreCopiedWithIdZero) {
    const std::vector<std::pair<std::string, int>> zeroed = {{"user_auth_methods", 21},
                                                             {"user_device", 3},
                                                             {"order", 102},
                                                             {"apple_iap_transactions", 301},
                                                             {"system_logs", 404},
                                                             {"payment", 12},
                                                             {"system", 3}};
    auto renameToZero = [&](TempDatabase& db) {
        for (const auto& [table, id] : zeroed)
            db.exec(fmt::format("UPDATE `{}` SET id = 0 WHERE id = {}", table, id));
    };
    TempDatabase src, dst, fixtureSrc, fixtureDst;
    for (TempDatabase* s : {&src, &fixtureSrc}) ASSERT_NO_FATAL_FAILURE(loadE2eSource(*s));
    for (TempDatabase* d : {&dst, &fixtureDst}) ASSERT_NO_FATAL_FAILURE(loadE2eTarget(*d));
    renameToZero(src);

    MigrationRun run = runMigration(src, dst, {"-clean", "-verify"});
    EXPECT_EQ(withoutSlowEntries(run.result.out), e2eConnected + e2eTargetChecked + e2eAnalysed +
                                                      e2eCleaned + e2eWritten + e2eReadBackAgrees +
                                                      e2eSummary);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
    for (const auto& [table, id] : zeroed)
        EXPECT_EQ(dst.scalar(fmt::format("SELECT COUNT(*) FROM `{}` WHERE id = 0", table)), "1")
            << table;

    MigrationRun fixture = runMigration(fixtureSrc, fixtureDst, {"-clean"});
    ASSERT_EQ(fixture.result.exitCode, 0) << fixture.result.out << fixture.result.err;
    renameToZero(fixtureDst);
    for (const std::string& t : allTables())
        EXPECT_EQ(targetRows(dst, t, run), targetRows(fixtureDst, t, fixture)) << "table: " << t;
}

}  // namespace
}  // namespace mig::test
