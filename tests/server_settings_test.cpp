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
#include "db/target_session.h"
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

TEST(TargetSession, TheTargetsSessionIsSetWhateverTheGlobals) {
    TempDatabase db(TempDatabase::Schema::Empty);
    Recorder rec;
    DbSettings settings = rec.settings();
    settings.sessionSetup = targetSessionStatement();
    auto h = openDb(db.dsn(), settings);
    ASSERT_TRUE(h.ok()) << h.error().message;
    auto rows = fetchRows(**h,
                          "SELECT @@session.sql_mode, @@session.sql_safe_updates, "
                          "@@session.lock_wait_timeout");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_EQ(*r[0].get<std::string>(), "STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION");
    EXPECT_EQ(r[1], Value(int64_t{0}));
    EXPECT_EQ(r[2], Value(uint64_t{60}));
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
// only warn; the tool's session makes it an error of step 7, which leaves none of its rows.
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
    EXPECT_TRUE(isFatalLine(run.result.err,
                            "写入失败: 写入 subscribe 失败: Error 1406 (22001): Data too long for "
                            "column 'note' at row 1"))
        << run.result.err;
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM user_subscribe"), "0");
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
