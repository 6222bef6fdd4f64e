// Faults on a real server in the middle of a migration: the target's connection killed during
// steps 7, 8 and 9, the source's during step 4, a row refused deep inside a batched list, and
// the whole target server killed hard during step 7. Each run must end with one fatal line and
// leave every target table exactly as the steps before the fault left it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

// Large enough that each of steps 7, 8 and 9 writes in several groups, each in a savepoint of
// its own.
constexpr int faultUsers = 6000;

// The connection that writes a step's rows is lost in the middle of its work: the relay in
// front of the target drops it at the first savepoint that follows the step's first statement
// of a kind (the statements themselves are prepared, which the relay does not act on), so the
// moment is the same whatever the machine's speed or the threads' order.
TEST(Fault, TargetConnectionKilledInTheMiddleOfEachWritingStep) {
    struct Case {
        int step;
        const char* after;  // a statement the step's connection has sent by then
        const char* fatal;  // the fatal message up to the client's error
        Reached reached;
    };
    // Without a kind where the connection went while a run's savepoint was set, which is no
    // row's statement.
    const Case cases[] = {
        {7, "INSERT INTO `order` ", "写入失败: 写入 [a-z_]+ 失败: .+", Reached::Catalogue},
        {8, "INSERT INTO `user_family` ",
         "家庭组创建失败: (创建(家庭组|家主成员)\\(uid=\\d+\\)失败: )?.+", Reached::Copy},
        {9, "UPDATE `user_device` ",
         "设备拆分失败: ((创建拆分用户失败\\(owner=\\d+, device=\\d+\\)|转移设备失败|"
         "转移 auth_method 失败|查找家庭组失败\\(owner=\\d+\\)|添加家庭成员失败): )?.+",
         Reached::Groups},
    };
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, faultUsers));
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("step {}, after {}", c.step, c.after));
        TempDatabase dst;
        ASSERT_NO_FATAL_FAILURE(dst.execScript(repoFile("scripts/lib/sample_target.sql")));
        WireRelay relay;
        relay.arm({WireRelay::Action::DropCommand, "SAVEPOINT ", c.after, 0, "", false});
        const MigrationRun r = runMigration(src.dsn(), relay.dsn(dst), {"-clean"});
        ASSERT_TRUE(relay.fired()) << r.result.out << r.result.err;

        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_TRUE(isFatalLineMatching(r.result.err, c.fatal)) << r.result.err;
        EXPECT_TRUE(mentionsLostConnection(r.result.err)) << r.result.err;
        EXPECT_TRUE(stoppedInStep(r.result.out, c.step)) << r.result.out;
        EXPECT_GE(countErrorEntries(r.result.out), 1) << r.result.out;
        expectTargetReached(src, dst, c.reached, r);
    }
}

// Holds a write lock on one table of a database from a session of its own until it goes
// away, so that any statement of the binary on that table waits, in plain sight.
class TableLock {
  public:
    TableLock(const TempDatabase& db, std::string_view table) : conn_(db.name()) {
        conn_.exec(fmt::format("LOCK TABLES `{}` WRITE", table));
    }
    void release() { conn_.exec("UNLOCK TABLES"); }

  private:
    RawConnection conn_;
};

TEST(Fault, SourceConnectionKilledDuringStepFourWritesNothing) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
    ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
    const std::string before = dumpTables(dst, allTables());
    RawConnection watcher;
    const int64_t own = ownConnectionId(src);

    // Step 3 does not read user_subscribe; step 4 reads it fifth, after four reads that went
    // through, and waits for the lock until the kill.
    std::optional<BackgroundMigration> run;
    TableLock lock(src, "user_subscribe");
    // One connection: a lock that another session holds would only make the view's opening wait
    // before the tool reads alone.
    run.emplace(src, dst, std::vector<std::string>{"-clean", "-parallel", "1"});
    std::string why;
    std::optional<int64_t> victim = waitForSession(
        watcher, sessionQuery(src.name(), own, "SELECT * FROM `user_subscribe` %"), *run, why);
    ASSERT_TRUE(victim) << why;
    killConnection(*victim);
    lock.release();
    const MigrationRun& r = run->result();

    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(isFatalLineMatching(r.result.err, "读取源库数据失败: .+")) << r.result.err;
    EXPECT_TRUE(mentionsLostConnection(r.result.err)) << r.result.err;
    EXPECT_TRUE(withoutLogEntries(r.result.out).ends_with("[4/9] 读取源库数据... "))
        << r.result.out;
    EXPECT_EQ(countErrorEntries(r.result.out), 1) << r.result.out;
    EXPECT_EQ(dumpTables(dst, allTables()), before) << "the target was written";
}

