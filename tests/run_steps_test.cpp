// Steps 1 to 3 of a run: the paid-user selection against seeded source databases, and the
// built binary run as an operator would, up to the end of step 3. Later steps may print more
// after step 3, so runs that go on are checked by what their output starts with.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "db/db.h"
#include "stages/console.h"
#include "stages/select_paid_users.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::RunResult;
using test::TempDatabase;

// Seeds temporary source databases and checks the selection of paid users at two levels: by
// calling selectPaidUsers with a recorder on its connection, and by running the built binary and
// comparing its output and exit code. The step labels stop before the result, so that an expected
// output can end in the middle of a step, as it does when that step fails. Changing a label in the
// program means changing it here.
const std::string kTitle = "=== 付费用户数据迁移 ===\n\n";
const std::string kStep1 = "[1/9] 连接源数据库... ";
const std::string kStep2 = "[2/9] 连接目标数据库... ";
const std::string kStep3 = "[3/9] 查询付费用户... ";
// This is a regex fragment, unlike the literal labels above. It must be joined to text that has
// gone through regexEscape and must not be escaped itself.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Every paid-user rule at once: users 1, 3, 4, 5 and 6 pay; nothing else does.
const char* const kAllRules = R"sql(
SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');
INSERT INTO user (id, deleted_at) VALUES (0, NULL), (-1, NULL), (1, NULL), (2, NULL), (3, NULL),
  (4, NULL), (5, '2024-01-01 00:00:00'), (6, NULL), (7, NULL), (8, NULL);
INSERT INTO `order` (user_id, status) VALUES (6, 3), (6, 3), (6, 1), (1, 3), (2, 1), (2, 2),
  (2, 4), (2, 0), (2, NULL), (0, 3), (-1, 3), (99, 3), (NULL, 3), (5, 3), (7, 2);
INSERT INTO apple_iap_transactions (user_id, revocation_at) VALUES (3, '2024-02-01 00:00:00'),
  (4, NULL), (6, NULL), (6, NULL), (0, NULL), (-1, NULL), (98, NULL), (NULL, NULL);
)sql";

// The extra flags follow the two DSNs, so each case lists only what sets it apart.
std::vector<std::string> runArgs(const std::string& src, const std::string& dst,
                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-src", src, "-dst", dst};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Goes into failure messages, so that a run ended by a signal or a timeout can be told from one
// that exited with the wrong code.
std::string describe(const RunResult& r) {
    return fmt::format("exit {} (signal {}, timed out {})\n--- stdout ---\n{}\n--- stderr ---\n{}",
                       r.exitCode, r.signal, r.timedOut, r.out, r.err);
}

// The text as the server receives it, written out here rather than taken from the code.
TEST(SelectPaidUsers, SendsItsQueryByteForByte) {
    // The line breaks and tabs, including those at both ends, are part of the text. The status
    // stays a "?" because its value is sent apart from the statement.
    const std::string want =
        "\n\t\tSELECT DISTINCT t.uid FROM (\n"
        "\t\t\tSELECT user_id AS uid FROM `order` WHERE status = ? AND user_id > 0\n"
        "\t\t\tUNION\n"
        "\t\t\tSELECT user_id AS uid FROM apple_iap_transactions WHERE user_id > 0\n"
        "\t\t) t\n"
        "\t\tINNER JOIN user u ON u.id = t.uid\n"
        "\t\tORDER BY t.uid\n"
        "\t";
    TempDatabase src;
    test::Recorder rec;
    auto h = test::openRecorded(src.dsn(), rec);
    ASSERT_TRUE(h);
    test::MemoryFile out;
    Console console(out.file());
    // Opening the handle may already have sent statements; the mark leaves them out of what is
    // examined after the call.
    const size_t mark = rec.wire().size();
    auto ids = selectPaidUsers(*h, console);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    const std::vector<std::string> wire = rec.wireSince(mark);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), want), 1)
        << "sent:\n"
        << fmt::format("{}", fmt::join(wire, "\n---\n"));
}

