// Secrets never reach the console: runs in which the statement log prints failed and slow
// statements with their values, over databases whose secret columns (user.password,
// user_subscribe.token and uuid, order.subscribe_token, payment.config and token,
// system.value) hold marker values, and over DSNs whose passwords are markers too. Neither
// standard output nor standard error may show any of them; the target still gets them whole.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// Every secret value ends in this, so that even a part of one is caught.
constexpr std::string_view marker = "q7Zx";

// The e2e source with a marker value in every secret column, and one more payment and one
// more setting whose name and key repeat earlier ones, for a target that refuses repeats.
void loadSecretSource(TempDatabase& src) {
    loadE2eSource(src);
    src.execScript(R"sql(
INSERT INTO `payment` (id, name, platform, config, token) VALUES (13, 'Stripe', 'stripe', '', '');
INSERT INTO `system` (id, category, `key`, `value`) VALUES (4, 'site', 'site_name', '');
UPDATE `user` SET password = CONCAT('pw-secret-', id, '-q7Zx');
UPDATE `user_subscribe` SET token = CONCAT('subtok-secret-', id, '-q7Zx'),
  uuid = CONCAT('uuid-secret-', id, '-q7Zx');
UPDATE `order` SET subscribe_token = CONCAT('ordtok-secret-', id, '-q7Zx');
UPDATE `payment` SET config = CONCAT('{"key":"cfg-secret-', id, '-q7Zx"}'),
  token = CONCAT('paytok-secret-', id, '-q7Zx');
UPDATE `system` SET `value` = CONCAT('sysval-secret-', id, '-q7Zx');
)sql");
}

std::vector<std::string> secretValues(TempDatabase& src) {
    std::vector<std::string> out;
    for (const Row& r : src.queryRows(
             "SELECT password FROM `user` UNION ALL SELECT token FROM user_subscribe UNION ALL "
             "SELECT uuid FROM user_subscribe UNION ALL SELECT subscribe_token FROM `order` UNION "
             "ALL SELECT config FROM payment UNION ALL SELECT token FROM payment UNION ALL SELECT "
             "`value` FROM `system`"))
        out.push_back(r[0].value_or(""));
    return out;
}

struct Accounts {
    Accounts(const TempDatabase& src, const TempDatabase& dst)
        : srcUser(src.name(), "SrcPw-9d2K-q7Zx"), dstUser(dst.name(), "DstPw-4hT8-q7Zx") {}
    DatabaseUser srcUser;
    DatabaseUser dstUser;
};

// What must not be anywhere in `text`; empty when nothing is there.
std::string leaks(std::string_view text, const std::vector<std::string>& secrets,
                  const Accounts& accounts) {
    std::string found;
    for (const std::string& s : secrets)
        if (text.find(s) != std::string_view::npos) found += " " + s;
    for (const DatabaseUser* u : {&accounts.srcUser, &accounts.dstUser})
        if (text.find(u->password()) != std::string_view::npos) found += " " + u->password();
    if (found.empty() && text.find(marker) != std::string_view::npos)
        found = " a part of a secret (" + std::string(marker) + ")";
    return found;
}

