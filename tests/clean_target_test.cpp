// Step 5's check before it truncates: a missing table or one that this user may not truncate
// ends the step before any table is emptied, and the grants that do allow it (on everything,
// on the database or a pattern of it, on the table, through a role) let it run. A row lock of
// another application's prepared XA transaction stops the step before it empties anything too,
// and the run names such transactions before step 3.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stages/target_copy.h"
#include "stages/truncate_check.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_server.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// The statement is compared with the wire character for character, so its table order, aliases and
// spacing must match what cleanTarget sends. `order` alone is quoted, being a reserved word.
const std::string lockNine =
    "LOCK TABLES user WRITE, user_auth_methods WRITE, user_device WRITE, `order` WRITE, "
    "user_subscribe WRITE, apple_iap_transactions WRITE, system_logs WRITE, user_family WRITE, "
    "user_family_member WRITE";

// Bare names in the same order as lockNine. They are the twelve tables less subscribe, payment and
// system. Quotes are added where SQL is built, so "order" can be compared as plain text.
const std::vector<std::string> nineTables = {
    "user",        "user_auth_methods", "user_device",
    "order",       "user_subscribe",    "apple_iap_transactions",
    "system_logs", "user_family",       "user_family_member"};

// Works on grant lines alone, without a server. Database shop_1 and table order stay fixed while
// the grants vary.
TEST(TruncateCheck, GrantsThatAllowTruncation) {
    // After C++ unescaping, `shop\\_%` reaches the parser as `shop\_%`: a literal underscore, then
    // a wildcard, which matches shop_1. `shop\_2%` needs a 2 after the underscore and so does not.
    // In the role row the DROP line names `r` as grantee, not `u`, and must still count.
    const struct {
        const char* what;
        std::vector<std::string> grants;
        bool allowed;
    } cases[] = {
        {"all on everything", {"GRANT ALL PRIVILEGES ON *.* TO `u`@`%`"}, true},
        {"drop on everything", {"GRANT SELECT, DROP ON *.* TO `u`@`%`"}, true},
        {"all on the database", {"GRANT ALL PRIVILEGES ON `shop_1`.* TO `u`@`%`"}, true},
        {"drop on a matching pattern", {"GRANT DROP ON `shop\\_%`.* TO `u`@`%`"}, true},
        {"a pattern that does not match", {"GRANT DROP ON `shop\\_2%`.* TO `u`@`%`"}, false},
        {"an escaped _ is no wildcard", {"GRANT DROP ON `shop\\_1`.* TO `u`@`%`"}, true},
        {"another database", {"GRANT ALL PRIVILEGES ON `shop_2`.* TO `u`@`%`"}, false},
        {"drop on the table", {"GRANT DROP ON `shop_1`.`order` TO `u`@`%`"}, true},
        {"drop on another table", {"GRANT DROP ON `shop_1`.`user` TO `u`@`%`"}, false},
        {"column privileges before drop",
         {"GRANT SELECT (id, name), DROP ON `shop_1`.`order` TO `u`@`%`"},
         true},
        {"no drop", {"GRANT SELECT, INSERT, UPDATE, DELETE ON `shop_1`.* TO `u`@`%`"}, false},
        {"drop only on a routine", {"GRANT EXECUTE ON PROCEDURE `shop_1`.`p` TO `u`@`%`"}, false},
        {"through a role",
         {"GRANT `r` TO `u`@`%`", "GRANT USAGE ON *.* TO `u`@`%`",
          "GRANT DROP ON `shop_1`.`order` TO `r`"},
         true},
        {"nothing", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grantsAllowTruncate(c.grants, "shop_1", "order"), c.allowed) << c.what;
}

// A user of the target's own, with only the grants that `grant` gives on both hosts.
class GrantedUser {
  public:
    // `grant` receives the account already quoted as 'name'@'host' and is called once for each
    // host, so its statements must stand being run twice.
    GrantedUser(const TempDatabase& db,
                const std::function<std::vector<std::string>(const std::string&)>& grant)
        : user_(db.name(), "Pw-5e1d-check") {
        RawConnection admin;
        // The server treats the same name at two hosts as two accounts, and which one a connection
        // gets depends on how the server sees the client. Both therefore need the same rights.
        for (const char* host : {"127.0.0.1", "localhost"}) {
            const std::string who = fmt::format("'{}'@'{}'", user_.name(), host);
            // Rights held on the whole database go first; otherwise they would add to what `grant`
            // gives, and a case meant to lack DROP or LOCK TABLES could pass the check.
            admin.exec(fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM {}", db.name(), who));
            for (const std::string& g : grant(who)) admin.exec(g);
        }
    }
    std::string dsn() const { return user_.dsn(); }
    const std::string& name() const { return user_.name(); }

  private:
    DatabaseUser user_;
};

// The row count of every table but `missing`.
std::string counts(TempDatabase& db, const char* missing) {
    // Gives text such as "user=3 order=5 ", so two states compare as strings. A null `missing`
    // counts every table; it is tested first because a std::string must not be compared with a
    // null pointer.
    std::string out;
    for (const std::string& t : allTables())
        if (!missing || t != missing)
            out +=
                fmt::format("{}={} ", t, *db.scalar(fmt::format("SELECT COUNT(*) FROM `{}`", t)));
    return out;
}

TEST(CleanTarget, ARefusalOfAnyTableEmptiesNothing) {
    const std::string dml = "SELECT, INSERT, UPDATE, DELETE";
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const TempDatabase&, const std::string&)> grant;
        // "" when all nine are emptied; {0} stands for the database, {1} for the user, HOST
        // for the host the server saw it at (by the address or by name).
        std::string refusal;
        const char* dropTable = nullptr;
        bool lockTried = false;  // refused by locking the nine, not by the check before
    };
    const Case cases[] = {
        {"a table missing",
         [](const TempDatabase& db, const std::string& who) {
             return std::vector<std::string>{
                 fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO {}", db.name(), who)};
         },
         "table user_subscribe does not exist in database `{}`, or this user has no right on "
         "it; nothing was emptied",
         "user_subscribe"},
        {"no DROP on the fourth table",
         [&](const TempDatabase& db, const std::string& who) {
             std::vector<std::string> g{
                 fmt::format("GRANT {} ON `{}`.* TO {}", dml, db.name(), who)};
             for (const std::string& t : nineTables)
                 if (t != "order")
                     g.push_back(fmt::format("GRANT DROP ON `{}`.`{}` TO {}", db.name(), t, who));
             return g;
         },
         "this user may not truncate `order` (TRUNCATE needs the DROP privilege on it); nothing "
         "was emptied"},
        {"DROP on everything, but no LOCK TABLES",
         [&](const TempDatabase& db, const std::string& who) {
             return std::vector<std::string>{
                 fmt::format("GRANT {}, DROP ON `{}`.* TO {}", dml, db.name(), who)};
         },
         "this user may not lock the nine tables (LOCK TABLES needs the LOCK TABLES privilege on "
         "the database): Error 1044 (42000): Access denied for user '{1}'@HOST to "
         "database '{0}'; nothing was emptied",
         nullptr, true},
        {"DROP on each table, that of the fourth through a default role",
         [&](const TempDatabase& db, const std::string& who) {
             const std::string role = "mig_r_" + db.name().substr(9);
             std::vector<std::string> g{
                 fmt::format("CREATE ROLE IF NOT EXISTS {}", role),
                 fmt::format("GRANT DROP ON `{}`.`order` TO {}", db.name(), role),
                 fmt::format("GRANT {} TO {}", role, who),
                 fmt::format("SET DEFAULT ROLE {} FOR {}", role, who),
                 fmt::format("GRANT {}, LOCK TABLES ON `{}`.* TO {}", dml, db.name(), who)};
             for (const std::string& t : nineTables)
                 if (t != "order")
                     g.push_back(fmt::format("GRANT DROP ON `{}`.`{}` TO {}", db.name(), t, who));
             return g;
         },
         ""},
        {"everything on the database (a pattern with _)",
         [](const TempDatabase& db, const std::string& who) {
             return std::vector<std::string>{
                 fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO {}", db.name(), who)};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        loadE2eTarget(dst);
        if (c.dropTable) dst.exec(fmt::format("DROP TABLE `{}`", c.dropTable));
        GrantedUser user(dst, [&](const std::string& who) { return c.grant(dst, who); });
        const std::string before = counts(dst, c.dropTable);
        StageHandle h(user.dsn());
        ASSERT_TRUE(h) << h.openError();
        ConsoleCapture out;
        size_t mark = h.mark();
        Status st = cleanTarget(h.db(), true, out.console());
        std::vector<std::string> wire = h.wireSince(mark);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(st.ok());
            static const std::regex seenAt("@'(127\\.0\\.0\\.1|localhost)'");
            EXPECT_EQ(
                std::regex_replace(st.error().message, seenAt, "@HOST"),
                "清空目标库失败: " + fmt::format(fmt::runtime(c.refusal), dst.name(), user.name()));
            EXPECT_EQ(out.text(), "[5/9] 清空目标库... ");
            std::vector<std::string> sent{std::string(truncateCheckTablesQuery), "SHOW GRANTS"};
            if (c.lockTried)
                sent.insert(sent.end(), {"SET FOREIGN_KEY_CHECKS = 0",
                                         "SET autocommit = 0, innodb_table_locks = 1", lockNine,
                                         "SET autocommit = 1", "SET FOREIGN_KEY_CHECKS = 1"});
            EXPECT_EQ(wire, sent);
            EXPECT_EQ(counts(dst, c.dropTable), before);
        } else {
            ASSERT_TRUE(st.ok()) << st.error().message;
            EXPECT_EQ(out.text(), "[5/9] 清空目标库... OK\n");
            for (const std::string& t : nineTables)
                EXPECT_EQ(dst.scalar(fmt::format("SELECT COUNT(*) FROM `{}`", t)), "0") << t;
        }
        (void)RawConnection().tryExec(
            fmt::format("DROP ROLE IF EXISTS mig_r_{}", dst.name().substr(9)));
    }
}

// With all nine tables absent, the message names only `user`, the first in the order of
// nineTables.
TEST(CleanTarget, ATargetWithoutAnyOfTheTablesIsNamedInTheRefusal) {
    TempDatabase dst(TempDatabase::Schema::Empty);
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    Status st = cleanTarget(h.db(), true, out.console());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              fmt::format("清空目标库失败: table user does not exist in database `{}`, or this "
                          "user has no right on it; nothing was emptied",
                          dst.name()));
}

// XA transactions prepared by sessions that are gone, as another application leaves them: each
// keeps its row locks, but no metadata lock, until someone ends it. They are rolled back when
// the object goes away, else their databases could not be dropped: declare it after them.
class PreparedElsewhere {
  public:
    PreparedElsewhere() = default;
    PreparedElsewhere(const PreparedElsewhere&) = delete;
    PreparedElsewhere& operator=(const PreparedElsewhere&) = delete;
    ~PreparedElsewhere() {
        RawConnection conn;
        for (const std::string& xid : xids_) {
            // Until the server has ended the session that prepared it, the branch is that
            // session's, and any other is told XAER_NOTA.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (conn.tryExec("XA ROLLBACK " + xid).starts_with("Error 1397 ") &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // `writes` on `database` in XA transaction `xid` (as XA START takes it), prepared, and the
    // session closed.
    void prepare(const std::string& database, const std::string& xid,
                 const std::vector<std::string>& writes) {
        xids_.push_back(xid);
        RawConnection conn(database);
        conn.exec("XA START " + xid);
        for (const std::string& w : writes) conn.exec(w);
        conn.exec("XA END " + xid);
        conn.exec("XA PREPARE " + xid);
    }

  private:
    std::vector<std::string> xids_;
};

// Another application's XA transaction, prepared on a row of the target's user_device, its
// session gone: it holds no metadata lock, so LOCK TABLES alone would be granted and the
// truncation of user_device would wait, after user and user_auth_methods were emptied. Step 5
// waits for it while it locks the nine, and stops with nothing emptied. XA RECOVER shows every
// prepared transaction of the server and not what it locks: the run names the others' (a few
// of them, and how many more) before step 3, but not the tool's own branches of another
// database, and goes on. The server's row-lock wait is two seconds here, and its global
// innodb_table_locks off: the run sets its own.
TEST(CleanTarget, AnotherApplicationsPreparedXaOnATableStopsTheStepBeforeAnythingIsEmptied) {
    PrivateServer server("--innodb-lock-wait-timeout=2 --innodb-table-locks=0");
    ASSERT_EQ(server.startError(), "");
    TempDatabase src, dst, elsewhere;
    loadE2eSource(src);
    loadE2eTarget(dst);
    PreparedElsewhere prepared;
    ASSERT_NO_FATAL_FAILURE(prepared.prepare(
        dst.name(), "'x'", {"UPDATE user_device SET identifier = 'held' WHERE id = 70"}));
    for (int i = 1; i <= 4; ++i)
        ASSERT_NO_FATAL_FAILURE(prepared.prepare(
            elsewhere.name(), fmt::format("'y{}'", i),
            {fmt::format("INSERT INTO user_device (id, user_id, identifier) VALUES ({}, 1, 'y')",
                         i)}));
    // A branch of the tool's own on the other database, as a run killed there left it.
    const std::string toolBranch =
        fmt::format("X'{}',X'{}',1836086577", hexOf("migrate_paid_users step7 20260101T000000Z-1"),
                    hexOf("1/2 " + elsewhere.name()));
    ASSERT_NO_FATAL_FAILURE(prepared.prepare(
        elsewhere.name(), toolBranch,
        {"INSERT INTO user_device (id, user_id, identifier) VALUES (9, 1, 'tool')"}));
    const std::string before = dumpTables(dst, allTables());

    const MigrationRun run = runMigration(src, dst, {"-clean"});
    EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
    EXPECT_TRUE(isFatalLine(run.result.err,
                            "清空目标库失败: could not lock the nine tables before emptying "
                            "them: Error 1205 (HY000): Lock wait timeout exceeded; try "
                            "restarting transaction; nothing was emptied"))
        << run.result.err;
    EXPECT_TRUE(stoppedInStep(run.result.out, 5)) << run.result.out;
    EXPECT_NE(withoutLogEntries(run.result.out)
                  .find("[2/9] 连接目标数据库... OK\n"
                        "  注意: 服务器上有其他应用已准备的 XA 事务 \"x\", \"y1\", \"y2\" 及另外 2 "
                        "个（XA RECOVER 所列）；若它们持有要迁移的表上的锁，第 5 步会在清空任何表"
                        "之前停止，第 7 步遇到这些锁会等待\n"
                        "[3/9] "),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(dumpTables(dst, allTables()), before);
}

}  // namespace
}  // namespace mig::test