TEST(SelectPaidUsers, SelectsByTheRulesOfPayment) {
    // The seed is a script for the source, and the wanted ids are in ascending order, since the
    // result is compared element by element.
    struct Case {
        const char* name;
        std::string seed;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {"a completed order",
         "INSERT INTO user (id) VALUES (1), (2);"
         "INSERT INTO `order` (user_id, status) VALUES (1, 3);",
         {1}},
        {"orders of other statuses only",
         "INSERT INTO user (id) VALUES (1);"
         "INSERT INTO `order` (user_id, status) VALUES (1, 0), (1, 1), (1, 2), (1, 4), (1, NULL);",
         {}},
        {"an in-app purchase of any status",
         "INSERT INTO user (id) VALUES (1), (2);"
         "INSERT INTO apple_iap_transactions (user_id, revocation_at) VALUES "
         "(1, '2024-02-01 00:00:00'), (2, NULL);",
         {1, 2}},
        {"user ids 0 and below are ignored",
         "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
         "INSERT INTO user (id) VALUES (0), (-1), (-7);"
         "INSERT INTO `order` (user_id, status) VALUES (0, 3), (-1, 3);"
         "INSERT INTO apple_iap_transactions (user_id) VALUES (0), (-7);",
         {}},
        {"no matching user row",
         "INSERT INTO user (id) VALUES (1);"
         "INSERT INTO `order` (user_id, status) VALUES (99, 3), (NULL, 3);"
         "INSERT INTO apple_iap_transactions (user_id) VALUES (98), (NULL);",
         {}},
        {"many qualifying rows give one id",
         "INSERT INTO user (id) VALUES (1);"
         "INSERT INTO `order` (user_id, status) VALUES (1, 3), (1, 3), (1, 3);"
         "INSERT INTO apple_iap_transactions (user_id) VALUES (1), (1);",
         {1}},
        {"a soft-deleted user is selected",
         "INSERT INTO user (id, deleted_at) VALUES (1, '2024-01-01 00:00:00');"
         "INSERT INTO `order` (user_id, status) VALUES (1, 3);",
         {1}},
        {"ascending across both tables",
         "INSERT INTO user (id) VALUES (1), (2), (3), (4), (5);"
         "INSERT INTO `order` (user_id, status) VALUES (5, 3), (2, 3);"
         "INSERT INTO apple_iap_transactions (user_id) VALUES (4), (2), (1);",
         {1, 2, 4, 5}},
        {"no rows at all", "", {}},
        {"every rule together", kAllRules, {1, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        TempDatabase src;
        // One statement per ";" (the script splitter wants a line break after each).
        std::string seed;
        // "A;B;" becomes "A;\nB;\n". The loop does not know about quotes, so a seed must not hold
        // a ";" inside a string value.
        for (char ch : c.seed) seed += ch == ';' ? std::string(";\n") : std::string(1, ch);
        // Seeds that insert user 0 first set NO_AUTO_VALUE_ON_ZERO, without which the server would
        // replace a 0 in an auto-increment column with the next number. The setting lasts for one
        // session, so the whole script has to run on a single connection.
        ASSERT_NO_FATAL_FAILURE(src.execScript(seed)) << c.name;
        test::Recorder rec;
        auto h = test::openRecorded(src.dsn(), rec);
        ASSERT_TRUE(h) << c.name;
        test::MemoryFile out;
        Console console(out.file());
        size_t mark = rec.wire().size();
        auto ids = selectPaidUsers(*h, console);
        ASSERT_TRUE(ids.ok()) << c.name << ": " << ids.error().message;
        // Comparing whole vectors checks order and repeats too: orders of users 5 and 2 with
        // purchases of 4, 2 and 1 must give 1, 2, 4, 5, with user 2 once.
        EXPECT_EQ(*ids, c.want) << c.name;
        std::string want = fmt::format("{}{} 个付费用户\n", kStep3, c.want.size());
        // Finding nobody is no error: the call still returns ok with an empty list, and the
        // console gets a second line after the count.
        if (c.want.empty()) want += "没有找到付费用户，退出\n";
        EXPECT_EQ(out.text(), want) << c.name;
        // Stricter than the byte-for-byte test, which counts one statement among others: here the
        // query must be the only thing sent after the mark.
        EXPECT_EQ(rec.wireSince(mark), std::vector<std::string>{std::string(paidUserQuery)})
            << c.name;
        EXPECT_EQ(rec.logText(), "") << c.name;
    }
}

TEST(RunSteps, WithPaidUsersTheRunGetsPastStepThree) {
    TempDatabase src, dst;
    // Five users pay: 1 by a completed order, 3 and 4 by a purchase (3 has a revoked one), 5 by an
    // order although soft-deleted, and 6 through both tables but counted once. Users 2 and 7 have
    // only orders of other statuses, 8 has nothing, and 98 and 99 have no user row.
    ASSERT_NO_FATAL_FAILURE(src.execScript(kAllRules));
    RunResult r = test::runBinary(runArgs(src.dsn(), dst.dsn(), {"-dry-run"}));
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_TRUE(
        r.out.starts_with(kTitle + kStep1 + "OK\n" + kStep2 + "OK\n" + kStep3 + "5 个付费用户\n"))
        << describe(r);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    // The header alone means that the table is empty: the dry run went to its end without adding a
    // user to the target.
    EXPECT_EQ(dst.dumpTable("user", "id", "id"), "id\n");
}

TEST(RunSteps, WithoutPaidUsersTheRunEndsAfterStepThreeAndWritesNothing) {
    TempDatabase src, dst;
    // Both users have orders, but with statuses 1 and 2, and only status 3 counts as payment.
    src.exec("INSERT INTO user (id) VALUES (1), (2)");
    src.exec("INSERT INTO `order` (user_id, status) VALUES (1, 1), (2, 2)");
    dst.exec("INSERT INTO user (id, remark) VALUES (7, 'kept')");
    // Even -clean leaves the target alone when nobody pays.
    RunResult r = test::runBinary(runArgs(src.dsn(), dst.dsn(), {"-clean"}));
    ASSERT_TRUE(r.started) << r.err;
    // The output is compared whole, so entries for slow statements are taken out first; a loaded
    // machine could add them at any step.
    EXPECT_EQ(test::withoutSlowEntries(r.out), kTitle + kStep1 + "OK\n" + kStep2 + "OK\n" + kStep3 +
                                                   "0 个付费用户\n没有找到付费用户，退出\n")
        << describe(r);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    // A clean that ran before the check for paid users would have removed this row.
    EXPECT_EQ(dst.dumpTable("user", "id", "id,remark"), "id|remark\n7|kept\n");
}

TEST(RunSteps, ASourceWithoutInAppPurchasesEndsTheRunAtStepThree) {
    TempDatabase src, dst;
    src.exec("INSERT INTO user (id) VALUES (1)");
    src.exec("INSERT INTO `order` (user_id, status) VALUES (1, 3)");
    // Connecting does not need this table, so steps 1 and 2 still succeed and the selection query
    // is the first to fail.
    src.exec("DROP TABLE apple_iap_transactions");
    // The machine's zone for the stamps: one that is not UTC, to see that they are local.
    // Colours on, whatever the caller's NO_COLOR says.
    RunResult r =
        test::runBinary(runArgs(src.dsn(), dst.dsn()), {{"TZ", "Asia/Kolkata"}, {"NO_COLOR", ""}});
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.exitCode, 1) << describe(r);

    const std::string serverError = fmt::format(
        "Error 1146 (42S02): Table '{}.apple_iap_transactions' doesn't exist", src.name());
    std::string shown(paidUserQuery);
    // The statement log prints a query with its values filled in. The query has one placeholder,
    // the order status, so replacing the first "?" with 3 gives the text to expect.
    shown.replace(shown.find('?'), 1, "3");
    using test::regexEscape;
    // The step line stays open; the error line starts on a line of its own and shows the
    // query with its value, from the stage's own call, named relative to the project's root.
    const std::string wantOut =
        regexEscape(kTitle + kStep1 + "OK\n" + kStep2 + "OK\n" + kStep3 + "\r\n") + kStamp +
        regexEscape(" \x1b[31;1mstages/select_paid_users.cpp:") + "[0-9]+" +
        regexEscape(" \x1b[35;1m" + serverError + "\n\x1b[0m\x1b[33m[") + "[0-9]+\\.[0-9]{3}" +
        regexEscape("ms] \x1b[34;1m[rows:") + "(0|-)" + regexEscape("]\x1b[0m " + shown + "\n");
    // regex_match has to cover the whole output, so nothing may follow the log entry. Line number
    // and duration are left open, and the row count may read 0 or "-".
    EXPECT_TRUE(std::regex_match(r.out, std::regex(wantOut))) << describe(r);

    // The group captures the stamp for the time check below. The pattern has no colour codes, so
    // the fatal line must be plain even though the log entry above is coloured.
    const std::regex wantErr("(" + kStamp + ") " + regexEscape("查询付费用户失败: " + serverError) +
                             "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, wantErr)) << describe(r);
    // The stamp is the local time of the run (within a generous margin).
    int y, mo, d, hh, mi, ss;
    // A result of 6 means that every field was read, so none of the variables is used unset.
    ASSERT_EQ(std::sscanf(m[1].str().c_str(), "%d/%d/%d %d:%d:%d", &y, &mo, &d, &hh, &mi, &ss), 6);
    const Zone kolkata = *loadZone("Asia/Kolkata");
    // The stamp carries no zone, so it is read as Kolkata time. Had the program printed UTC, the
    // result would lie 5 hours 30 minutes, or 19800 seconds, in the past, far outside the 120
    // allowed below.
    DateTime at = DateTime::fromCivil(cctz::civil_second(y, mo, d, hh, mi, ss), 0, kolkata);
    int64_t off = at.unixSeconds() - clockNow().unixSeconds();
    EXPECT_LT(std::abs(off), 120) << "fatal stamp " << m[1] << " is not the local time now";
}

TEST(RunSteps, AnUnreachableDatabaseEndsEvenADryRun) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(src.execScript(kAllRules));
    // Nothing listens on this port, so the connection is refused at once and the error text is
    // known beforehand, with no timeout to wait for.
    const unsigned closed = test::closedLocalPort();
    const std::string refusedDsn =
        fmt::format("{}:{}@tcp(127.0.0.1:{})/{}?parseTime=True", test::serverUser(),
                    test::serverPassword(), closed, dst.name());
    const std::string refused =
        fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed);
    // This DSN does reach the server, so the refusal comes from the login and carries the server's
    // own error number and state.
    const std::string wrongPassword =
        fmt::format("{}:wrong@tcp({}:{})/{}?parseTime=True", test::serverUser(), test::serverHost(),
                    test::serverPort(), dst.name());
    using test::regexEscape;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;       // all of standard output
        std::string errRegex;  // the fatal message, after the stamp
    };
    // The expected output ends with the label of the step that failed. A bad target gets past step
    // 1 and stops at an open step 2, with or without -clean, while a bad source stops at step 1
    // even when the target is fine. The host in the access error is matched loosely, because it is
    // the client's address as the server sees it.
    const Case cases[] = {
        {"target refused, dry run", runArgs(src.dsn(), refusedDsn, {"-dry-run"}),
         kTitle + kStep1 + "OK\n" + kStep2, regexEscape("目标库连接失败: " + refused)},
        {"target refused, dry run with clean",
         runArgs(src.dsn(), refusedDsn, {"-clean", "-dry-run"}), kTitle + kStep1 + "OK\n" + kStep2,
         regexEscape("目标库连接失败: " + refused)},
        {"target refuses the password, dry run", runArgs(src.dsn(), wrongPassword, {"-dry-run"}),
         kTitle + kStep1 + "OK\n" + kStep2,
         regexEscape("目标库连接失败: Error 1045 (28000): Access denied for user '" +
                     test::serverUser() + "'@'") +
             "[^\n]*"},
        {"source refused", runArgs(refusedDsn, dst.dsn(), {"-dry-run"}), kTitle + kStep1,
         regexEscape("源库连接失败: " + refused)},
        {"source DSN refused", runArgs("nosuch", dst.dsn()), kTitle + kStep1,
         regexEscape("源库连接失败: invalid DSN: missing the slash separating the database name")},
    };
    for (const Case& c : cases) {
        RunResult r = test::runBinary(c.args);
        ASSERT_TRUE(r.started) << c.name << ": " << r.err;
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << c.name << "\n" << describe(r);
        // The match covers all of standard error: one stamped line and nothing before or after it.
        EXPECT_TRUE(std::regex_match(r.err, std::regex(kStamp + " " + c.errRegex + "\n")))
            << c.name << "\n"
            << describe(r);
    }
}

}  // namespace
}  // namespace mig
