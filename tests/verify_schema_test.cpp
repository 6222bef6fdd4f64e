// -verify before writing, through the built binary against the real server: what it prints,
// how the run ends, and that a target it refuses is left as it was.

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

// Steps 3 and 4 for the fixture's source, then the dry-run lines over a target without rows.
const std::string kAnalysedDryRun = e2eAnalysed + e2eDryRunEmptyTarget;

// A user.created_at without fractions and a user.password of 100 characters.
const char* kNarrowerTarget =
    "ALTER TABLE `user` MODIFY `created_at` DATETIME NULL DEFAULT NULL, "
    "MODIFY `password` VARCHAR(100) NULL DEFAULT NULL";
// Two narrowed columns give four findings, because created_at is checked once for each place its
// value can come from: the source's own column, the device's created time and the tool's clock.
// The count in the heading has to match the lines below it and the number in the fatal message.
const std::string kNarrowerFindings =
    "[校验] 核对目标库... 4 处问题\n"
    "  user.password: 目标列 varchar(100) 存不下源列 varchar(255) 的长度\n"
    "  user.created_at: 目标列 datetime 存不下源列 datetime(3) 的小数秒\n"
    // A split's new user takes its device's created time.
    "  user.created_at: 目标列 datetime 存不下源列 user_device.created_at datetime(3) 的小数秒\n"
    "  user.created_at: 目标列 datetime 存不下工具写入时间的毫秒\n";

