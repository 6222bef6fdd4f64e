// Bad input and mismatched databases, through the binary as an operator meets them: a target
// table without a column that a record names, source values that do not fit their fields,
// NULL wherever the schema allows it, a source without one of its tables, texts of several
// megabytes, and openings that fail (no such database, a wrong password, a server that hangs
// up during the handshake). A failure is one fatal line, exit status 1, and nothing
// half-written; what may migrate, migrates whole.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// A target table that lacks a column that a record names is found before anything is read or
// written, whichever of the twelve tables it is.
TEST(BadInput, TargetTableWithoutAColumnThatARecordNames) {
    struct Case {
        const char* table;
        const char* column;
    };
    const Case cases[] = {
        {"user", "remark"},
        {"user_auth_methods", "verified"},
        {"user_device", "short_code"},
        {"order", "is_new"},
        {"user_subscribe", "note"},
        {"apple_iap_transactions", "jws_hash"},
        {"system_logs", "date"},
        {"user_family", "max_members"},
        {"user_family_member", "join_source"},
    };
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}.{}", c.table, c.column));
        TempDatabase dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        dst.exec(fmt::format("ALTER TABLE `{}` DROP COLUMN `{}`", c.table, c.column));
        const std::string before = dumpTables(dst, allTables());

        MigrationRun run = runMigration(src, dst, {"-clean"});
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_TRUE(isFatalLineAfter(
            run.result.err, {fmt::format("  {}.{}: 目标库没有这一列", c.table, c.column)},
            "写入前检查未通过，未清空、未写入任何数据: 目标库有 1 处问题（见上）"))
            << run.result.err;
        EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before);
    }
}

// Values that the source's column holds but the record's field cannot take end step 4 with
// the table, the column and the value named; the target is never touched.
TEST(BadInput, SourceValuesThatDoNotFitTheirFieldsEndStepFour) {
    struct Case {
        const char* what;
        std::vector<const char*> setup;
        const char* fatal;
    };
    const Case cases[] = {
        {"text in a number column",
         {"ALTER TABLE `user` MODIFY balance VARCHAR(20)",
          "UPDATE `user` SET balance = '12abc' WHERE id = 1"},
         "cannot read `user`.`balance` value \"12abc\": a text where a number is expected"},
        {"2 in a flag",
         {"UPDATE `user_device` SET online = 2 WHERE id = 7"},
         "cannot read `user_device`.`online` value 2: a flag must be 0 or 1"},
        {"a negative number in an unsigned field",
         {"UPDATE `order` SET type = -1 WHERE id = 101"},
         "cannot read `order`.`type` value -1: out of range 0 to 255"},
        {"a number beyond the signed 64-bit range",
         {"ALTER TABLE `user_subscribe` MODIFY traffic BIGINT UNSIGNED",
          "UPDATE `user_subscribe` SET traffic = 18446744073709551615 WHERE id = 201"},
         "cannot read `user_subscribe`.`traffic` value 18446744073709551615: out of range "
         "-9223372036854775808 to 9223372036854775807"},
        {"text in a date-time column",
         {"ALTER TABLE `apple_iap_transactions` MODIFY purchase_at VARCHAR(30)",
          "UPDATE `apple_iap_transactions` SET purchase_at = 'yesterday' WHERE id = 301"},
         "cannot read `apple_iap_transactions`.`purchase_at` value \"yesterday\": a date-time "
         "that arrived as text (the DSN needs parseTime=True)"},
        {"text in a number column of a catalogue table, read as plain text",
         {"ALTER TABLE `subscribe` MODIFY unit_price VARCHAR(20)",
          "UPDATE `subscribe` SET unit_price = 'cheap' WHERE id = 31"},
         "cannot read `subscribe`.`unit_price` value \"cheap\": a text where a number is "
         "expected"},
        {"2 in a flag of a catalogue table, read as plain text",
         {"UPDATE `payment` SET enable = 2 WHERE id = 11"},
         "cannot read `payment`.`enable` value 2: a flag must be 0 or 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase src, dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        for (const char* sql : c.setup) src.exec(sql);
        const std::string before = dumpTables(dst, allTables());

        MigrationRun run = runMigration(src, dst, {"-clean"});
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_TRUE(isFatalLine(run.result.err, std::string("读取源库数据失败: ") + c.fatal))
            << run.result.err;
        EXPECT_TRUE(withoutLogEntries(run.result.out).ends_with("[4/9] 读取源库数据... "))
            << run.result.out;
        EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before) << "the target was written";
    }
}