// Whether the connection that inserted into `table` (as `sent` has its texts) rolled back,
// after its last insert into the table, to a savepoint that it had taken in the same
// transaction before its first, and then rolled back the transaction, without a COMMIT
// anywhere since that first insert.
::testing::AssertionResult rolledBackToASavepointBeforeTheList(
    const std::vector<std::vector<std::string>>& sent, std::string_view table) {
    const std::string insert = fmt::format("INSERT INTO `{}`", table);
    for (const std::vector<std::string>& texts : sent) {
        auto first = std::find_if(texts.begin(), texts.end(),
                                  [&](const std::string& t) { return t.starts_with(insert); });
        if (first == texts.end()) continue;
        std::vector<std::string> savepoints;
        for (auto it = texts.begin(); it != first; ++it) {
            if (*it == "START TRANSACTION" || it->starts_with("XA START ")) savepoints.clear();
            if (it->starts_with("SAVEPOINT ")) savepoints.push_back(it->substr(10));
        }
        auto last = std::find_if(texts.rbegin(), texts.rend(), [&](const std::string& t) {
                        return t.starts_with(insert);
                    }).base();
        if (std::any_of(first, texts.end(), [](const std::string& t) {
                return t == "COMMIT" || t.starts_with("XA PREPARE ") || t.starts_with("XA COMMIT ");
            }))
            return ::testing::AssertionFailure() << "a COMMIT after the first " << insert;
        auto toSavepoint = std::find_if(last, texts.end(), [&](const std::string& t) {
            return t.starts_with("ROLLBACK TO SAVEPOINT ") &&
                   std::find(savepoints.begin(), savepoints.end(), t.substr(22)) !=
                       savepoints.end();
        });
        if (toSavepoint == texts.end())
            return ::testing::AssertionFailure()
                   << "no ROLLBACK TO SAVEPOINT of a savepoint before the first " << insert
                   << " followed the last";
        if (std::none_of(toSavepoint, texts.end(), [](const std::string& t) {
                return t == "ROLLBACK" || t.starts_with("XA ROLLBACK ");
            }))
            return ::testing::AssertionFailure() << "no ROLLBACK after " << *toSavepoint;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no connection sent " << insert;
}

// A trigger of the target refuses the 150th record of one list, which the second batch of
// that list carries: the batch is refused, the list's savepoint rolled back, and the step's
// transaction with it, while steps 5 and 6 stay. What the run sent to the target shows the
// rollbacks (the server's status counters take in a session's counts only when it has
// finished closing it, which may come after the run's end).
TEST(Fault, ARowRefusedInTheSecondBatchOfAListLeavesNothingOfStepSeven) {
    struct Case {
        const char* list;  // as the step's message names it
        const char* table;
    };
    const Case cases[] = {
        {"user", "user"},
        {"auth_methods", "user_auth_methods"},
        {"device", "user_device"},
        {"order", "order"},
        {"subscribe", "user_subscribe"},
        {"iap", "apple_iap_transactions"},
        {"system_logs", "system_logs"},
    };
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, 2000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // Each list is read, and so inserted, in key order.
        std::optional<std::string> id =
            src.scalar(fmt::format("SELECT id FROM `{}` WHERE id IN ({}) ORDER BY id LIMIT 1 "
                                   "OFFSET 149",
                                   c.table, copiedIdsQuery(c.table)));
        ASSERT_TRUE(id) << "fewer than 150 rows to copy into " << c.table;
        TempDatabase dst;
        refuseInserts(dst, c.table, "NEW.id = " + *id);
        WireRelay wire;

        MigrationRun run = runMigration(src.dsn(), wire.dsn(dst), {});
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_TRUE(isFatalLine(
            run.result.err, fmt::format("写入失败: 写入 {} 失败: {}", c.list, refusedByTrigger)))
            << run.result.err;
        EXPECT_TRUE(stoppedInStep(run.result.out, 7)) << run.result.out;
        EXPECT_EQ(countErrorEntries(run.result.out), 1) << run.result.out;
        EXPECT_TRUE(rolledBackToASavepointBeforeTheList(wire.sentTexts(), c.table));
        expectTargetReached(src, dst, Reached::Catalogue, run);
    }
}