TEST(VerifyBeforeWriting, ANarrowerTargetStopsTheRunBeforeAnythingIsEmptiedOrWritten) {
    TempDatabase src, dst;
    loadE2eSource(src);
    // The target needs rows of its own here, otherwise emptying it would leave the checksums as
    // they were.
    loadE2eTarget(dst);
    dst.exec(kNarrowerTarget);
    // Taken after the ALTER, which itself changes the stored times, so that a difference can only
    // come from the run.
    const std::string before = checksums(dst);

    MigrationRun run = runMigration(src, dst, {"-clean", "-verify"});
    // The output is compared whole, so any later step that printed something would fail here.
    EXPECT_EQ(withoutSlowEntries(run.result.out), e2eConnected + kNarrowerFindings);
    EXPECT_TRUE(isFatalLine(run.result.err,
                            "校验未通过: 目标库有 4 处问题（见上），未清空、未写入任何数据"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(checksums(dst), before);
}

TEST(VerifyBeforeWriting, ADryRunShowsItsStatisticsThenEndsWithTheFindings) {
    TempDatabase src, dst;
    loadE2eSource(src);
    // The target is left without rows, as the dry-run lines in kAnalysedDryRun expect.
    dst.exec(kNarrowerTarget);

    MigrationRun run = runMigration(src, dst, {"-dry-run", "-verify"});
    // A dry run writes nothing, so findings do not stop it: the analysis still follows them, and
    // the failure is reported at the end.
    EXPECT_EQ(withoutSlowEntries(run.result.out),
              e2eConnected + kNarrowerFindings + kAnalysedDryRun);
    EXPECT_TRUE(isFatalLine(run.result.err, "校验未通过: 目标库有 4 处问题（见上）"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);
}

TEST(VerifyBeforeWriting, ATargetLikeTheSourcePassesAndTheRunReadsAsWithout) {
    TempDatabase src, dst;
    loadE2eSource(src);
    MigrationRun plain = runMigration(src, dst, {"-dry-run"});
    // The second run can use the same databases because the first was a dry run and left the
    // target empty.
    MigrationRun verified = runMigration(src, dst, {"-dry-run", "-verify"});
    EXPECT_EQ(withoutSlowEntries(plain.result.out), e2eConnected + kAnalysedDryRun);
    EXPECT_EQ(withoutSlowEntries(verified.result.out),
              e2eConnected + e2eTargetChecked + kAnalysedDryRun);
    EXPECT_EQ(verified.result.err, "");
    EXPECT_EQ(verified.result.exitCode, 0);
}

TEST(VerifyBeforeWriting, MissingColumnsNullsKeysAndTheToolsOwnValues) {
    TempDatabase src, dst;
    loadE2eSource(src);
    dst.exec("ALTER TABLE `user_device` DROP COLUMN `short_code`");
    // MODIFY replaces the whole definition of a column, so leaving out AUTO_INCREMENT removes it.
    dst.exec("ALTER TABLE `user_family` MODIFY `id` BIGINT NOT NULL");
    dst.exec(
        "ALTER TABLE `user_family_member` MODIFY `join_source` VARCHAR(10), "
        "MODIFY `left_at` DATETIME(3) NOT NULL, ADD COLUMN `note` TEXT NOT NULL");
    // Only amount leads to a finding: a smallint ends at 32767, far below the source's int. is_new
    // may be NOT NULL because the tool writes no NULL there, so its absence from the list below is
    // part of the test.
    dst.exec(
        "ALTER TABLE `order` MODIFY `is_new` TINYINT(1) NOT NULL, "
        "MODIFY `amount` SMALLINT NULL");

    MigrationRun run = runMigration(src, dst, {"-dry-run", "-verify"});
    EXPECT_EQ(
        withoutSlowEntries(run.result.out),
        e2eConnected +
            "[校验] 核对目标库... 6 处问题\n"
            "  user_device.short_code: 目标库没有这一列\n"
            "  order.amount: 目标列 smallint(6) 存不下源列 int(11) 的取值范围\n"
            "  user_family.id: 目标列不是 AUTO_INCREMENT，工具插入的新行要由目标库分配 id\n"
            "  user_family_member.join_source: 目标列 varchar(10) 存不下工具写入的 15 个字符\n"
            "  user_family_member.left_at: 目标列不允许 NULL，工具会写入 NULL\n"
            "  user_family_member.note: 目标列 NOT NULL "
            "且没有默认值，工具不写这一列，插入会失败\n" +
            kAnalysedDryRun);
    EXPECT_EQ(run.result.exitCode, 1);
}

TEST(VerifyBeforeWriting, ConnectionCharsetsZonesAndTriggers) {
    TempDatabase src, dst;
    loadE2eSource(src);
    // A trigger is reported as a warning and is not counted, hence three lines under a heading of
    // 2.
    dst.exec(
        "CREATE TRIGGER `remark_upper` BEFORE INSERT ON `user` FOR EACH ROW "
        "SET NEW.remark = UPPER(NEW.remark)");
    // The two connections need different parameters, so the binary is called directly. TZ is fixed
    // because loc=Local means the zone of the process: on a machine running in UTC both sides
    // would be the same and the second finding would be gone.
    RunResult r =
        runBinary({"-src", src.dsn("charset=latin1&parseTime=True&loc=Local"), "-dst",
                   dst.dsn("charset=utf8mb4&parseTime=True&loc=UTC"), "-dry-run", "-verify"},
                  {{"TZ", std::string(e2eZone)}});
    const std::string out = withoutLogEntries(r.out);
    EXPECT_EQ(
        out.substr(0, out.find("[3/9]")),
        e2eConnected +
            "[校验] 核对目标库... 2 处问题\n"
            "  源库连接字符集 latin1 存不下 apple_iap_transactions.jws_hash 等 46 列"
            "（utf8mb4）的全部字符，存不下的字符会变成 ?\n"
            "  源库 loc=Local 与目标库 loc=UTC 不同，所有时间会平移两地的时差\n"
            "  警告: 目标表 user 有触发器 remark_upper（BEFORE INSERT），写入的值可能被它改变\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(VerifyBeforeWriting, WithOnlyTheRightsTheRunNeedsTheReplicaCheckIsOneWarningLine) {
    TempDatabase src, dst;
    loadE2eSource(src);
    DatabaseUser user(dst.name(), "Pw-3c7a-verify");
    RawConnection admin;
    // The server treats the same name at two hosts as two accounts, so both get the same rights
    // whichever way the connection is matched. GRANT only adds rights, so the earlier ones have to
    // be revoked first.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string who = fmt::format("'{}'@'{}'", user.name(), host);
        admin.exec(fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM {}", dst.name(), who));
        admin.exec(
            fmt::format("GRANT SELECT, INSERT, UPDATE, DELETE ON `{}`.* TO {}", dst.name(), who));
    }
    MigrationRun run = runMigration(src.dsn(), user.dsn(), {"-dry-run", "-verify"});
    // No failed statement: the check line stays whole, and the refusal is the warning alone
    // (the server's text names the rights, in words that differ between versions).
    EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
    std::string out = withoutSlowEntries(run.result.out);
    const std::string warning =
        "  警告: 无法确认目标库是否为从库（SHOW ALL SLAVES STATUS: Error 1227 (42000): Access "
        "denied; you need (at least one of) the SUPER, ";
    const size_t at = out.find(warning);
    // Both searches must succeed before the erase, since erasing from npos would throw instead of
    // showing the output.
    ASSERT_NE(at, std::string::npos) << out;
    const size_t end = out.find("privilege(s) for this operation）\n", at);
    ASSERT_NE(end, std::string::npos) << out;
    // Removes the warning up to and including its line break. What remains must equal the output
    // of a run without it.
    out.erase(at, out.find('\n', end) + 1 - at);
    EXPECT_EQ(out, e2eConnected + e2eTargetChecked + kAnalysedDryRun);
    EXPECT_EQ(run.result.err, "");
    // A warning alone does not fail the check.
    EXPECT_EQ(run.result.exitCode, 0);
}

}  // namespace
}  // namespace mig::test
