// What stops a run before step 5, on every run and without -verify: ids the target already
// holds, a paying user who already owns a group, foreign keys the run would break,
// non-transactional tables. Each case ends with one fatal line that lists the findings and a
// target exactly as it was; a dry run says the same after its statistics.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
constexpr std::string_view kDryStop = "写入前检查未通过: ";

struct Case {
    const char* name;
    std::vector<std::string> targetSetup;
    std::vector<std::string> flags;
    std::vector<std::string> findings;  // the lines before the fatal line
    bool beforeReading = false;         // found before step 3, from the tables' shape alone
    std::string dryRunLines = {};       // the dry run's last lines, where not the fixture's
};

bool withClean(const std::vector<std::string>& flags) {
    return std::find(flags.begin(), flags.end(), "-clean") != flags.end();
}

TEST(ChecksBeforeWriting, EachStopsTheRunWithTheTargetUntouched) {
    const Case cases[] = {
        {"ids of the copy that the target holds, without -clean",
         {"INSERT INTO `user` (id, remark) VALUES (2, 'here')",
          "INSERT INTO `order` (id, user_id) VALUES (103, 50), (104, 50)"},
         {},
         {"  目标库已有 2 个本次要复制的 id，第 7 步会因主键重复而失败: user 1 个（最小为 2）, "
          "order 1 个（最小为 103）"}},
        {"a paying user who already holds a membership, without -clean",
         {"INSERT INTO user_family_member (id, family_id, user_id, role, status, join_source) "
          "VALUES (6, 5, 5, 2, 1, 'invited')"},
         {},
         {"  目标库已有付费用户的家庭组记录，第 8 步会因唯一键重复而失败: user_family_member 1 "
          "个（user_id 最小为 5，唯一索引 idx_user_family_member_user_id）"}},
        // User 3 pays but his row is soft-deleted: he gets a group, but no user row.
        {"a group's owner that is neither copied nor in the target",
         {"ALTER TABLE user_family ADD CONSTRAINT `fk_owner` FOREIGN KEY (owner_user_id) "
          "REFERENCES `user` (id)"},
         {"-clean"},
         {"  外键 fk_owner（user_family(owner_user_id) → user(id)）: 第 8 步要写入的 user_family "
          "行（owner_user_id = 3）引用的 user.id = 3 在目标库中不存在，共 1 行"}},
        {"a kept row that references a plan step 6 deletes",
         {"UPDATE user_subscribe SET subscribe_id = 39 WHERE id = 90",
          "ALTER TABLE user_subscribe ADD CONSTRAINT `fk_plan` FOREIGN KEY (subscribe_id) "
          "REFERENCES subscribe (id)"},
         {},
         {"  外键 fk_plan（user_subscribe(subscribe_id) → subscribe(id)）: 目标库保留的 "
          "user_subscribe 行（id = 90）引用的 subscribe.id = 39 会在第 6 步被删除，共 1 行"}},
        {"a table that cannot roll back",
         {"ALTER TABLE system_logs ENGINE = MyISAM"},
         {"-clean"},
         {"  system_logs: 目标表的存储引擎 MyISAM 不支持事务，失败的步骤无法整体回滚"},
         true},
        // What repeats per table is one line: the tables of one engine, the columns of one
        // finding.
        {"tables and columns that share a finding",
         {"ALTER TABLE system_logs ENGINE = MyISAM", "ALTER TABLE `order` ENGINE = MyISAM",
          "ALTER TABLE payment ENGINE = Aria",
          "ALTER TABLE user_device DROP COLUMN short_code, DROP COLUMN online"},
         {"-clean"},
         {"  user_device.short_code, user_device.online: 目标库没有这些列",
          "  order, system_logs: 目标表的存储引擎 MyISAM 不支持事务，失败的步骤无法整体回滚",
          "  payment: 目标表的存储引擎 Aria 不支持事务，失败的步骤无法整体回滚"},
         true},
        // The dry run's count of what the real run deletes leaves the missing table out.
        {"a table the target lacks",
         {"DROP TABLE apple_iap_transactions", "DROP TABLE payment"},
         {"-clean"},
         {"  apple_iap_transactions, payment: 目标库没有这些表"},
         true,
         e2eDryRunLine +
             "[DRY-RUN] 实际运行将删除或替换目标库的行: 第 5 步清空 user 2 行, user_auth_methods 1 "
             "行, user_device 1 行, order 1 行, user_subscribe 1 行, system_logs 1 行, "
             "user_family 1 行, user_family_member 1 行; 第 6 步替换 subscribe 2 行, system 2 "
             "行\n"},
    };
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        for (const std::string& sql : c.targetSetup) dst.exec(sql);
        std::vector<std::string> tables;  // those the setup left
        for (const std::string& t : allTables())
            if (dst.scalar(fmt::format("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}'",
                                       t)) == "1")
                tables.push_back(t);
        const std::string before = dumpTables(dst, tables);
        const std::string count = fmt::format("目标库有 {} 处问题（见上）", c.findings.size());

        MigrationRun run = runMigration(src, dst, c.flags);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
        EXPECT_TRUE(isFatalLineAfter(run.result.err, c.findings, std::string(kStop) + count))
            << run.result.err;
        EXPECT_EQ(withoutLogEntries(run.result.out),
                  c.beforeReading ? e2eConnected : e2eConnected + e2eAnalysed);
        EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
        EXPECT_EQ(dumpTables(dst, tables), before);

        // The dry run of the same command says whether it would go through.
        std::vector<std::string> dry = c.flags;
        dry.push_back("-dry-run");
        MigrationRun dryRun = runMigration(src, dst, dry);
        EXPECT_EQ(dryRun.result.exitCode, 1);
        EXPECT_TRUE(isFatalLineAfter(dryRun.result.err, c.findings, std::string(kDryStop) + count))
            << dryRun.result.err;
        const std::string dryRunLines = !c.dryRunLines.empty() ? c.dryRunLines
                                        : withClean(c.flags)   ? e2eDryRunClean
                                                               : e2eDryRun;
        EXPECT_EQ(withoutLogEntries(dryRun.result.out), e2eConnected + e2eAnalysed + dryRunLines);
        EXPECT_EQ(countErrorEntries(dryRun.result.out), 0) << dryRun.result.out;
    }
}