// A MariaDB server of this test's own, started by scripts/lib/server.sh, so that killing it
// hard harms no other test. Stopped, and its files deleted, when the object goes away.
class PrivateServer {
  public:
    PrivateServer() {
        // The shared server's variables are in the environment; mig_server_stop must never
        // see its process id.
        RunResult r = bash(
            "unset MIG_SERVER_PID MIG_SERVER_DIR MIG_TEST_SERVER MIG_SERVER_PORT "
            "MIG_SERVER_PASSWORD\n"
            "mig_server_start >&2\n"
            "printf '%s\\n' \"$MIG_SERVER_DIR\" \"$MIG_SERVER_PORT\" \"$MIG_SERVER_PASSWORD\" "
            "\"$MIG_SERVER_PID\"\n",
            false);
        std::istringstream lines(r.out);
        std::string port, pid;
        std::getline(lines, dir_);
        std::getline(lines, port);
        std::getline(lines, password_);
        std::getline(lines, pid);
        if (r.exitCode != 0 || pid.empty()) {
            error_ = r.out + r.err;
            return;
        }
        port_ = static_cast<unsigned>(std::stoul(port));
        pid_ = std::stoi(pid);
    }

    ~PrivateServer() {
        if (!dir_.empty()) (void)bash("mig_server_stop", true);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& startError() const { return error_; }
    unsigned port() const { return port_; }
    const std::string& password() const { return password_; }

    std::string dsn(std::string_view db) const {
        return fmt::format(
            "migrate:{}@tcp(127.0.0.1:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", password_,
            port_, db);
    }

    // A script with scripts/lib sourced and this server's variables set; fails the test when
    // the script fails.
    std::string shell(const std::string& script) {
        RunResult r = bash(script, true);
        EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
        return r.out;
    }

    // SIGKILL, then wait until the process is gone (or left as a zombie for its parent).
    bool killHard() {
        if (pid_ <= 0 || kill(pid_, SIGKILL) != 0) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (kill(pid_, 0) == 0 && !isZombie(pid_)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = 0;
        return true;
    }

    // Starts the server again on its data directory and port, as server.sh first started it;
    // InnoDB recovers from its log before the server answers.
    bool restart() {
        RunResult r = bash(
            "daemon=$(mig_find_binary mariadbd mysqld)\n"
            "\"$daemon\" --no-defaults --user=\"$(id -un)\" --datadir=\"$MIG_SERVER_DIR/data\" "
            "--tmpdir=\"$MIG_SERVER_DIR/tmp\" --socket=\"$MIG_SERVER_SOCKET\" "
            "--pid-file=\"$MIG_SERVER_PIDFILE\" --log-error=\"$MIG_SERVER_LOG\" "
            "--bind-address=127.0.0.1 --port=\"$MIG_SERVER_PORT\" --max-allowed-packet=256M "
            "--innodb-buffer-pool-size=512M --innodb-flush-log-at-trx-commit=2 --skip-log-bin "
            "--character-set-server=utf8mb4 --max-connections=500 "
            ">>\"$MIG_SERVER_LOG\" 2>&1 </dev/null &\n"
            "pid=$!\n"
            "for ((i = 0; i < 1200; i++)); do\n"
            "  kill -0 \"$pid\" 2>/dev/null || { tail -20 \"$MIG_SERVER_LOG\" >&2; exit 1; }\n"
            "  if \"$MIG_SERVER_ADMIN\" --no-defaults --protocol=socket "
            "--socket=\"$MIG_SERVER_SOCKET\" -uroot --connect-timeout=2 ping >/dev/null 2>&1; "
            "then echo \"$pid\"; exit 0; fi\n"
            "  sleep 0.1\n"
            "done\n"
            "echo 'the restarted server did not answer within 120 s' >&2; echo \"$pid\"; exit 1\n",
            true);
        std::string pid = r.out.substr(0, r.out.find('\n'));
        if (!pid.empty()) pid_ = std::stoi(pid);
        if (r.exitCode != 0) error_ = r.err;
        return r.exitCode == 0;
    }

    std::string errorLog() { return shell("cat \"$MIG_SERVER_LOG\""); }

  private:
    static bool isZombie(int pid) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text;
        std::getline(stat, text);
        size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }

    RunResult bash(const std::string& script, bool withServer) {
        std::string prelude = fmt::format(
            "set -euo pipefail\ncd '{}'\nsource scripts/lib/server.sh\n"
            "source scripts/lib/sample_data.sh\n"
            "export MIG_SERVER_CLIENT=$(mig_find_binary mariadb mysql)\n"
            "export MIG_SERVER_ADMIN=$(mig_find_binary mariadb-admin mysqladmin)\n",
            repoRoot());
        EnvVars env;
        if (withServer)
            env = {{"MIG_SERVER_DIR", dir_},
                   {"MIG_SERVER_SOCKET", dir_ + "/mysqld.sock"},
                   {"MIG_SERVER_PIDFILE", dir_ + "/mysqld.pid"},
                   {"MIG_SERVER_LOG", dir_ + "/error.log"},
                   {"MIG_SERVER_PORT", std::to_string(port_)},
                   {"MIG_SERVER_PASSWORD", password_},
                   {"MIG_SERVER_PID", pid_ > 0 ? std::to_string(pid_) : ""}};
        return runProgram("/bin/bash", {"-c", prelude + script}, env, std::chrono::minutes(5));
    }

    std::string dir_, password_, error_;
    unsigned port_ = 0;
    int pid_ = 0;
};

// A plain client session to a PrivateServer; RawConnection serves only the shared server.
class PrivateSession {
  public:
    PrivateSession(const PrivateServer& server, const std::string& database) {
        mysql_ = mysql_init(nullptr);
        unsigned timeout = 10;
        mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(mysql_, "127.0.0.1", "migrate", server.password().c_str(),
                                database.c_str(), server.port(), nullptr, 0)) {
            ADD_FAILURE() << "cannot connect to the private server: " << mysql_error(mysql_);
            mysql_close(mysql_);
            mysql_ = nullptr;
        }
    }
    ~PrivateSession() {
        if (mysql_) mysql_close(mysql_);
    }
    PrivateSession(const PrivateSession&) = delete;
    PrivateSession& operator=(const PrivateSession&) = delete;

