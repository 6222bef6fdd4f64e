// Servers with unusual but legal global settings: a global sql_mode and safety switch that
// would change what is written or refuse the tool's statements, and a low
// max_prepared_stmt_count. Each test starts a private server, so that its globals never reach
// the tests sharing the ordinary one; the source stays on the ordinary server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection.h"
#include "db/datetime.h"
#include "db/db.h"
#include "db/session_setup.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/private_server.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// A run of the binary from `srcDsn` (on the ordinary server) into `dst`, with the window of
// its own times as runMigration gives it.
MigrationRun migrateFrom(const std::string& srcDsn, TempDatabase& dst) {
    const Zone z = loadZone(std::string(e2eZone)).value();
    MigrationRun run;
    const DateTime before = clockNow();
    run.result =
        runBinary({"-src", srcDsn, "-dst", dst.dsn(), "-clean"}, {{"TZ", std::string(e2eZone)}});
    const DateTime after = clockNow();
    run.windowStart = formatWireDateTime(DateTime::fromUnix(before.unixSeconds() - 1), z).value();
    run.windowEnd = formatWireDateTime(DateTime::fromUnix(after.unixSeconds() + 2), z).value();
    return run;
}

// Every session variable that the tool pins, read back on a server whose globals say the
// opposite of each.
TEST(PinnedSession, EachConnectionSetsItsSessionWhateverTheGlobals) {
    PrivateServer server("");
    ASSERT_EQ(server.startError(), "");
    TempDatabase db(TempDatabase::Schema::Empty);
    struct Pin {
        const char* hostileGlobal;  // SET GLOBAL ...
        const char* variable;       // @@session.<variable>
        const char* expected;       // as text
    };
    const Pin pins[] = {
        {"sql_mode = 'PAD_CHAR_TO_FULL_LENGTH,EMPTY_STRING_IS_NULL,ANSI_QUOTES'", "sql_mode",
         "NO_AUTO_VALUE_ON_ZERO,STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION"},
        {"sql_select_limit = 3", "sql_select_limit", "18446744073709551615"},
        {"max_join_size = 1", "max_join_size", "18446744073709551615"},
        {"sql_big_selects = 0", "sql_big_selects", "ON"},
        {"max_statement_time = 0.001", "max_statement_time", "0.000000"},
        {"completion_type = 'RELEASE'", "completion_type", "NO_CHAIN"},
        {"autocommit = 0", "autocommit", "ON"},
        {"tx_isolation = 'READ-COMMITTED'", "tx_isolation", "REPEATABLE-READ"},
        {"foreign_key_checks = 0", "foreign_key_checks", "ON"},
        {"unique_checks = 0", "unique_checks", "ON"},
        {"check_constraint_checks = 0", "check_constraint_checks", "ON"},
        {"sql_auto_is_null = 1", "sql_auto_is_null", "OFF"},
        {"sql_safe_updates = 1", "sql_safe_updates", "OFF"},
        {"lock_wait_timeout = 1", "lock_wait_timeout", "60"},
        {"in_predicate_conversion_threshold = 5", "in_predicate_conversion_threshold", "0"},
    };
    RawConnection admin;
    for (const Pin& p : pins) admin.exec(std::string("SET GLOBAL ") + p.hostileGlobal);
    Recorder rec;
    DbSettings settings = rec.settings();
    settings.sessionSetup = pinnedSession();
    auto h = openDb(db.dsn(), settings);
    std::string select;
    for (const Pin& p : pins)
        select += fmt::format("{}CAST(@@session.{} AS CHAR)", select.empty() ? "SELECT " : ", ",
                              p.variable);
    auto rows = h.ok() ? fetchRows(**h, select) : Result<ValueRows>(h.error());
    // The globals go back before anything can fail, so that the server's other users (this
    // test's own connections) are not left with them.
    for (const Pin& p : pins) {
        std::string global = p.hostileGlobal;
        admin.exec("SET GLOBAL " + global.substr(0, global.find(" =")) + " = DEFAULT");
    }
    ASSERT_TRUE(h.ok()) << h.error().message;
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    for (size_t i = 0; i < std::size(pins); ++i) {
        const std::string* got = rows->front().at(i).get<std::string>();
        EXPECT_EQ(got ? *got : "NULL", pins[i].expected) << pins[i].variable;
    }
}