// A second run into a target that the first one migrated: the stop says first that the
// target seems to hold this migration already (of the four paying users, 1, 2 and 5 are
// copied; 3's row is soft-deleted), then one line per kind of rows held, and never points to
// -clean, which on a live target would delete everything written since.
TEST(ChecksBeforeWriting, ASecondRunIntoAMigratedTargetSaysSoAndNamesEachKindOnce) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    MigrationRun first = runMigration(src, dst, {});
    ASSERT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
    const std::string before = dumpTables(dst, allTables());
    const std::vector<std::string> findings = {
        "  目标库已有 26 个本次要复制的 id，第 7 步会因主键重复而失败: user 3 个（最小为 1）, "
        "user_auth_methods 5 个（最小为 21）, user_device 8 个（最小为 3）, order 4 "
        "个（最小为 101）, user_subscribe 2 个（最小为 201）, apple_iap_transactions 1 "
        "个（最小为 301）, system_logs 3 个（最小为 401）",
        "  目标库已有付费用户的家庭组记录，第 8 步会因唯一键重复而失败: user_family 4 "
        "个（owner_user_id 最小为 1，唯一索引 idx_user_family_owner_user_id）, "
        "user_family_member 4 个（user_id 最小为 1，唯一索引 idx_user_family_member_user_id）"};
    const std::string stop =
        "目标库似乎已经完成过这次迁移（4 个付费用户中有 3 个已在 user 表中），共 2 "
        "处问题（见上）；请先核对目标库，见 README 的“If a run fails or is interrupted”";
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "run");
        MigrationRun again = runMigration(
            src, dst, dryRun ? std::vector<std::string>{"-dry-run"} : std::vector<std::string>{});
        EXPECT_EQ(again.result.exitCode, 1);
        EXPECT_TRUE(isFatalLineAfter(again.result.err, findings,
                                     std::string(dryRun ? kDryStop : kStop) + stop))
            << again.result.err;
        EXPECT_EQ(again.result.err.find("-clean"), std::string::npos) << again.result.err;
        EXPECT_EQ(countErrorEntries(again.result.out), 0) << again.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before);
    }
}

// Fewer than half of the paying users in the target is no sign of this migration: the stop
// then only counts its findings.
TEST(ChecksBeforeWriting, AFewPayingUsersInTheTargetAreNoSignOfAnEarlierMigration) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    struct Held {
        const char* users;
        std::string stop;
    };
    const Held cases[] = {
        {"(1)", "目标库有 1 处问题（见上）"},
        {"(1), (3)",
         "目标库似乎已经完成过这次迁移（4 个付费用户中有 2 个已在 user 表中），共 1 "
         "处问题（见上）；请先核对目标库，见 README 的“If a run fails or is interrupted”"},
    };
    for (const Held& c : cases) {
        SCOPED_TRACE(c.users);
        dst.exec("DELETE FROM `user` WHERE id < 50");
        dst.exec(fmt::format("INSERT INTO `user` (id) VALUES {}", c.users));
        MigrationRun run = runMigration(src, dst, {});
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_TRUE(isFatalLineAfter(
            run.result.err,
            {"  目标库已有 1 个本次要复制的 id，第 7 步会因主键重复而失败: user 1 个（最小为 1）"},
            std::string(kStop) + c.stop))
            << run.result.err;
    }
}