    // As RawConnection::tryQuery.
    std::string tryQuery(const std::string& sql, Rows& out) {
        if (!mysql_) return "not connected";
        if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return mysql_error(mysql_);
        MYSQL_RES* res = mysql_store_result(mysql_);
        if (!res) return mysql_field_count(mysql_) == 0 ? "" : mysql_error(mysql_);
        unsigned n = mysql_num_fields(res);
        for (unsigned i = 0; i < n; ++i)
            out.columns.push_back(mysql_fetch_field_direct(res, i)->name);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* len = mysql_fetch_lengths(res);
            Row r;
            for (unsigned i = 0; i < n; ++i)
                r.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i]))
                                   : std::nullopt);
            out.rows.push_back(std::move(r));
        }
        mysql_free_result(res);
        return "";
    }

    std::string scalar(const std::string& sql) {
        Rows rows;
        std::string err = tryQuery(sql, rows);
        EXPECT_EQ(err, "") << sql;
        if (rows.rows.empty() || rows.rows[0].empty()) return "<no row>";
        return rows.rows[0][0].value_or("NULL");
    }

  private:
    MYSQL* mysql_ = nullptr;
};

// The target server dies (SIGKILL) while step 7's branches hold thousands of rows; after
// crash recovery none of them is there, while what steps 5 and 6 committed is. The lists go
// side by side, so any of them may be the one that names the lost connection.
TEST(Fault, TargetServerKilledHardDuringStepSevenRecoversWithoutItsRows) {
    PrivateServer server;
    ASSERT_TRUE(server.running()) << server.startError();
    server.shell(fmt::format(
        "mig_sample_create_db src && mig_sample_fill_source src {} && mig_sample_create_db dst "
        "&& mig_sample_fill_target dst",
        faultUsers));

    PrivateSession watcher(server, "");
    Rows ignored;
    ASSERT_EQ(watcher.tryQuery("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED", ignored),
              "");
    BackgroundMigration run({"-src", server.dsn("src"), "-dst", server.dsn("dst"), "-clean"},
                            {{"TZ", std::string(e2eZone)}});
    std::string why;
    std::optional<int64_t> busy = waitForSession(
        [&](const std::string& sql, Rows& out) { return watcher.tryQuery(sql, out); },
        sessionQuery("dst", -1, "INSERT INTO `order` %",
                     "(SELECT COUNT(*) FROM dst.user_device) > 0"),
        run, why);
    ASSERT_TRUE(busy) << why << "\n" << run.result().result.out << run.result().result.err;
    ASSERT_TRUE(server.killHard());
    const MigrationRun& r = run.result();
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(isFatalLineMatching(r.result.err, "写入失败: 写入 [a-z_]+ 失败: .+"))
        << r.result.err;
    EXPECT_TRUE(mentionsLostConnection(r.result.err)) << r.result.err;
    EXPECT_TRUE(stoppedInStep(r.result.out, 7)) << r.result.out;

    ASSERT_TRUE(server.restart()) << server.startError();
    EXPECT_NE(server.errorLog().find("crash recovery"), std::string::npos)
        << "the server did not recover from a crash:\n"
        << server.errorLog();
    PrivateSession check(server, "dst");
    for (const std::string& t : allTables()) {
        SCOPED_TRACE(t);
        const bool catalogue = t == "subscribe" || t == "payment" || t == "system";
        if (!catalogue) {
            EXPECT_EQ(check.scalar(fmt::format("SELECT COUNT(*) FROM `{}`", t)), "0");
            continue;
        }
        // Step 6 replaced the catalogue with the source's rows: the same ids, and the same
        // values in every column that the copy does not fill from the clock.
        EXPECT_EQ(
            check.scalar(fmt::format("SELECT GROUP_CONCAT(id ORDER BY id) FROM `{}`", t)),
            check.scalar(fmt::format("SELECT GROUP_CONCAT(id ORDER BY id) FROM src.`{}`", t)));
    }
    EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM payment d JOIN src.payment s USING (id) WHERE "
                           "d.name <=> s.name AND d.config <=> s.config AND d.token <=> s.token"),
              check.scalar("SELECT COUNT(*) FROM src.payment"));
}