int countOf(std::string_view text, std::string_view what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

struct FailingCase {
    const char* what;
    const char* table;             // whose refused insert the statement log shows
    const char* targetSetup;       // statements, each ending with ";" and a line break
    const char* fatal;             // a regex
    const char* sourceSetup = "";  // run on the source after the marker values are set
    // Must not show either: the leading part of a secret that the server cuts short.
    const char* alsoHidden = nullptr;
};

// Runs the binary with the two marker accounts into a target prepared by `c`: the run ends
// with the refused insert logged, and nothing secret shows.
void expectFailureWithoutLeaks(const FailingCase& c) {
    SCOPED_TRACE(c.what);
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadSecretSource(src));
    src.execScript(c.sourceSetup);
    dst.execScript(c.targetSetup);
    Accounts accounts(src, dst);
    const std::vector<std::string> secrets = secretValues(src);

    RunResult r = runBinary({"-src", accounts.srcUser.dsn(), "-dst", accounts.dstUser.dsn()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(isFatalLineMatching(r.err, c.fatal)) << r.err;
    EXPECT_EQ(countErrorEntries(r.out), 1) << r.out;
    EXPECT_NE(r.out.find(fmt::format("INSERT INTO `{}`", c.table)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'***'"), std::string::npos) << r.out;
    EXPECT_EQ(leaks(r.out, secrets, accounts), "") << r.out;
    EXPECT_EQ(leaks(r.err, secrets, accounts), "") << r.err;
    if (c.alsoHidden) {
        EXPECT_EQ(r.out.find(c.alsoHidden), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(c.alsoHidden), std::string::npos) << r.err;
    }
}

// A row refused in each table that carries secrets, in step 6 (a target whose payment names
// or setting keys are unique) or in step 7 (a trigger of the target refuses it). The refused
// statement is logged with its values, the secret ones as '***', and the run ends.
TEST(Secrets, FailedStatementsShowNoSecretAndNoPassword) {
    const FailingCase cases[] = {
        {"a repeated payment name", "payment",
         "ALTER TABLE `payment` ADD UNIQUE KEY uniq_name (name);\n",
         "写入全量配置表失败: Error 1062 \\(23000\\): Duplicate entry 'Stripe' for key "
         "'uniq_name'"},
        {"a repeated setting key", "system",
         "ALTER TABLE `system` ADD UNIQUE KEY uniq_key (`key`);\n",
         "写入全量配置表失败: Error 1062 \\(23000\\): Duplicate entry 'site_name' for key "
         "'uniq_key'"},
        {"a user refused by the target", "user",
         "CREATE TRIGGER `refuse_user` BEFORE INSERT ON `user` FOR EACH ROW IF NEW.id = 5 THEN "
         "SIGNAL "
         "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF;\n",
         "写入失败: 写入 user 失败: Error 1644 \\(45000\\): refused by the test"},
        {"an order refused by the target", "order",
         "CREATE TRIGGER `refuse_order` BEFORE INSERT ON `order` FOR EACH ROW IF NEW.id = 105 THEN "
         "SIGNAL "
         "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF;\n",
         "写入失败: 写入 order 失败: Error 1644 \\(45000\\): refused by the test"},
        {"a subscription refused by the target", "user_subscribe",
         "CREATE TRIGGER `refuse_user_subscribe` BEFORE INSERT ON `user_subscribe` FOR EACH ROW IF "
         "NEW.id = 202 THEN SIGNAL "
         "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF;\n",
         "写入失败: 写入 subscribe 失败: Error 1644 \\(45000\\): refused by the test"},
    };
    for (const FailingCase& c : cases) expectFailureWithoutLeaks(c);
}

// A target whose unique index on a secret column already holds the value: the server's own
// message quotes the refused value, alone, after another column's value, or cut short with
// "...", each also with "?" for a character it cannot show, and it must not reach the console
// in any of these forms.
TEST(Secrets, ASecretRefusedByAUniqueIndexIsNotQuotedOnTheConsole) {
    const FailingCase cases[] = {
        {"a subscription token that a unique index of the target holds", "user_subscribe",
         "ALTER TABLE `user_subscribe` ADD UNIQUE KEY uniq_token (token);\n"
         "INSERT INTO `user_subscribe` (id, token) VALUES (900, 'subtok-secret-201-q7Zx');\n",
         "写入失败: 写入 subscribe 失败: Error 1062 \\(23000\\): Duplicate entry '\\*\\*\\*' for "
         "key "
         "'uniq_token'"},
        {"the pair of user and token, the token in the middle of the quoted value",
         "user_subscribe",
         "ALTER TABLE `user_subscribe` ADD UNIQUE KEY uniq_user_token (user_id, token);\n"
         "INSERT INTO `user_subscribe` (id, user_id, token) VALUES "
         "(900, 1, 'subtok-secret-201-q7Zx');\n",
         "写入失败: 写入 subscribe 失败: Error 1062 \\(23000\\): Duplicate entry '1-\\*\\*\\*' for "
         "key 'uniq_user_token'"},
        {"a long token after the user, which the server quotes cut short", "user_subscribe",
         "ALTER TABLE `user_subscribe` ADD UNIQUE KEY uniq_user_token (user_id, token);\n"
         "INSERT INTO `user_subscribe` (id, user_id, token) VALUES "
         "(900, 1, CONCAT('subtok-long-', REPEAT('k', 90), '-q7Zx'));\n",
         "写入失败: 写入 subscribe 失败: Error 1062 \\(23000\\): Duplicate entry "
         "'1-\\*\\*\\*\\.\\.\\.' for key 'uniq_user_token'",
         "UPDATE `user_subscribe` SET token = CONCAT('subtok-long-', REPEAT('k', 90), '-q7Zx') "
         "WHERE id = 201;\n",
         "subtok-long"},
        // An emoji, which the server's message (in utf8mb3) cannot show: it writes "?" instead.
        {"a token with an emoji that a unique index of the target holds", "user_subscribe",
         "ALTER TABLE `user_subscribe` ADD UNIQUE KEY uniq_token (token);\n"
         "INSERT INTO `user_subscribe` (id, token) VALUES "
         "(900, 'subtok-\U0001F600-secret-201-q7Zx');\n",
         "写入失败: 写入 subscribe 失败: Error 1062 \\(23000\\): Duplicate entry '\\*\\*\\*' for "
         "key 'uniq_token'",
         "UPDATE `user_subscribe` SET token = 'subtok-\U0001F600-secret-201-q7Zx' WHERE id = "
         "201;\n",
         "subtok-?-secret"},
        {"a long token with an emoji after the user, cut short", "user_subscribe",
         "ALTER TABLE `user_subscribe` ADD UNIQUE KEY uniq_user_token (user_id, token);\n"
         "INSERT INTO `user_subscribe` (id, user_id, token) VALUES "
         "(900, 1, CONCAT('subtok-\U0001F600-', REPEAT('k', 90), '-q7Zx'));\n",
         "写入失败: 写入 subscribe 失败: Error 1062 \\(23000\\): Duplicate entry "
         "'1-\\*\\*\\*\\.\\.\\.' for key 'uniq_user_token'",
         "UPDATE `user_subscribe` SET token = CONCAT('subtok-\U0001F600-', REPEAT('k', 90), "
         "'-q7Zx') WHERE id = 201;\n",
         "subtok-?"},
    };
    for (const FailingCase& c : cases) expectFailureWithoutLeaks(c);
}

// Holds a lock on the gap of an empty table from a transaction of its own: an INSERT into
// the table waits for it, while the DELETE that step 6 sends first does not.
class GapLock {
  public:
    GapLock(const TempDatabase& db, std::string table)
        : table_(std::move(table)), conn_(db.name()) {
        conn_.exec("START TRANSACTION");
        conn_.queryRows(fmt::format("SELECT id FROM `{}` WHERE id = 1 FOR UPDATE", table_));
    }
    const std::string& table() const { return table_; }
    void release() { conn_.exec("ROLLBACK"); }

  private:
    std::string table_;
    RawConnection conn_;
};

// Each insert that carries secrets waits for a lock held by another session until well past
// the slow threshold, and is logged as slow with its values; the run then completes.
TEST(Secrets, SlowStatementsShowNoSecretAndNoPassword) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadSecretSource(src));
    Accounts accounts(src, dst);
    const std::vector<std::string> secrets = secretValues(src);
    const int64_t own = ownConnectionId(dst);

    // In the order the run inserts into them: step 6, then step 7.
    std::vector<std::unique_ptr<GapLock>> locks;
    for (const char* t : {"payment", "system", "user", "order", "user_subscribe"})
        locks.push_back(std::make_unique<GapLock>(dst, t));
    RawConnection watcher;
    BackgroundMigration run({"-src", accounts.srcUser.dsn(), "-dst", accounts.dstUser.dsn()}, {});
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock->table());
        std::string why;
        std::optional<int64_t> waiting = waitForSession(
            watcher,
            sessionQuery(dst.name(), own, fmt::format("INSERT INTO `{}` %", lock->table())), run,
            why);
        EXPECT_TRUE(waiting) << why;
        // Long past the threshold of 200 ms, whatever the machine's load adds.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lock->release();
    }
    const RunResult& r = run.result().result;

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(countOf(r.out, "SLOW SQL >= 200ms"), 5) << r.out;
    for (const auto& lock : locks)
        EXPECT_NE(r.out.find(fmt::format("INSERT INTO `{}`", lock->table())), std::string::npos)
            << lock->table() << "\n"
            << r.out;
    EXPECT_NE(r.out.find("'***'"), std::string::npos) << r.out;
    EXPECT_EQ(leaks(r.out, secrets, accounts), "") << r.out;
    EXPECT_EQ(leaks(r.err, secrets, accounts), "") << r.err;

    // The secrets themselves arrived whole.
    EXPECT_EQ(dst.scalar("SELECT password FROM `user` WHERE id = 1"), "pw-secret-1-q7Zx");
    EXPECT_EQ(dst.scalar("SELECT CONCAT(token, ' ', uuid) FROM user_subscribe WHERE id = 201"),
              "subtok-secret-201-q7Zx uuid-secret-201-q7Zx");
    EXPECT_EQ(dst.scalar("SELECT token FROM payment WHERE id = 12"), "paytok-secret-12-q7Zx");
    EXPECT_EQ(dst.scalar("SELECT `value` FROM `system` WHERE id = 3"), "sysval-secret-3-q7Zx");
}

}  // namespace
}  // namespace mig::test
