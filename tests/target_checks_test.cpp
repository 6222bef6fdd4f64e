// What stops a run before step 5, on every run and without -verify: ids the target already
// holds, a paying user who already owns a group, foreign keys the run would break,
// non-transactional tables. Each case ends with one fatal line that lists the findings and a
// target exactly as it was; a dry run says the same after its statistics.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_console.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

constexpr std::string_view kStop = "写入前检查未通过，未清空、未写入任何数据: ";

struct Case {
    const char* name;
    std::vector<std::string> targetSetup;
    std::vector<std::string> flags;
    std::string findings;  // after "目标库有 N 处问题: "
    int count = 1;
    bool beforeReading = false;  // found before step 3, from the tables' shape alone
};

TEST(ChecksBeforeWriting, EachStopsTheRunWithTheTargetUntouched) {
    const Case cases[] = {
        {"ids of the copy that the target holds, without -clean",
         {"INSERT INTO `user` (id, remark) VALUES (2, 'here')",
          "INSERT INTO `order` (id, user_id) VALUES (103, 50), (104, 50)"},
         {},
         "user: 目标库已有 1 个本次要复制的 id（最小为 2），不带 -clean 的复制会因主键重复而失败; "
         "order: 目标库已有 1 个本次要复制的 id（最小为 103），不带 -clean "
         "的复制会因主键重复而失败",
         2},
        {"a paying user who already holds a membership, without -clean",
         {"INSERT INTO user_family_member (id, family_id, user_id, role, status, join_source) "
          "VALUES (6, 5, 5, 2, 1, 'invited')"},
         {},
         "user_family_member: 目标库已有 1 个付费用户的家庭成员记录（user_id 最小为 5，唯一索引 "
         "idx_user_family_member_user_id），第 8 步会因唯一键重复而失败"},
        // User 3 pays but his row is soft-deleted: he gets a group, but no user row.
        {"a group's owner that is neither copied nor in the target",
         {"ALTER TABLE user_family ADD CONSTRAINT `fk_owner` FOREIGN KEY (owner_user_id) "
          "REFERENCES `user` (id)"},
         {"-clean"},
         "外键 fk_owner（user_family(owner_user_id) → user(id)）: 第 8 步要写入的 user_family "
         "行（owner_user_id = 3）引用的 user.id = 3 在目标库中不存在，共 1 行"},
        {"a kept row that references a plan step 6 deletes",
         {"UPDATE user_subscribe SET subscribe_id = 39 WHERE id = 90",
          "ALTER TABLE user_subscribe ADD CONSTRAINT `fk_plan` FOREIGN KEY (subscribe_id) "
          "REFERENCES subscribe (id)"},
         {},
         "外键 fk_plan（user_subscribe(subscribe_id) → subscribe(id)）: 目标库保留的 "
         "user_subscribe 行（id = 90）引用的 subscribe.id = 39 会在第 6 步被删除，共 1 行"},
        {"a table that cannot roll back",
         {"ALTER TABLE system_logs ENGINE = MyISAM"},
         {"-clean"},
         "system_logs: 目标表的存储引擎 MyISAM 不支持事务，失败的步骤无法整体回滚",
         1,
         true},
    };
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        for (const std::string& sql : c.targetSetup) dst.exec(sql);
        const std::string before = dumpTables(dst, allTables());
        const std::string findings = fmt::format("目标库有 {} 处问题: {}", c.count, c.findings);

        MigrationRun run = runMigration(src, dst, c.flags);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
        EXPECT_TRUE(isFatalLine(run.result.err, std::string(kStop) + findings)) << run.result.err;
        EXPECT_EQ(withoutLogEntries(run.result.out),
                  c.beforeReading ? e2eConnected : e2eConnected + e2eAnalysed);
        EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before);

        // The dry run of the same command says whether it would go through.
        std::vector<std::string> dry = c.flags;
        dry.push_back("-dry-run");
        MigrationRun dryRun = runMigration(src, dst, dry);
        EXPECT_EQ(dryRun.result.exitCode, 1);
        EXPECT_TRUE(isFatalLine(dryRun.result.err, "写入前检查未通过: " + findings))
            << dryRun.result.err;
        EXPECT_EQ(withoutLogEntries(dryRun.result.out), e2eConnected + e2eAnalysed + e2eDryRun);
    }
}

// A user who may empty the tables but not write all of them would leave the target emptied
// for nothing: what each table needs is read from the grants (column grants count) before
// anything is read.
TEST(ChecksBeforeWriting, GrantsThatTheRunNeedsAreThereBeforeStepFive) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    DatabaseUser user(dst.name(), "Pw-grants-4b7e");
    RawConnection admin;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string who = fmt::format("'{}'@'{}'", user.name(), host);
        admin.exec(fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM {}", dst.name(), who));
        admin.exec(fmt::format("GRANT LOCK TABLES ON `{}`.* TO {}", dst.name(), who));
        for (const std::string& t : allTables()) {
            const char* privileges = t == "order" || t == "user_device"
                                         ? "SELECT, UPDATE, DELETE, DROP"
                                     : t == "payment"     ? "SELECT, INSERT"
                                     : t == "user_family" ? "SELECT, INSERT, UPDATE, DELETE"
                                                          : "ALL PRIVILEGES";
            admin.exec(fmt::format("GRANT {} ON `{}`.`{}` TO {}", privileges, dst.name(), t, who));
        }
        // On some columns: enough for the check, the server judges the rest.
        admin.exec(
            fmt::format("GRANT INSERT (id, user_id) ON `{}`.`user_device` TO {}", dst.name(), who));
    }
    const std::string before = dumpTables(dst, allTables());

    MigrationRun run = runMigration(src.dsn(), user.dsn(), {"-clean"});
    EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
    EXPECT_TRUE(isFatalLine(run.result.err,
                            std::string(kStop) +
                                "目标库有 3 处问题: order: 目标库用户没有 INSERT 权限（第 6 到 9 "
                                "步写入需要）; payment: 目标库用户没有 DELETE 权限（第 6 "
                                "步替换需要）; user_family: 目标库用户没有 DROP 权限（-clean "
                                "清空需要）"))
        << run.result.err;
    EXPECT_EQ(withoutLogEntries(run.result.out), e2eConnected);
    EXPECT_EQ(dumpTables(dst, allTables()), before);
}

// Keys the run does keep: a foreign key between copied rows is not checked by the server in
// step 7 (the copies reference each other by source id, and user 3's devices are copied
// without his soft-deleted row), and a group's owner who stays in the target satisfies his.
TEST(ChecksBeforeWriting, KeysThatTheRunKeepsDoNotStopIt) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    struct Keep {
        const char* name;
        std::vector<std::string> targetSetup;
        std::vector<std::string> flags;
    };
    const Keep cases[] = {
        {"devices of a user who is not copied",
         {"ALTER TABLE user_device ADD CONSTRAINT `fk_device_user` FOREIGN KEY (user_id) "
          "REFERENCES `user` (id)"},
         {"-clean"}},
        {"an owner whom the target keeps",
         {"INSERT INTO `user` (id, remark) VALUES (3, 'kept')",
          "ALTER TABLE user_family ADD CONSTRAINT `fk_owner` FOREIGN KEY (owner_user_id) "
          "REFERENCES `user` (id)"},
         {}},
    };
    for (const Keep& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        for (const std::string& sql : c.targetSetup) dst.exec(sql);
        MigrationRun run = runMigration(src, dst, c.flags);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.err, "");
    }
}

}  // namespace
}  // namespace mig::test