// The target server killed hard once every branch of step 7 has prepared, as the first
// XA COMMIT goes out, and started again on its data: crash recovery keeps the prepared
// branches. The run waits for the server to take connections again, finds it restarted (so
// that no session of the new server is taken for an old one), commits every branch from new
// connections and goes on: the target is that of a run that met nothing.
TEST(Fault, TargetServerKilledBetweenThePhasesIsWaitedForAndEveryBranchCommitted) {
    PrivateServer server;
    ASSERT_TRUE(server.running()) << server.startError();
    server.shell(
        "mig_sample_create_db src && mig_sample_fill_source src 600 && mig_sample_create_db ref "
        "&& mig_sample_create_db dst");
    const EnvVars tz = {{"TZ", std::string(e2eZone)}};
    const RunResult ref =
        runBinary({"-src", server.dsn("src"), "-dst", server.dsn("ref"), "-clean"}, tz);
    ASSERT_EQ(ref.exitCode, 0) << ref.out << ref.err;

    WireRelay relay("127.0.0.1", server.port());
    // While the server is down the relay hangs up new connections, as a dead port would.
    relay.arm({WireRelay::Action::PauseCommand, "XA COMMIT", "", 0, "", true});
    const std::string dst =
        fmt::format("migrate:{}@tcp(127.0.0.1:{})/dst?charset=utf8mb4&parseTime=True&loc=Local",
                    server.password(), relay.port());
    BackgroundMigration run({"-src", server.dsn("src"), "-dst", dst, "-clean"}, tz);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!relay.fired() && !run.finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(relay.fired()) << run.result().result.out << run.result().result.err;
    ASSERT_TRUE(server.killHard());
    ASSERT_TRUE(server.restart()) << server.startError();
    relay.serveAgain();
    relay.resume();
    const MigrationRun& r = run.result();
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    EXPECT_EQ(r.result.err, "");
    EXPECT_NE(server.errorLog().find("crash recovery"), std::string::npos);

    PrivateSession check(server, "dst");
    Rows prepared;
    ASSERT_EQ(check.tryQuery("XA RECOVER", prepared), "");
    EXPECT_TRUE(prepared.rows.empty()) << prepared.rows.size() << " branches left prepared";
    // Every list of step 7 is there whole, and so are the steps after it: the same ids.
    const auto ids = [&](const std::string& db, const std::string& t) {
        return check.scalar(fmt::format(
            "SELECT CONCAT_WS(',', COUNT(*), SUM(id), BIT_XOR(id), MIN(id), MAX(id)) FROM {}.`{}`",
            db, t));
    };
    for (const std::string& t : allTables())
        EXPECT_EQ(ids("dst", t), ids("ref", t)) << "table " << t;
}

}  // namespace
}  // namespace mig::test
