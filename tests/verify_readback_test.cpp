// -verify after writing, through the built binary against the real server: every row the run
// wrote is read back by id and compared field by field with what was sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_console.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// The console of a -clean -verify run of the fixture from step 5 on, with `readBack` as the
// read-back's line (or lines).
std::string writtenAndReadBack(const std::string& readBack) {
    return e2eCleaned + e2eWritten + readBack + e2eSummary;
}

// The same after mismatches: the summary's heading says that the rows were written but the
// check failed.
std::string writtenAndReadBackFailed(const std::string& readBack) {
    std::string summary = e2eSummary;
    const std::string heading = "=== 迁移完成 ===";
    summary.replace(summary.find(heading), heading.size(), "=== 迁移完成，但回读核对未通过 ===");
    return e2eCleaned + e2eWritten + readBack + summary;
}

// The output from step 5 on.
std::string fromStepFive(const std::string& out) {
    const std::string clean = withoutSlowEntries(out);
    return clean.substr(std::min(clean.find("[5/9]"), clean.size()));
}

TEST(VerifyAfterWriting, ACleanRunPrintsTheRowsAndFieldsItChecked) {
    TempDatabase src, dst;
    loadE2eSource(src);
    loadE2eTarget(dst);
    MigrationRun run = runMigration(src, dst, {"-clean", "-verify"});
    EXPECT_EQ(fromStepFive(run.result.out), writtenAndReadBack(e2eReadBackAgrees));
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
}

TEST(VerifyAfterWriting, TheTargetsOwnRowsBetweenTheWrittenOnesArePassedOver) {
    // Without -clean the target keeps rows of its own, some with ids inside the ranges read.
    TempDatabase src, dst;
    loadE2eSource(src);
    loadE2eTarget(dst);
    dst.exec("INSERT INTO `user_device` (id, user_id, short_code) VALUES (10000, 900, 'own')");
    MigrationRun run = runMigration(src, dst, {"-verify"});
    const std::string out = fromStepFive(run.result.out);
    EXPECT_NE(out.find(e2eReadBackAgrees), std::string::npos) << out;
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
}

TEST(VerifyAfterWriting, ARowThatDoesNotReadBackIsAMismatch) {
    // A trigger marks the copied login methods deleted: the tool no longer sees them.
    TempDatabase src, dst;
    loadE2eSource(src);
    dst.exec(
        "CREATE TRIGGER `gone` BEFORE INSERT ON `user_auth_methods` FOR EACH ROW "
        "SET NEW.deleted_at = IF(NEW.id = 22, NOW(), NEW.deleted_at)");
    MigrationRun run = runMigration(src, dst, {"-clean", "-verify"});
    EXPECT_NE(fromStepFive(run.result.out)
                  .find("[校验] 回读核对... 1 处不一致\n"
                        "  user_auth_methods id=22 id: 写入 22，读回 没有这一行\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(run.result.exitCode, 1);
}

TEST(VerifyAfterWriting, ATriggerThatChangesColumnsEndsTheRunWithTheMismatchesAndKeepsTheRows) {
    TempDatabase src, dst;
    loadE2eSource(src);
    dst.exec(
        "CREATE TRIGGER `balance_up` BEFORE INSERT ON `user` FOR EACH ROW "
        "SET NEW.balance = NEW.balance + 1, NEW.password = CONCAT(NEW.password, 'x')");
    dst.exec(
        "CREATE TRIGGER `short_code` BEFORE INSERT ON `user_device` FOR EACH ROW "
        "SET NEW.short_code = 'zz'");
    MigrationRun run = runMigration(src, dst, {"-clean", "-verify"});
    EXPECT_EQ(fromStepFive(run.result.out),
              writtenAndReadBackFailed(
                  // The copied users 1, 2, 5 and the split users 6 to 9; a secret column is
                  // compared but never shown. The first 20 of 22, then the rest counted.
                  "[校验] 回读核对... 22 处不一致\n"
                  "  user id=1 password: 写入 ***，读回 ***\n"
                  "  user id=1 balance: 写入 1500，读回 1501\n"
                  "  user id=2 password: 写入 ***，读回 ***\n"
                  "  user id=2 balance: 写入 0，读回 1\n"
                  "  user id=5 password: 写入 ***，读回 ***\n"
                  "  user id=5 balance: 写入 70，读回 71\n"
                  "  user id=6 password: 写入 ***，读回 ***\n"
                  "  user id=6 balance: 写入 0，读回 1\n"
                  "  user id=7 password: 写入 ***，读回 ***\n"
                  "  user id=7 balance: 写入 0，读回 1\n"
                  "  user id=8 password: 写入 ***，读回 ***\n"
                  "  user id=8 balance: 写入 0，读回 1\n"
                  "  user id=9 password: 写入 ***，读回 ***\n"
                  "  user id=9 balance: 写入 0，读回 1\n"
                  "  user_device id=3 short_code: 写入 \"S3\"，读回 \"zz\"\n"
                  "  user_device id=4 short_code: 写入 \"S4\"，读回 \"zz\"\n"
                  "  user_device id=7 short_code: 写入 \"S7\"，读回 \"zz\"\n"
                  "  user_device id=8 short_code: 写入 \"S8\"，读回 \"zz\"\n"
                  "  user_device id=9 short_code: 写入 \"S9\"，读回 \"zz\"\n"
                  "  user_device id=11 short_code: 写入 \"S11\"，读回 \"zz\"\n"
                  "  另有 2 处未列出\n"));
    EXPECT_TRUE(isFatalLine(run.result.err,
                            "回读核对未通过: 目标库有 22 处与写入的不一致（见上），"
                            "写入的数据已保留"))
        << run.result.err;
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM `user`"), "7") << "the rows stay";
}

}  // namespace
}  // namespace mig::test