// One hostile global at a time, on a server that holds both the source and the target: each
// would give a wrong copy (sql_select_limit, PAD_CHAR_TO_FULL_LENGTH), fail a step after the
// target was emptied (max_join_size, completion_type) or fail the read-back of -verify; with
// the pinned sessions the target ends as on a server with the usual globals.
TEST(PinnedSession, HostileGlobalsOnBothServersChangeNothing) {
    PrivateServer server("");
    ASSERT_EQ(server.startError(), "");
    TempDatabase src;
    loadE2eSource(src);
    // A fixed-width column, which PAD_CHAR_TO_FULL_LENGTH would read with its padding.
    src.exec("ALTER TABLE user_device MODIFY short_code CHAR(20) NULL DEFAULT NULL");
    TempDatabase plainDst;
    loadE2eTarget(plainDst);
    MigrationRun plain = runMigration(src, plainDst, {"-clean", "-verify"});
    ASSERT_EQ(plain.result.exitCode, 0) << plain.result.out << plain.result.err;

    const char* hostile[] = {
        "sql_select_limit = 2",
        "max_join_size = 1",
        "max_statement_time = 0.000001",
        "completion_type = 'RELEASE'",
        "sql_mode = 'PAD_CHAR_TO_FULL_LENGTH'",
        "autocommit = 0",
        "tx_isolation = 'READ-UNCOMMITTED'",
    };
    RawConnection admin;
    for (const char* global : hostile) {
        TempDatabase dst;
        loadE2eTarget(dst);
        admin.exec(std::string("SET GLOBAL ") + global);
        MigrationRun run = runMigration(src, dst, {"-clean", "-verify"});
        std::string name = global;
        admin.exec("SET GLOBAL " + name.substr(0, name.find(" =")) + " = DEFAULT");
        EXPECT_EQ(run.result.exitCode, 0) << global << "\n" << run.result.out << run.result.err;
        EXPECT_EQ(run.result.err, "") << global;
        for (const std::string& t : allTables())
            EXPECT_EQ(targetRows(dst, t, run), targetRows(plainDst, t, plain))
                << global << ": " << t;
    }
}

// A server that ignores the handshake's charset leaves a session of its own default (latin1
// here): texts would be stored as mojibake with exit 0. Each opening reads the session's
// character sets and refuses what it did not ask for; a DSN charset sets them all.
TEST(PinnedSession, AServerThatIgnoresTheHandshakesCharsetIsRefusedUnlessTheDsnNamesOne) {
    PrivateServer server(
        "--skip-character-set-client-handshake --character-set-server=latin1 "
        "--collation-server=latin1_swedish_ci");
    ASSERT_EQ(server.startError(), "");
    TempDatabase src, dst;
    loadE2eSource(src);
    struct Case {
        const char* params;
        const char* error;  // empty: the opening succeeds
    };
    const Case cases[] = {
        {"parseTime=True",
         "the session's character sets are not the utf8mb4 that the tool sends and reads (client "
         "latin1, connection latin1, results latin1): the server ignores the charset of the "
         "client's handshake (skip-character-set-client-handshake?); add charset=utf8mb4 to the "
         "DSN"},
        {"charset=utf8mb4&parseTime=True", ""},
    };
    for (const Case& c : cases) {
        Recorder rec;
        auto h = openDb(dst.dsn(c.params), rec.settings());
        EXPECT_EQ(h.ok() ? "" : h.error().message, c.error) << c.params;
    }
    RunResult run = runBinary({"-src", src.dsn(), "-dst", dst.dsn("parseTime=True"), "-clean"},
                              {{"TZ", std::string(e2eZone)}});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(isFatalLine(run.err, std::string("目标库连接失败: ") + cases[0].error)) << run.err;
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM `user`"), "0");
}

// EMPTY_STRING_IS_NULL would store '' as NULL, NO_ZERO_DATE refuse the zero date-time in step
// 7, sql_safe_updates refuse step 6's DELETE after step 5 has truncated: with the tool's own
// session the target ends exactly as on a server with the usual globals.
TEST(TargetSession, HostileGlobalsChangeNothingThatIsWritten) {
    TempDatabase src;
    loadE2eSource(src);
    // A zero date-time in a column that the copy writes as read.
    src.exec("UPDATE `user` SET last_login_time = '0000-00-00 00:00:00' WHERE id = 1");
    const std::string srcDsn = src.dsn();

    PrivateServer server("");
    ASSERT_EQ(server.startError(), "");
    TempDatabase plainDst, hostileDst;
    loadE2eTarget(plainDst);
    loadE2eTarget(hostileDst);
    MigrationRun plain = migrateFrom(srcDsn, plainDst);
    ASSERT_EQ(plain.result.exitCode, 0) << plain.result.out << plain.result.err;

    RawConnection admin;
    admin.exec(
        "SET GLOBAL sql_mode = "
        "'STRICT_TRANS_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE,EMPTY_STRING_IS_NULL'");
    admin.exec("SET GLOBAL sql_safe_updates = 1");
    MigrationRun hostile = migrateFrom(srcDsn, hostileDst);
    admin.exec("SET GLOBAL sql_mode = DEFAULT");
    admin.exec("SET GLOBAL sql_safe_updates = DEFAULT");

    EXPECT_EQ(hostile.result.exitCode, 0) << hostile.result.out << hostile.result.err;
    EXPECT_EQ(hostile.result.err, "");
    for (const std::string& t : allTables())
        EXPECT_EQ(targetRows(hostileDst, t, hostile), targetRows(plainDst, t, plain)) << t;
    EXPECT_EQ(hostileDst.scalar("SELECT last_login_time FROM `user` WHERE id = 1"),
              "0000-00-00 00:00:00.000");
}