// Every column that may hold NULL holds it, but for what makes user 1 a paying user who owns
// two devices and a login method of kind "device". Optional fields stay NULL, every other
// field arrives as its zero, and zero automatic times as the run's own time; the run
// completes, and the second device becomes a user of its own.
TEST(BadInput, NullInEveryNullablePlaceMigrates) {
    TempDatabase src, dst;
    src.execScript(R"sql(
INSERT INTO `user` (id) VALUES (1);
INSERT INTO `order` (id, user_id, status) VALUES (10, 1, 3);
INSERT INTO `user_auth_methods` (id, user_id) VALUES (20, 1);
INSERT INTO `user_auth_methods` (id, user_id, auth_type) VALUES (21, 1, 'device');
INSERT INTO `user_device` (id, user_id) VALUES (30, 1), (31, 1);
INSERT INTO `user_subscribe` (id, user_id) VALUES (40, 1);
INSERT INTO `apple_iap_transactions` (id, user_id) VALUES (50, 1);
INSERT INTO `system_logs` (id, object_id) VALUES (60, 1);
INSERT INTO `subscribe` (id) VALUES (70);
INSERT INTO `payment` (id) VALUES (80);
INSERT INTO `system` (id) VALUES (90);
)sql");

    MigrationRun run = runMigration(src, dst, {});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
    EXPECT_NE(run.result.out.find("  用户:     1 (原始) + 1 (拆分) = 2\n"), std::string::npos)
        << run.result.out;

    // The tables that step 9 does not touch hold the copy as the field kinds make it.
    for (const char* t : {"order", "user_subscribe", "apple_iap_transactions", "system_logs",
                          "subscribe", "payment", "system"})
        EXPECT_TRUE(sameRows(targetRows(dst, t, run), copiedRows(src, t, ""))) << t;

    // The empty identifier of login method 21 is the empty identifier of device 31, the
    // split device, so both move to the split user 2. A device without a created time gives
    // that user the run's time (an automatic time), and the membership the zero date-time.
    const std::string userHeader =
        "id|password|algo|salt|avatar|balance|refer_code|referer_id|commission|"
        "referral_percentage|only_first_purchase|gift_amount|enable|is_admin|"
        "enable_balance_notify|enable_login_notify|enable_subscribe_notify|enable_trade_notify|"
        "last_login_time|member_status|remark|created_at|updated_at|deleted_at\n";
    EXPECT_EQ(targetRows(dst, "user", run),
              userHeader +
                  "1|||||0||0|0|0|NULL|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL|0||<run>|<run>|NULL\n"
                  "2||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||<run>|"
                  "<run>|NULL\n");
    EXPECT_EQ(targetRows(dst, "user_auth_methods", run),
              "id|user_id|auth_type|auth_identifier|verified|created_at|updated_at|deleted_at\n"
              "20|1|||NULL|<run>|<run>|NULL\n"
              "21|2|device||NULL|<run>|<run>|NULL\n");
    EXPECT_EQ(targetRows(dst, "user_device", run),
              "id|ip|user_id|user_agent|identifier|short_code|online|enabled|created_at|"
              "updated_at\n"
              "30||1||||NULL|NULL|<run>|<run>\n"
              "31||2||||NULL|NULL|<run>|<run>\n");
    EXPECT_EQ(targetRows(dst, "user_family", run),
              "id|owner_user_id|max_members|status|created_at|updated_at|deleted_at\n"
              "1|1|3|1|<run>|<run>|NULL\n");
    EXPECT_EQ(targetRows(dst, "user_family_member", run),
              "id|family_id|user_id|role|status|join_source|joined_at|left_at|created_at|"
              "updated_at|deleted_at\n"
              "1|1|1|1|1|migration|<run>|NULL|<run>|<run>|NULL\n"
              "2|1|2|2|1|migration_split|0000-00-00 00:00:00.000|NULL|<run>|<run>|NULL\n");
}

