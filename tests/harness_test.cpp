// The test-support library itself: the server variable, fresh databases with the schema, raw
// queries and table dumps, the program runner that end-to-end tests rely on, and the relay
// that records what a client sends.

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

// Drives the helpers against the live test server and real /bin/sh children, so a fault in the
// harness shows up here and not as a puzzling failure in another suite. A TempDatabase lasts as
// long as its scope, which is why some tests copy names out and look at the server again after the
// closing brace. Helpers that fail the running test by themselves are watched through an
// intercepting reporter, and the relay is read only after its clients have closed.
TEST(ServerVariable, ParsesOnlyTheDocumentedForm) {
    struct Case {
        const char* text;
        bool ok;
        const char* user;
        const char* password;
        const char* host;
        unsigned port;
    };
    // The user ends at the first colon, so "u:p:q" gives the password "p:q". A password may be
    // empty but a user may not, and ports 1 and 65535 are accepted while 0 and 65536 are refused.
    const Case cases[] = {
        {"migrate:0a1b2c@tcp(127.0.0.1:3307)/", true, "migrate", "0a1b2c", "127.0.0.1", 3307},
        {"u:p:q@tcp(localhost:1)/", true, "u", "p:q", "localhost", 1},
        {"u:@tcp(127.0.0.1:65535)/", true, "u", "", "127.0.0.1", 65535},
        {"", false, "", "", "", 0},
        {"migrate@tcp(127.0.0.1:3307)/", false, "", "", "", 0},
        {":pw@tcp(127.0.0.1:3307)/", false, "", "", "", 0},
        {"u:p@tcp(127.0.0.1:3307)", false, "", "", "", 0},
        {"u:p@tcp(127.0.0.1:3307)/db", false, "", "", "", 0},
        {"u:p@tcp(127.0.0.1)/", false, "", "", "", 0},
        {"u:p@tcp(127.0.0.1:0)/", false, "", "", "", 0},
        {"u:p@tcp(127.0.0.1:65536)/", false, "", "", "", 0},
        {"u:p@tcp(127.0.0.1:33x)/", false, "", "", "", 0},
        {"u:p@unix(/tmp/s)/", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        std::optional<ServerInfo> got = parseServerVariable(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << "case: " << c.text;
        // A refused text has no fields to compare; the empty strings and the zero port in its row
        // are only fillers.
        if (!got) continue;
        EXPECT_EQ(got->user, c.user) << "case: " << c.text;
        EXPECT_EQ(got->password, c.password) << "case: " << c.text;
        EXPECT_EQ(got->host, c.host) << "case: " << c.text;
        EXPECT_EQ(got->port, c.port) << "case: " << c.text;
    }
}

TEST(ServerVariable, DsnsAreBuiltFromTheEnvironment) {
    TempDatabase db(TempDatabase::Schema::Empty);
    std::string base = fmt::format("{}:{}@tcp({}:{})/", serverUser(), serverPassword(),
                                   serverHost(), serverPort());
    EXPECT_EQ(serverDsnBase(), base);
    // Without an argument dsn() adds the usual parameters; an empty argument drops the question
    // mark along with them.
    EXPECT_EQ(db.dsn(), base + db.name() + "?charset=utf8mb4&parseTime=True&loc=Local");
    EXPECT_EQ(db.dsn(""), base + db.name());
    // The helper's own connection has the new database selected, so the tests can name tables
    // without a prefix.
    EXPECT_EQ(db.scalar("SELECT DATABASE()"), db.name());
}

// The schema's tables and columns are compared with the record types' column lists in
// model_columns_test.cpp.

TEST(TempDatabaseTest, SchemaKeepsNullsZeroDatesAndUniqueIndexes) {
    // Without Schema::Empty the database starts with the tables already in it.
    TempDatabase db;
    // A row of NULLs everywhere but the key, and the all-zero date the tool writes.
    db.exec("INSERT INTO `user` (`id`) VALUES (7)");
    // This passes only if the session's SQL mode admits zero dates: strict mode together with
    // NO_ZERO_DATE would refuse the row.
    db.exec(
        "INSERT INTO `user_family_member` (`user_id`, `joined_at`) "
        "VALUES (5, '0000-00-00 00:00:00')");
    EXPECT_EQ(db.dumpTable("user", "id", "id,password,enable,created_at,deleted_at"),
              "id|password|enable|created_at|deleted_at\n7|NULL|NULL|NULL|NULL\n");
    EXPECT_EQ(db.scalar("SELECT joined_at FROM user_family_member"), "0000-00-00 00:00:00.000");

    // tryExec() hands the server's error back as text and leaves the test running, which suits
    // statements that are meant to fail.
    std::string err = db.tryExec("INSERT INTO `user_family_member` (`user_id`) VALUES (5)");
    EXPECT_NE(err.find("Error 1062 (23000): Duplicate entry '5'"), std::string::npos) << err;
    db.exec("INSERT INTO `user_family` (`owner_user_id`) VALUES (9)");
    err = db.tryExec("INSERT INTO `user_family` (`owner_user_id`) VALUES (9)");
    EXPECT_NE(err.find("Error 1062"), std::string::npos) << err;
    // An empty string means success. Owner 10 goes in, so it was the repeated 9 that was refused
    // and not a second row as such.
    EXPECT_EQ(db.tryExec("INSERT INTO `user_family` (`owner_user_id`) VALUES (10)"), "");
}

TEST(TempDatabaseTest, DumpRendersEveryColumnNullsAndEscapes) {
    TempDatabase db;
    // Escapes are undone twice on the way in: C++ turns x\\\\y into x\\y and SQL turns that into
    // x\y. The dump then doubles the backslash again.
    db.exec(
        "INSERT INTO `system` (`id`, `category`, `key`, `value`, `type`, `desc`, "
        "`created_at`) VALUES (2, 'site', 'a|b', 'line1\\nline2', NULL, '', "
        "'2024-03-01 12:30:00.120'), (1, 'x\\\\y', 'k', 'v', 'string', 't\\tab', NULL)");
    // Line breaks, tabs and bars inside values are escaped, so a row stays on one line and a bare
    // bar separates columns. An empty string leaves nothing between the bars, while NULL is
    // spelled out.
    EXPECT_EQ(db.dumpTable("system"),
              "id|category|key|value|type|desc|created_at|updated_at\n"
              "1|x\\\\y|k|v|string|t\\tab|NULL|NULL\n"
              "2|site|a\\|b|line1\\nline2|NULL||2024-03-01 12:30:00.120|NULL\n");
    EXPECT_EQ(db.dumpTable("system", "id DESC", "id"), "id\n2\n1\n");
    // NULL and the text 'NULL' look alike in a dump, so a test that depends on the difference has
    // to ask with a query of its own.
    EXPECT_EQ(db.dumpQuery("SELECT NULL AS n, 'NULL' AS s"), "n|s\nNULL|NULL\n");
}

TEST(TempDatabaseTest, NamesAreUniqueAndDatabasesAreDropped) {
    std::string first, second;
    {
        TempDatabase a(TempDatabase::Schema::Empty);
        TempDatabase b(TempDatabase::Schema::Empty);
        first = a.name();
        second = b.name();
        EXPECT_NE(first, second);
        // 64 characters is the server's limit for a database name.
        EXPECT_LE(first.size(), 64u);
    }
    // Both destructors have run by now, so the question goes over a connection that belongs to
    // neither database.
    RawConnection conn;
    EXPECT_EQ(conn.scalar(fmt::format("SELECT COUNT(*) FROM information_schema.schemata "
                                      "WHERE schema_name IN ('{}', '{}')",
                                      first, second)),
              "0");
}

TEST(TempDatabaseTest, FailedStatementsFailTheTestWithTheServerError) {
    TempDatabase db(TempDatabase::Schema::Empty);
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // While the reporter lives, failures on this thread are collected in results and do not
        // fail this test. The fatal failure only returns from exec(), so the next two calls still
        // run.
        db.exec("SELEC 1");
        // No row is not a server error, yet scalar() records a failure for it and returns an empty
        // optional.
        EXPECT_FALSE(db.scalar("SELECT 1 FROM DUAL WHERE 1 = 0").has_value());
        EXPECT_TRUE(db.queryRows("SELECT * FROM no_such_table").empty());
    }
    // The count also vouches for the two EXPECTs above: had one of them failed, it would have been
    // intercepted too and the size would not be 3. It is an ASSERT because the lookups below need
    // those entries.
    ASSERT_EQ(results.size(), 3);
    EXPECT_TRUE(results.GetTestPartResult(0).fatally_failed());
    std::string first = results.GetTestPartResult(0).message();
    EXPECT_NE(first.find("Error 1064 (42000)"), std::string::npos) << first;
    EXPECT_NE(first.find("SELEC 1"), std::string::npos) << first;
    // The message carries the file of the calling test, so a failed statement can be traced to the
    // test that sent it.
    EXPECT_NE(first.find("harness_test.cpp"), std::string::npos) << first;
    EXPECT_NE(std::string(results.GetTestPartResult(1).message()).find("no value"),
              std::string::npos);
    EXPECT_NE(std::string(results.GetTestPartResult(2).message()).find("Error 1146"),
              std::string::npos);
    EXPECT_NE(db.tryExec("SELEC 1").find("Error 1064"), std::string::npos);
}

// A statement ends at a semicolon that closes its line, blanks after it allowed. A comment in
// front of a statement stays in its text, but a chunk of comments alone is dropped, since the
// server rejects an empty query.
TEST(SplitStatements, CutsAtSemicolonLineEndsAndSkipsCommentChunks) {
    // A ";" inside a line does not cut; the last statement may end without a line break.
    EXPECT_EQ(splitStatements("-- head\nCREATE TABLE a (x int);\n\n-- only a comment\n;\n"
                              "INSERT INTO a VALUES (';');\nSELECT 1;  \n"),
              (std::vector<std::string>{"-- head\nCREATE TABLE a (x int)",
                                        "INSERT INTO a VALUES (';')", "SELECT 1"}));
    EXPECT_EQ(splitStatements("SELECT 1;"), std::vector<std::string>{"SELECT 1"});
    EXPECT_EQ(splitStatements("SELECT 1"), std::vector<std::string>{"SELECT 1"});
    EXPECT_TRUE(splitStatements("\n-- nothing\n").empty());
}

TEST(RunProgram, CapturesBothStreamsAndTheExitStatus) {
    RunResult r = runProgram("/bin/sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
}

// A runner that read one stream to its end before the other would hang here: the child would block
// on the full second pipe and never close the first.
TEST(RunProgram, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // Far beyond a pipe's buffer on each stream, written alternately.
    RunResult r = runProgram("/bin/sh",
                             {"-c",
                              "i=0; while [ $i -lt 2000 ]; do "
                              "printf '%0500d\\n' $i; printf '%0500d\\n' $i >&2; i=$((i+1)); done"},
                             {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0);
    // Each line is 500 digits and a line break, so 2000 lines make 1,002,000 bytes per stream.
    EXPECT_EQ(r.out.size(), 2000u * 501);
    EXPECT_EQ(r.err.size(), 2000u * 501);
    EXPECT_EQ(r.out, r.err);
}

TEST(RunProgram, PassesArgumentsAndExtraEnvironment) {
    // The argument after the script becomes $0, so "sh" fills that place and "a b" arrives as $1
    // with its space intact. The value "x=1" shows that only the first equals sign separates name
    // from value.
    RunResult r =
        runProgram("/bin/sh", {"-c", "printf '%s|%s|%s' \"$1\" \"$MIG_X\" \"$HOME\"", "sh", "a b"},
                   {{"MIG_X", "x=1"}, {"HOME", "/nowhere"}});
    EXPECT_EQ(r.out, "a b|x=1|/nowhere");
    EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProgram, ReportsSignalsTimeoutsAndMissingPrograms) {
    RunResult killed = runProgram("/bin/sh", {"-c", "kill -TERM $$"});
    // A process ended by a signal has no exit status, so exitCode is -1 and signal holds the
    // number; after a normal exit signal is 0.
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(killed.signal, SIGTERM);

    // Killed by the time-out, not ended by the sleep.
    RunResult slow = runProgram("/bin/sh", {"-c", "printf started; sleep 30"}, {},
                                std::chrono::milliseconds(300));
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.signal, SIGKILL);
    // What the program wrote before it was killed is still returned.
    EXPECT_EQ(slow.out, "started");

    RunResult missing = runProgram("/nonexistent/program", {});
    // started separates a program that could not be executed from one that ran and failed; the
    // reason is put in err.
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.err.find("cannot execute /nonexistent/program"), std::string::npos)
        << missing.err;
}

TEST(RunProgram, TheBuiltBinaryIsThereToRun) {
    EXPECT_TRUE(std::filesystem::exists(binaryPath())) << binaryPath();
}

// A client connection through the relay, closed when it goes away.
class RelayedClient {
  public:
    RelayedClient(const WireRelay& wire, const TempDatabase& db) : mysql_(mysql_init(nullptr)) {
        // The client refuses statements above its own packet limit, so it is raised to 64 MiB, and
        // before connecting, when the option takes effect.
        unsigned long packet = 64ul << 20;
        mysql_options(mysql_, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
        // The address is numeric on purpose: for "localhost" the client library would take the
        // Unix socket and bypass the relay. A failure is only recorded, because a fatal assertion
        // cannot be used in a constructor.
        if (!mysql_real_connect(mysql_, "127.0.0.1", serverUser().c_str(), serverPassword().c_str(),
                                db.name().c_str(), wire.port(), nullptr, 0))
            ADD_FAILURE() << "through the relay: " << mysql_error(mysql_);
    }
    ~RelayedClient() { mysql_close(mysql_); }
    // The handle has one owner; a copy would close it a second time.
    RelayedClient(const RelayedClient&) = delete;
    RelayedClient& operator=(const RelayedClient&) = delete;

    void query(const std::string& sql) {
        EXPECT_EQ(mysql_real_query(mysql_, sql.data(), sql.size()), 0) << mysql_error(mysql_);
        // A result has to be taken off the connection before the next command, or the client
        // reports commands out of sync. Statements without rows, such as CREATE TABLE, give null
        // here.
        if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
    }
    // The text travels with the prepare and the execute sends only the statement's number, so the
    // relay records it once. Nothing is bound or fetched, so the statement must have no parameters
    // and return no rows.
    void prepareAndRun(const std::string& sql) {
        MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
        EXPECT_EQ(mysql_stmt_prepare(stmt, sql.data(), sql.size()), 0) << mysql_error(mysql_);
        EXPECT_EQ(mysql_stmt_execute(stmt), 0) << mysql_stmt_error(stmt);
        mysql_stmt_close(stmt);
    }

  private:
    MYSQL* mysql_;
};

// Each connection's queries and prepared statements in the order sent, the login left out, a
// statement longer than one packet (16 MiB) whole.
TEST(WireRelayTest, RecordsTheTextsEachConnectionSent) {
    TempDatabase db(TempDatabase::Schema::Empty);
    WireRelay wire;
    // A little over 17 MiB, so the text is split over two packets and the relay has to join them.
    const std::string longQuery = "SELECT LENGTH('" + std::string((17u << 20) + 3, 'x') + "')";
    {
        // The order of connecting decides the index in sentTexts(): first is 0, second is 1. The
        // calls below alternate to show that texts are kept per connection, and the INSERT needs
        // the table that second has just created.
        RelayedClient first(wire, db);
        RelayedClient second(wire, db);
        first.query("SELECT 1");
        second.query("CREATE TABLE t (id INT)");
        first.prepareAndRun("INSERT INTO t VALUES (1)");
        first.query(longQuery);
        second.query("SELECT COUNT(*) FROM t");
    }
    const auto sent = wire.sentTexts();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 3u);
    EXPECT_EQ(sent[0][0], "SELECT 1");
    EXPECT_EQ(sent[0][1], "INSERT INTO t VALUES (1)");
    // Compared with == inside EXPECT_TRUE so that a mismatch prints a size and not 17 MiB of text
    // twice.
    EXPECT_TRUE(sent[0][2] == longQuery) << sent[0][2].size() << " bytes";
    EXPECT_EQ(sent[1],
              (std::vector<std::string>{"CREATE TABLE t (id INT)", "SELECT COUNT(*) FROM t"}));
    // The relay also passes on what it records: the prepared INSERT reached the server exactly
    // once.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM t"), "1");
}

}  // namespace
}  // namespace mig::test