// Without strict mode the server would cut a text longer than the target's column short and
// only warn; a column narrower than the source's is found before anything is written.
TEST(TargetSession, ANonStrictGlobalModeCannotCutALongTextShort) {
    TempDatabase src;
    loadE2eSource(src);
    const std::string srcDsn = src.dsn();

    PrivateServer server("--sql-mode=NO_ENGINE_SUBSTITUTION");
    ASSERT_EQ(server.startError(), "");
    TempDatabase dst;
    dst.exec("ALTER TABLE user_subscribe MODIFY note VARCHAR(4) NOT NULL DEFAULT ''");
    MigrationRun run = migrateFrom(srcDsn, dst);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
    EXPECT_TRUE(isFatalLineAfter(
        run.result.err, {"  user_subscribe.note: 目标列 varchar(4) 存不下源列 text 的长度"},
        "写入前检查未通过，未清空、未写入任何数据: 目标库有 1 处问题（见上）"))
        << run.result.err;
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM user_subscribe"), "0");
}

// A server with a binary log in STATEMENT format refuses bulk execution ("Only row based
// replication supported for bulk operations"): the handle reads the format when it opens and
// sends one statement per row there. Such a log takes InnoDB writes only at REPEATABLE READ
// or above (error 1665 at READ COMMITTED), which the pinned session gives whatever the
// server's global isolation. Either way the run leaves what it leaves elsewhere.
TEST(BinaryLog, AStatementFormatLogTakesTheWholeRunOneRowAtATime) {
    TempDatabase src;
    loadE2eSource(src);
    const std::string srcDsn = src.dsn();
    TempDatabase plainDst;
    loadE2eTarget(plainDst);
    MigrationRun plain = migrateFrom(srcDsn, plainDst);
    ASSERT_EQ(plain.result.exitCode, 0) << plain.result.out << plain.result.err;

    PrivateServer server("--log-bin=mig-bin --server-id=7 --binlog-format=STATEMENT");
    ASSERT_EQ(server.startError(), "");
    RawConnection admin;
    for (const char* isolation : {"REPEATABLE-READ", "READ-COMMITTED"}) {
        SCOPED_TRACE(isolation);
        TempDatabase dst;
        loadE2eTarget(dst);
        // For the sessions that open from now on: the tool's.
        admin.exec(fmt::format("SET GLOBAL tx_isolation = '{}'", isolation));
        MigrationRun run = migrateFrom(srcDsn, dst);
        admin.exec("SET GLOBAL tx_isolation = 'REPEATABLE-READ'");
        EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.err, "");
        for (const std::string& t : allTables())
            EXPECT_EQ(targetRows(dst, t, run), targetRows(plainDst, t, plain)) << t;
        auto h = openDb(dst.dsn(), Recorder().settings());
        ASSERT_TRUE(h.ok()) << h.error().message;
        EXPECT_TRUE((*h)->serverLimits().statementBinlog);
    }
}

// With 24 statements for the whole server, the cache of each connection stays a quarter of
// it, and a connection that runs out all the same gives back what it keeps and prepares again.
TEST(PreparedStatementSlots, AServerWithFewSlots) {
    TempDatabase src;
    loadE2eSource(src);
    const std::string srcDsn = src.dsn();

    PrivateServer server("--max-prepared-stmt-count=24");
    ASSERT_EQ(server.startError(), "");
    {
        TempDatabase dst;
        loadE2eTarget(dst);
        MigrationRun run = migrateFrom(srcDsn, dst);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.err, "");
    }

    TempDatabase db(TempDatabase::Schema::Empty);
    Recorder rec;
    auto h = openDb(db.dsn(), rec.settings());
    ASSERT_TRUE(h.ok()) << h.error().message;
    EXPECT_EQ((*h)->serverLimits().maxPreparedStmtCount, 24u);
    // Another session takes all but three of the slots.
    RawConnection other;
    for (int i = 0; i < 21; ++i) other.exec(fmt::format("PREPARE s{} FROM 'SELECT {}'", i, i));
    for (int i = 0; i < 10; ++i) {
        auto v = queryIdList(**h, fmt::format("SELECT ? + {}", i), {Value(int64_t{100})});
        ASSERT_TRUE(v.ok()) << "statement " << i << ": " << v.error().message;
        EXPECT_EQ(*v, std::vector<int64_t>{100 + i});
    }
    EXPECT_EQ(rec.logText(), "");
}

}  // namespace
}  // namespace mig::test