// Each of the twelve tables dropped from the source in turn. The paid-user query of step 3
// reads `order`, apple_iap_transactions and `user`; step 4 reads seven more; the source's
// family tables are never read.
TEST(BadInput, SourceWithoutOneOfItsTables) {
    struct Case {
        const char* table;
        const char* fatal;  // empty: the run completes
    };
    const Case cases[] = {
        {"order", "查询付费用户失败: {}"},
        {"apple_iap_transactions", "查询付费用户失败: {}"},
        {"user", "查询付费用户失败: {}"},
        {"user_auth_methods", "读取源库数据失败: {}"},
        {"user_device", "读取源库数据失败: {}"},
        {"user_subscribe", "读取源库数据失败: {}"},
        {"system_logs", "读取源库数据失败: {}"},
        {"subscribe", "读取源库数据失败: {}"},
        {"payment", "读取源库数据失败: {}"},
        {"system", "读取源库数据失败: {}"},
        {"user_family", ""},
        {"user_family_member", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        TempDatabase src, dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
        ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        src.exec(fmt::format("DROP TABLE `{}`", c.table));
        const std::string before = dumpTables(dst, allTables());

        MigrationRun run = runMigration(src, dst, {"-clean"});
        if (*c.fatal == '\0') {
            EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
            EXPECT_EQ(run.result.err, "");
            continue;
        }
        const std::string missing =
            fmt::format("Error 1146 (42S02): Table '{}.{}' doesn't exist", src.name(), c.table);
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_TRUE(isFatalLine(run.result.err, fmt::format(fmt::runtime(c.fatal), missing)))
            << run.result.err;
        EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before) << "the target was written";
    }
}