// A user who may empty the tables but not write all of them would leave the target emptied
// for nothing: what each table needs is read from the grants (column grants count) before
// anything is read. Each missing privilege is one line, naming its tables and the GRANT that
// gives it; once the statements it names are run, the checks of the same run pass.
TEST(ChecksBeforeWriting, GrantsThatTheRunNeedsAreThereBeforeStepFive) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    struct Case {
        const char* name;
        // The grants on each table beside LOCK TABLES on the database: `privileges(table)`.
        const char* (*privileges)(const std::string& table);
        bool lockTables;
        // The lines before the fatal line; {db} and {user} stand for the database and account.
        std::vector<std::string> findings;
    };
    const Case cases[] = {
        {"a privilege missing on a few tables",
         [](const std::string& t) {
             return t == "order" || t == "user_device" ? "SELECT, UPDATE, DELETE, DROP"
                    : t == "payment"                   ? "SELECT, INSERT"
                    : t == "user_family"               ? "SELECT, INSERT, UPDATE, DELETE"
                                                       : "ALL PRIVILEGES";
         },
         true,
         {"  order: 目标库用户没有 INSERT 权限（第 6 到 9 步写入需要），授予: GRANT INSERT ON "
          "`{db}`.`order` TO {user}",
          "  payment: 目标库用户没有 DELETE 权限（第 6 步替换需要），授予: GRANT DELETE ON "
          "`{db}`.`payment` TO {user}",
          "  user_family: 目标库用户没有 DROP 权限（-clean 清空需要），授予: GRANT DROP ON "
          "`{db}`.`user_family` TO {user}"}},
        // LOCK TABLES is a privilege of the database: one line, one statement.
        {"LOCK TABLES missing",
         [](const std::string&) { return "ALL PRIVILEGES"; },
         false,
         {"  目标库用户没有 LOCK TABLES 权限（-clean 锁表需要），授予: GRANT LOCK TABLES ON "
          "`{db}`.* TO {user}"}},
        {"DROP missing on all nine",
         [](const std::string&) { return "SELECT, INSERT, UPDATE, DELETE"; },
         true,
         {"  user, user_auth_methods, user_device, order, user_subscribe, apple_iap_transactions, "
          "system_logs, user_family, user_family_member: 目标库用户没有 DROP 权限（-clean "
          "清空需要），授予: GRANT DROP ON `{db}`.`user` TO {user}; GRANT DROP ON "
          "`{db}`.`user_auth_methods` TO {user}; GRANT DROP ON `{db}`.`user_device` TO {user}; "
          "GRANT DROP ON `{db}`.`order` TO {user}; GRANT DROP ON `{db}`.`user_subscribe` TO "
          "{user}; GRANT DROP ON `{db}`.`apple_iap_transactions` TO {user}; GRANT DROP ON "
          "`{db}`.`system_logs` TO {user}; GRANT DROP ON `{db}`.`user_family` TO {user}; GRANT "
          "DROP ON `{db}`.`user_family_member` TO {user}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        DatabaseUser user(dst.name(), "Pw-grants-4b7e");
        RawConnection admin;
        for (const char* host : {"127.0.0.1", "localhost"}) {
            const std::string who = fmt::format("'{}'@'{}'", user.name(), host);
            admin.exec(fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM {}", dst.name(), who));
            if (c.lockTables)
                admin.exec(fmt::format("GRANT LOCK TABLES ON `{}`.* TO {}", dst.name(), who));
            for (const std::string& t : allTables())
                admin.exec(fmt::format("GRANT {} ON `{}`.`{}` TO {}", c.privileges(t), dst.name(),
                                       t, who));
            // On some columns: enough for the check, the server judges the rest.
            admin.exec(fmt::format("GRANT INSERT (id, user_id) ON `{}`.`user_device` TO {}",
                                   dst.name(), who));
        }
        // The account as the server names it: the host of this client, as for the admin's.
        const std::string account =
            fmt::format("'{}'@'{}'", user.name(),
                        admin.scalar("SELECT SUBSTRING_INDEX(USER(), '@', -1)").value_or(""));
        std::vector<std::string> findings;
        for (const std::string& f : c.findings)
            findings.push_back(fmt::format(fmt::runtime(f), fmt::arg("db", dst.name()),
                                           fmt::arg("user", account)));
        const std::string before = dumpTables(dst, allTables());

        MigrationRun run = runMigration(src.dsn(), user.dsn(), {"-clean"});
        EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
        EXPECT_TRUE(
            isFatalLineAfter(run.result.err, findings,
                             fmt::format("{}目标库有 {} 处问题（见上）", kStop, findings.size())))
            << run.result.err;
        EXPECT_EQ(withoutLogEntries(run.result.out), e2eConnected);
        EXPECT_EQ(dumpTables(dst, allTables()), before);

        // Running the statements that the lines name mends it.
        std::string err = run.result.err;
        for (size_t at; (at = err.find("授予: ")) != std::string::npos;) {
            err.erase(0, at + std::string_view("授予: ").size());
            const std::string statements = err.substr(0, err.find('\n'));
            for (size_t from = 0, end = 0; from < statements.size(); from = end + 2) {
                end = std::min(statements.find("; ", from), statements.size());
                admin.exec(statements.substr(from, end - from));
            }
        }
        MigrationRun mended = runMigration(src.dsn(), user.dsn(), {"-clean", "-dry-run"});
        EXPECT_EQ(mended.result.exitCode, 0) << mended.result.out << mended.result.err;
    }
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