// Texts of several megabytes in system_logs.content (LONGTEXT on both sides, and once a
// target that kept TEXT). One batch carries every entry of a short list: a batch within the
// client's 64 MiB command limit migrates byte for byte; one beyond it goes as several smaller
// statements, and migrates byte for byte too, whatever the server's max_allowed_packet (256M
// here); a target column narrower than the source's ends the run before anything is written.
TEST(BadInput, TextsOfSeveralMegabytesInSystemLogs) {
    struct Case {
        const char* what;
        int rows;  // entries of about 4.2 MB each, all about paid user 1
        bool targetLongText;
        const char* finding;  // empty: the run completes
    };
    const Case cases[] = {
        {"five entries, 21 MB in one batch", 5, true, ""},
        {"twenty entries, 84 MB in one batch", 20, true, ""},
        // Found before anything is written: the target's column is narrower than the source's.
        {"one entry into a TEXT column", 1, false,
         "  system_logs.content: 目标列 text 存不下源列 longtext 的长度"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase src, dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
        src.exec("ALTER TABLE `system_logs` MODIFY content LONGTEXT");
        if (c.targetLongText) dst.exec("ALTER TABLE `system_logs` MODIFY content LONGTEXT");
        // 600,000 times 7 bytes, a CJK text with the entry's id at the end.
        src.exec(
            fmt::format("INSERT INTO `system_logs` (id, type, date, object_id, content, "
                        "created_at) SELECT 1000 + seq, 5, '2024-01-01', 1, "
                        "CONCAT(REPEAT('日志-', 600000), seq), '2024-01-01 00:00:00' FROM "
                        "seq_1_to_{}",
                        c.rows));

        MigrationRun run = runMigration(src, dst, {});
        // The statement log shows a refused batch with its values: megabytes, never printed.
        const std::string outline =
            fmt::format("stdout: {} bytes, stderr: {}", run.result.out.size(), run.result.err);
        if (*c.finding == '\0') {
            ASSERT_EQ(run.result.exitCode, 0) << outline;
            EXPECT_EQ(run.result.err, "");
            EXPECT_EQ(dst.scalar(fmt::format(
                          "SELECT COUNT(*) FROM system_logs d JOIN `{}`.system_logs s USING (id) "
                          "WHERE d.content = s.content AND LENGTH(d.content) > 4000000",
                          src.name())),
                      std::to_string(c.rows));
            EXPECT_TRUE(sameRows(targetRows(dst, "system_logs", run),
                                 copiedRows(src, "system_logs", copiedIdsQuery("system_logs"))));
            continue;
        }
        EXPECT_EQ(run.result.exitCode, 1) << outline;
        EXPECT_TRUE(
            isFatalLineAfter(run.result.err, {c.finding},
                             "写入前检查未通过，未清空、未写入任何数据: 目标库有 1 处问题（见上）"))
            << outline;
        EXPECT_EQ(countErrorEntries(run.result.out), 0) << outline;
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM system_logs"), "0");
    }
}

// Openings that fail end step 1 or 2 with the client's or the server's own words; nothing
// is read or written, and a wrong password never shows.
TEST(BadInput, OpeningsThatFail) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    const std::string before = dumpTables(dst, allTables());
    HangUpListener hangUp;
    const std::string params = "charset=utf8mb4&parseTime=True&loc=Local";
    const std::string missingDb = fmt::format("{}_missing", dst.name());
    const std::string wrongPassword = "Wr0ngPassw0rd-7c1e";
    const std::string wrong = fmt::format("{}:{}@tcp({}:{})/{}?{}", serverUser(), wrongPassword,
                                          serverHost(), serverPort(), dst.name(), params);
    const std::string hangUpDsn = fmt::format("{}:{}@tcp(127.0.0.1:{})/{}?{}", serverUser(),
                                              serverPassword(), hangUp.port(), dst.name(), params);
    const std::string denied = fmt::format(
        "Error 1045 \\(28000\\): Access denied for user '{}'@'(localhost|127\\.0\\.0\\.1)' "
        "\\(using password: YES\\)",
        serverUser());
    const std::string hungUp = fmt::format(
        "connect tcp 127\\.0\\.0\\.1:{}: Lost connection to server at 'handshake: reading "
        "initial communication packet'.*",
        hangUp.port());

    struct Case {
        const char* what;
        std::string srcDsn, dstDsn;
        int step;
        std::string fatal;  // a regex
    };
    const std::vector<Case> cases = {
        {"source database that does not exist", serverDsnBase() + missingDb + "?" + params,
         dst.dsn(), 1,
         fmt::format("源库连接失败: Error 1049 \\(42000\\): Unknown database '{}'", missingDb)},
        {"target database that does not exist", src.dsn(),
         serverDsnBase() + missingDb + "?" + params, 2,
         fmt::format("目标库连接失败: Error 1049 \\(42000\\): Unknown database '{}'", missingDb)},
        {"wrong source password", wrong, dst.dsn(), 1, "源库连接失败: " + denied},
        {"wrong target password", src.dsn(), wrong, 2, "目标库连接失败: " + denied},
        {"source server that hangs up during the handshake", hangUpDsn, dst.dsn(), 1,
         "源库连接失败: " + hungUp},
        {"target server that hangs up during the handshake", src.dsn(), hangUpDsn, 2,
         "目标库连接失败: " + hungUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int accepted = hangUp.accepted();
        RunResult r = runBinary({"-src", c.srcDsn, "-dst", c.dstDsn, "-clean"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(isFatalLineMatching(r.err, c.fatal)) << r.err;
        const char* openLine = c.step == 1 ? "[1/9] 连接源数据库... " : "[2/9] 连接目标数据库... ";
        EXPECT_TRUE(withoutLogEntries(r.out).ends_with(openLine)) << r.out;
        EXPECT_EQ(r.out.find(wrongPassword), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(wrongPassword), std::string::npos) << r.err;
        if (c.srcDsn == hangUpDsn || c.dstDsn == hangUpDsn) {
            EXPECT_GT(hangUp.accepted(), accepted) << "the listener saw no connection";
        }
        EXPECT_EQ(dumpTables(dst, allTables()), before) << "the target was written";
    }
}

}  // namespace
}  // namespace mig::test
