// Connections against the real server: what goes on the wire (plain or prepared), how values
// are encoded and read back, server and network errors, the pool, and the MariaDB version test.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/connection_pool.h"
#include "db/db.h"
#include "db/server_version.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

// What every new connection asks after its charset: the session's own character sets.
constexpr const char* kCharsetCheck =
    "SELECT @@character_set_client, @@character_set_connection, @@character_set_results";

using test::Recorder;
using test::TempDatabase;

// loc=Local can only be told apart from UTC in a zone that is not UTC: this process runs in
// India's zone (+05:30, no daylight saving), whatever the machine's own zone is.
[[maybe_unused]] const bool kLocalZoneSet = [] {
    // The last argument makes setenv replace a TZ that is already set, so the machine's own zone
    // can't win. The lambda runs while the program's static objects are set up, before main starts
    // a test that could convert a time.
    setenv("TZ", "Asia/Kolkata", 1);
    // Changing the environment alone is not enough: tzset makes the C library read TZ again.
    tzset();
    return true;
}();

// Gives a value as statement text by filling the single placeholder of "?". It serves the failure
// messages, where writing date-times in UTC lets a value read and a value wanted be compared by
// eye, whatever loc the handle had.
std::string show(const Value& v) { return renderStatement("?", {v}, utcZone()); }

// Takes a civil time in UTC, so the cases below state instants and leave the shift into the loc
// zone to the code under test. The milliseconds become nanoseconds: 120 gives 120'000'000, and the
// largest one used, 999, still fits in 32 bits.
DateTime utcAt(int y, int mo, int d, int h, int mi, int s, uint32_t millis = 0) {
    return DateTime::fromCivil(cctz::civil_second(y, mo, d, h, mi, s), millis * 1'000'000,
                               utcZone());
}

// The list on the wire is compared whole, so an added statement or a changed order at opening
// fails here. The SQL text expected is repeated in the charset test at the end, so a change to the
// opening queries has to be made in both places.
TEST(Connection, OpeningSendsTheCharsetThenTheVersionQueryAndKeepsOneConnection) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    EXPECT_EQ(rec.wire(),
              (std::vector<std::string>{
                  "SET NAMES utf8mb4", kCharsetCheck,
                  "SELECT VERSION(), @@max_allowed_packet, @@max_prepared_stmt_count, @@log_bin, "
                  "@@binlog_format"}));
    // These two checks tie the test to its server: one that doesn't call itself MariaDB, or for
    // which the handle reports no insertReturning, fails here.
    EXPECT_NE(h->serverVersion().find("MariaDB"), std::string::npos) << h->serverVersion();
    EXPECT_TRUE(h->insertReturning()) << h->serverVersion();
    // Read from the server, not assumed.
    EXPECT_EQ(std::to_string(h->serverLimits().maxAllowedPacket),
              tdb.scalar("SELECT @@max_allowed_packet").value_or(""));
    // An answer that is missing becomes an empty text, which no number prints as, so a failed read
    // can't pass for an equal one.
    EXPECT_EQ(std::to_string(h->serverLimits().maxPreparedStmtCount),
              tdb.scalar("SELECT @@max_prepared_stmt_count").value_or(""));
    // One idle connection means the one that ran the opening queries was given back to the pool,
    // neither closed nor still held.
    EXPECT_EQ(h->pool().idleCount(), 1u);
    EXPECT_EQ(rec.logText(), "");
}

// Counters of prepare, execute and close are read before and after each statement, and only their
// differences count. A plain query must move none of them, a statement with parameters each by
// exactly one.
TEST(Connection, StatementsWithParametersArePreparedAndOthersGoAsOnePlainQuery) {
    TempDatabase tdb;
    Recorder rec;
    // Without reuse each statement is prepared, executed once and closed.
    DbSettings oneShot = rec.settings();
    // With reuse left on, the statement would stay open after its run, and the close count
    // expected below would be 0 instead of 1.
    oneShot.reusePreparedStatements = false;
    auto opened = openDb(tdb.dsn(), oneShot);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto& h = *opened;
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        bool prepared;
    };
    const Case cases[] = {
        {"query without parameters", "SELECT 1", {}, false},
        {"statement without parameters", "UPDATE user SET remark = 'x' WHERE id = 0", {}, false},
        {"query with one parameter", "SELECT ?", {Value(7)}, true},
        {"white space kept",
         "\n\t\tSELECT id FROM user\n\t\tWHERE id > ? AND id < ?\n\t",
         {1, 9},
         true},
        {"statement with a parameter", "DELETE FROM user WHERE id = ?", {Value(42)}, true},
    };
    for (const Case& c : cases) {
        // The counters are read before the mark is taken, so whatever that reading may send lies
        // before the mark. What the second reading may send comes after the statement, which is
        // why the wire check looks at the first entry only.
        test::PreparedCounters before = test::preparedCounters(*h);
        size_t mark = rec.wire().size();
        auto r = runStatement(*h, c.sql, c.params);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        test::PreparedCounters after = test::preparedCounters(*h);
        int64_t expected = c.prepared ? 1 : 0;
        EXPECT_EQ(after.prepare - before.prepare, expected) << c.name;
        EXPECT_EQ(after.execute - before.execute, expected) << c.name;
        EXPECT_EQ(after.close - before.close, expected) << c.name;
        // The text itself goes out as written, and nothing else with it.
        EXPECT_EQ(rec.wireSince(mark).front(), c.sql) << c.name;
    }
}

// Reuse goes by the statement text, not by its values. The test looks at it from three sides:
// texts that repeat, a statement that failed, and one with too many parameters to be worth
// keeping.
TEST(Connection, AStatementTextRunAgainReusesItsPreparedStatement) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    test::PreparedCounters before = test::preparedCounters(*h);
    for (int i = 0; i < 3; ++i) {
        auto r = runStatement(*h, "DELETE FROM user WHERE id = ?", {Value(i)});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    auto other = runStatement(*h, "DELETE FROM user WHERE id > ?", {Value(5)});
    ASSERT_TRUE(other.ok()) << other.error().message;
    test::PreparedCounters after = test::preparedCounters(*h);
    // Three runs of the "=" text and one of the ">" text: two texts are prepared, four executions
    // happen, and nothing is closed because both statements are kept for later.
    EXPECT_EQ(after.prepare - before.prepare, 2);
    EXPECT_EQ(after.execute - before.execute, 4);
    EXPECT_EQ(after.close - before.close, 0);
    // A statement the server refused is not kept: the next run prepares it anew.
    auto bad = runStatement(*h, "INSERT INTO user (id) VALUES (?)", {Value(1)});
    ASSERT_TRUE(bad.ok()) << bad.error().message;
    // The same id again breaks the primary key, so this run of a statement already prepared fails.
    // The counters are read after it, so the one prepare counted below can only belong to the
    // third run.
    auto dup = runStatement(*h, "INSERT INTO user (id) VALUES (?)", {Value(1)});
    ASSERT_FALSE(dup.ok());
    test::PreparedCounters mid = test::preparedCounters(*h);
    auto again = runStatement(*h, "INSERT INTO user (id) VALUES (?)", {Value(2)});
    ASSERT_TRUE(again.ok()) << again.error().message;
    test::PreparedCounters last = test::preparedCounters(*h);
    EXPECT_EQ(last.prepare - mid.prepare, 1);

    // A list of thousands of ids is closed after use: the client would hold megabytes for it.
    std::string list;
    Values many;
    // The loop runs up to and including the limit, which gives one placeholder more than it: the
    // smallest list that must not be kept. The ids start at 1, and whether such rows exist doesn't
    // matter to the counters.
    for (size_t i = 0; i <= preparedCacheMaxParams; ++i) {
        list += list.empty() ? "?" : ",?";
        many.emplace_back(static_cast<int64_t>(i + 1));
    }
    // Two runs are needed: had the first one left its statement in the cache, the second would
    // show no prepare.
    for (int i = 0; i < 2; ++i) {
        test::PreparedCounters pre = test::preparedCounters(*h);
        auto big = runStatement(*h, "DELETE FROM user WHERE id IN (" + list + ")", many);
        ASSERT_TRUE(big.ok()) << big.error().message;
        test::PreparedCounters post = test::preparedCounters(*h);
        EXPECT_EQ(post.prepare - pre.prepare, 1) << "run " << i;
        EXPECT_EQ(post.close - pre.close, 1) << "run " << i;
    }
}

// Each text is checked twice over: as the bytes the server stored, and as the value that comes
// back to the client. An error in writing that reading happens to undo would still show in the
// first check.
TEST(Connection, BoundTextsReachTheServerUnchanged) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"single quote", "it's"},
        {"backslash", "C:\\temp\\new"},
        {"four-byte emoji", "\xF0\x9F\x98\x80 smile"},
        {"all of them with a double quote", "'\\\"\xF0\x9F\x98\x80''"},
        {"question mark", "why?"},
        {"empty", ""},
        {"embedded NUL", std::string("a\0b", 3)},
        {"Chinese", "付费用户"},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        ++id;
        auto r = runStatement(*h, "INSERT INTO user (id, remark) VALUES (?, ?)", {id, c.text});
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        // HEX turns the stored bytes into plain digits, so quotes, a NUL or a character set can't
        // alter them on the way to the comparison.
        EXPECT_EQ(tdb.scalar(fmt::format("SELECT HEX(remark) FROM user WHERE id = {}", id)),
                  test::hexOf(c.text))
            << c.name;
        // And back through both protocols.
        for (bool binary : {true, false}) {
            // The same row is read once with a bound id, which takes the prepared path, and once
            // with the id written into the text, which takes the plain one. Values arrive in a
            // different form on each, so both have to be decoded correctly.
            auto rows = binary ? test::fetchRows(*h, "SELECT remark FROM user WHERE id = ?", {id})
                               : test::fetchRows(
                                     *h, fmt::format("SELECT remark FROM user WHERE id = {}", id));
            ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message;
            ASSERT_EQ(rows->size(), 1u) << c.name;
            EXPECT_EQ((*rows)[0][0], Value(c.text))
                << c.name << (binary ? " (prepared)" : " (plain)") << " read "
                << show((*rows)[0][0]);
        }
    }
    EXPECT_EQ(rec.logText(), "");
}

// Each value is bound to two columns of one row: the text column keeps the characters that were
// sent, and the date-time column shows what the server made of them. The value is then read back
// through the same handle, which must undo the shift into its zone.
TEST(Connection, DateTimesAreWrittenInTheLocZoneAndReadBackUnchanged) {
    // Without this check a TZ that was not applied would show up only as puzzling failures in the
    // "Local" cases, whose expected texts are worked out for +05:30.
    ASSERT_EQ(localZone().name(), "Asia/Kolkata") << "TZ was not applied (tzdata missing?)";
    TempDatabase tdb;
    Recorder rec;
    const char* locs[] = {"UTC", "Local", "Asia%2FShanghai"};
    std::map<std::string, std::unique_ptr<DbHandle>> handles;
    for (const char* loc : locs) {
        // All three handles share the database and differ only in loc, which is fixed when a
        // connection is opened. The slash of a zone name is written as %2F because it stands in
        // the parameters of the DSN.
        handles[loc] = test::openRecorded(
            tdb.dsn(fmt::format("charset=utf8mb4&parseTime=True&loc={}", loc)), rec);
        ASSERT_TRUE(handles[loc]) << loc;
    }
    struct Case {
        const char* name;
        const char* loc;
        DateTime value;
        const char* wire;    // the bound string, as a text column keeps it
        const char* stored;  // what a DATETIME(3) column then holds
    };
    // The zone shift comes before the choice of form. With Local, 07:00 UTC is 12:30, and 18:30
    // UTC on 29 February is midnight on 1 March, so only the date is sent, while UTC midnight is
    // 05:30 and keeps its time. Shanghai is at +08:00: 16:00 UTC gives midnight, 04:30 gives
    // 12:30. The zero date-time is not shifted in any zone. Its cases need a server whose sql_mode
    // accepts zero dates.
    const Case cases[] = {
        {"fraction trimmed", "UTC", utcAt(2024, 3, 1, 12, 30, 0, 120), "2024-03-01 12:30:00.12",
         "2024-03-01 12:30:00.120"},
        {"one fraction digit", "UTC", utcAt(2024, 3, 1, 12, 30, 0, 500), "2024-03-01 12:30:00.5",
         "2024-03-01 12:30:00.500"},
        {"whole seconds", "UTC", utcAt(2024, 3, 1, 23, 59, 59), "2024-03-01 23:59:59",
         "2024-03-01 23:59:59.000"},
        {"midnight as the date alone", "UTC", utcAt(2024, 3, 1, 0, 0, 0), "2024-03-01",
         "2024-03-01 00:00:00.000"},
        {"midnight with a fraction keeps its time", "UTC", utcAt(2024, 3, 1, 0, 0, 0, 1),
         "2024-03-01 00:00:00.001", "2024-03-01 00:00:00.001"},
        {"zero date-time", "UTC", DateTime(), "0000-00-00", "0000-00-00 00:00:00.000"},
        {"local: fraction", "Local", utcAt(2024, 3, 1, 7, 0, 0, 120), "2024-03-01 12:30:00.12",
         "2024-03-01 12:30:00.120"},
        {"local: local midnight", "Local", utcAt(2024, 2, 29, 18, 30, 0), "2024-03-01",
         "2024-03-01 00:00:00.000"},
        {"local: UTC midnight is not local midnight", "Local", utcAt(2024, 3, 1, 0, 0, 0),
         "2024-03-01 05:30:00", "2024-03-01 05:30:00.000"},
        {"local: zero date-time", "Local", DateTime(), "0000-00-00", "0000-00-00 00:00:00.000"},
        {"named zone: midnight", "Asia%2FShanghai", utcAt(2024, 2, 29, 16, 0, 0), "2024-03-01",
         "2024-03-01 00:00:00.000"},
        {"named zone: fraction", "Asia%2FShanghai", utcAt(2024, 3, 1, 4, 30, 0, 120),
         "2024-03-01 12:30:00.12", "2024-03-01 12:30:00.120"},
        {"named zone: zero date-time", "Asia%2FShanghai", DateTime(), "0000-00-00",
         "0000-00-00 00:00:00.000"},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        ++id;
        DbHandle& h = *handles[c.loc];
        auto r = runStatement(h, "INSERT INTO user (id, remark, last_login_time) VALUES (?, ?, ?)",
                              {id, c.value, c.value});
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        // The cast makes the server write the date-time as text itself, so this check does not
        // depend on how the client parses dates.
        auto raw = tdb.queryRows(fmt::format(
            "SELECT remark, CAST(last_login_time AS CHAR) FROM user WHERE id = {}", id));
        ASSERT_EQ(raw.size(), 1u) << c.name;
        EXPECT_EQ(raw[0][0], c.wire) << c.name;
        EXPECT_EQ(raw[0][1], c.stored) << c.name;
        for (bool binary : {true, false}) {
            auto rows =
                binary ? test::fetchRows(h, "SELECT last_login_time FROM user WHERE id = ?", {id})
                       : test::fetchRows(
                             h, fmt::format("SELECT last_login_time FROM user WHERE id = {}", id));
            ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message;
            ASSERT_EQ(rows->size(), 1u) << c.name;
            // Equality is with the instant that was written, so a handle that read the column in
            // the wrong zone would be off by its offset: by five and a half hours for Local.
            EXPECT_EQ((*rows)[0][0], Value(c.value))
                << c.name << (binary ? " (prepared)" : " (plain)") << ": read "
                << show((*rows)[0][0]) << ", wrote " << show(c.value);
        }
    }
    EXPECT_EQ(rec.logText(), "");
}

// The year that counts is the one in the handle's loc zone, since that is what would be written
// into the statement. A refusal must come before the prepare, so the counters may not move, and
// the caller and the log both get the message.
TEST(Connection, YearsOutsideOneTo9999AreRefusedBeforeAnythingIsSent) {
    TempDatabase tdb;
    Recorder rec;
    auto utc = test::openRecorded(tdb.dsn("parseTime=True&loc=UTC"), rec);
    auto shanghai = test::openRecorded(tdb.dsn("parseTime=True&loc=Asia%2FShanghai"), rec);
    // Both handles must exist before the table below is built, because its rows hold references to
    // them.
    ASSERT_TRUE(utc && shanghai);
    struct Case {
        const char* name;
        DbHandle& db;
        DateTime value;
        const char* error;  // empty: accepted and sent as `wire`
        const char* wire;
    };
    // For Shanghai, 20:00 UTC on 31 December 9999 is 04:00 on 1 January 10000, so a value that is
    // fine in UTC is refused there. The last two rows are the accepted ends of the range, the
    // upper one down to its last millisecond.
    const Case cases[] = {
        {"year 10000", *utc, utcAt(10000, 1, 1, 0, 0, 0),
         "year is not in the range [1, 9999]: 10000", ""},
        {"year 0", *utc, utcAt(0, 6, 1, 12, 0, 0), "year is not in the range [1, 9999]: 0", ""},
        {"year 10000 only in the loc zone", *shanghai, utcAt(9999, 12, 31, 20, 0, 0),
         "year is not in the range [1, 9999]: 10000", ""},
        {"last millisecond of 9999", *utc, utcAt(9999, 12, 31, 23, 59, 59, 999), "",
         "9999-12-31 23:59:59.999"},
        {"first day of year 1", *utc, utcAt(1, 1, 1, 0, 0, 0), "", "0001-01-01"},
    };
    const std::string sql = "SELECT ?";
    for (const Case& c : cases) {
        // Emptying the log first means that the error line looked for below can't be left over
        // from an earlier case.
        rec.takeLog();
        test::PreparedCounters before = test::preparedCounters(c.db);
        auto rows = test::fetchRows(c.db, sql, {c.value});
        test::PreparedCounters after = test::preparedCounters(c.db);
        // An empty C string has its terminator as first character, so this is true only for the
        // cases that expect a refusal.
        if (*c.error) {
            ASSERT_FALSE(rows.ok()) << c.name;
            EXPECT_EQ(rows.error().message, c.error) << c.name;
            EXPECT_EQ(after.prepare, before.prepare) << c.name << ": something was prepared";
            EXPECT_EQ(after.execute, before.execute) << c.name;
            std::string log = rec.takeLog();
            EXPECT_NE(log.find(std::string("\x1b[35;1m") + c.error + "\n"), std::string::npos)
                << c.name << ": no error line in\n"
                << log;
        } else {
            ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message;
            // The date-time is bound as a text, and "SELECT ?" gives that text back. The result is
            // therefore compared as a string, even though parseTime is on.
            EXPECT_EQ((*rows)[0][0], Value(std::string(c.wire))) << c.name;
            EXPECT_EQ(after.execute - before.execute, 1) << c.name;
        }
    }
}

// The wire observer is how the other tests see what was sent, so it must not report a
// statement that was refused for its values before it left the client.
TEST(Connection, TheWireObserverDoesNotSeeAStatementRefusedForItsValues) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn("parseTime=True&loc=UTC"), rec);
    ASSERT_TRUE(h);
    // Taken after opening, so the charset and version statements don't count and the list expected
    // below is empty.
    size_t mark = rec.wire().size();
    auto r = runStatement(*h, "SELECT ?", {utcAt(10000, 1, 1, 0, 0, 0)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(rec.wireSince(mark), std::vector<std::string>{});
}

// One row, written without the handle under test, is read with parseTime off and on, each time
// through both protocols. The two protocols must agree on the value and on its type.
TEST(Connection, WithoutParseTimeDateTimesAreReadAsText) {
    TempDatabase tdb;
    tdb.exec(
        "INSERT INTO user (id, last_login_time, created_at, updated_at, deleted_at) VALUES "
        "(1, '2024-03-01 12:30:00.120', '2024-03-01 00:00:00', '0000-00-00 00:00:00', NULL)");
    // The last column is a DATE without a time. With parseTime off it reads as ten characters, and
    // with it on as midnight of that day.
    const std::string columns =
        "last_login_time, created_at, updated_at, deleted_at, DATE(last_login_time)";
    struct Case {
        const char* name;
        const char* params;
        Values want;
    };
    // With parseTime off the loc must have no effect: the Shanghai handle gets the text just as
    // the server holds it, with all three fraction digits. NULL stays a null value in both
    // settings, and the zero date is a text in one and an empty DateTime in the other.
    const Case cases[] = {
        {"parseTime off",
         "charset=utf8mb4&loc=Asia%2FShanghai",
         {"2024-03-01 12:30:00.120", "2024-03-01 00:00:00.000", "0000-00-00 00:00:00.000", Value(),
          "2024-03-01"}},
        {"parseTime on",
         "charset=utf8mb4&parseTime=true&loc=UTC",
         {utcAt(2024, 3, 1, 12, 30, 0, 120), utcAt(2024, 3, 1, 0, 0, 0), DateTime(), Value(),
          utcAt(2024, 3, 1, 0, 0, 0)}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        auto h = test::openRecorded(tdb.dsn(c.params), rec);
        ASSERT_TRUE(h) << c.name;
        for (bool binary : {true, false}) {
            std::string how = std::string(c.name) + (binary ? " (prepared)" : " (plain)");
            auto rows =
                binary ? test::fetchRows(*h, "SELECT " + columns + " FROM user WHERE id = ?", {1})
                       : test::fetchRows(*h, "SELECT " + columns + " FROM user WHERE id = 1");
            ASSERT_TRUE(rows.ok()) << how << ": " << rows.error().message;
            ASSERT_EQ(rows->size(), 1u) << how;
            // The sizes are compared before the loop, which indexes both lists by the same column
            // number.
            ASSERT_EQ((*rows)[0].size(), c.want.size()) << how;
            for (size_t i = 0; i < c.want.size(); ++i)
                EXPECT_EQ((*rows)[0][i], c.want[i])
                    << how << ", column " << i << ": read " << show((*rows)[0][i]) << ", want "
                    << show(c.want[i]);
        }
    }
}

TEST(Connection, QueryIdListGivesTheRowsInServerOrderAndNoRowsAsAnEmptyList) {
    TempDatabase tdb;
    // The ids go in unsorted, so the descending result matches neither the order of insertion nor
    // that of the key.
    tdb.exec("INSERT INTO user (id) VALUES (3), (1), (2)");
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {"no rows, plain", "SELECT id FROM user WHERE id > 100", {}, {}},
        {"no rows, prepared", "SELECT id FROM user WHERE id > ?", {100}, {}},
        {"descending", "SELECT id FROM user ORDER BY id DESC", {}, {3, 2, 1}},
        {"prepared, ascending", "SELECT id FROM user WHERE id >= ? ORDER BY id", {2}, {2, 3}},
    };
    // An empty result must count as success with an empty list, so the check for ok comes first
    // and the comparison with an empty vector after it.
    for (const Case& c : cases) {
        auto ids = queryIdList(*h, c.sql, c.params);
        ASSERT_TRUE(ids.ok()) << c.name << ": " << ids.error().message;
        EXPECT_EQ(*ids, c.want) << c.name;
    }
    // Quick reads that succeed, with or without rows, print nothing.
    EXPECT_EQ(rec.logText(), "");
}

// Every case must deliver the same failure in two ways: to the caller, as message, number and SQL
// state, and to the log, as a coloured line with the full message. The table mixes plain and
// prepared statements because their errors arise at different points.
TEST(Connection, ServerErrorsReachTheCallerWithNumberAndSqlState) {
    TempDatabase tdb;
    tdb.exec("INSERT INTO user (id) VALUES (1)");
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    // Remembered before the first failure, so that the end of the test can tell whether the four
    // errors cost the handle its connection.
    const int64_t connId = test::connectionIdOf(*h);
    // The server puts the database name into this message, so the text has to be put together at
    // run time.
    const std::string missing =
        fmt::format("Error 1146 (42S02): Table '{}.no_such_table' doesn't exist", tdb.name());
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        std::string message;
        unsigned code;
        const char* sqlState;
    };
    // Among the prepared cases, the missing table is already refused when the statement is
    // prepared, while the duplicate key is found only when it is executed.
    const Case cases[] = {
        {"missing table, plain", "SELECT id FROM no_such_table", {}, missing, 1146, "42S02"},
        {"missing table, prepared",
         "SELECT id FROM no_such_table WHERE id = ?",
         {1},
         missing,
         1146,
         "42S02"},
        {"duplicate key, prepared",
         "INSERT INTO user (id) VALUES (?)",
         {1},
         "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'",
         1062,
         "23000"},
        {"syntax, plain",
         "SELEC 1",
         {},
         "Error 1064 (42000): You have an error in your SQL syntax; check the manual that "
         "corresponds to your MariaDB server version for the right syntax to use near 'SELEC 1' "
         "at line 1",
         1064,
         "42000"},
    };
    for (const Case& c : cases) {
        rec.takeLog();
        auto r = runStatement(*h, c.sql, c.params);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().sqlState, c.sqlState) << c.name;
        std::string log = rec.takeLog();
        EXPECT_NE(log.find("\x1b[35;1m" + c.message + "\n"), std::string::npos)
            << c.name << ": no error line in\n"
            << log;
    }
    // A server error leaves the connection in use.
    EXPECT_EQ(test::connectionIdOf(*h), connId);
}

// A check that reports its own refusal (as a warning) leaves no failed-statement entry beside
// it; the failure still reaches it whole, and a slow success is logged as any other.
TEST(Connection, AQueryReportedByItsCallerLogsNoFailureButItsSlowness) {
    TempDatabase tdb;
    Recorder rec(StatementLogSettings{}.slowThreshold);  // the tool's own
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    int64_t rows = 0;
    RowHandler count;
    // The handler counts over both queries below. The total of 1 at the end therefore also shows
    // that the refused query delivered no row.
    count.row = [&](std::span<const Value>) -> Status {
        ++rows;
        return {};
    };
    Status failed = runQueryReportedByCaller(*h, "SELECT id FROM no_such_table", {}, count);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, 1146u);
    // Nothing but a slow entry, which a loaded machine may make of any statement.
    EXPECT_EQ(test::withoutSlowEntries(rec.takeLog()), "");

    // A sleep of 0.3 seconds is above the threshold of 200 ms, so this query succeeds with one row
    // and still leaves a slow entry. The log was emptied just before, so the entry found must be
    // its own.
    Status slow = runQueryReportedByCaller(*h, "SELECT SLEEP(0.3)", {}, count);
    ASSERT_TRUE(slow.ok()) << slow.error().message;
    EXPECT_EQ(rows, 1);
    EXPECT_NE(rec.takeLog().find("SLOW SQL >= 200ms"), std::string::npos);
}

// The loss is noticed before the statement is sent, so replacing the connection is invisible to
// the caller: no error, no log line, and the statement goes out once.
TEST(Connection, AConnectionKilledWhileIdleIsReplacedBeforeTheNextStatement) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    // A session setting that dies with its connection.
    ASSERT_TRUE(runStatement(*h, "SET @marker = 1").ok());
    const int64_t first = test::connectionIdOf(*h);
    // A fatal assertion inside a helper only leaves that helper. The macro stops the test as well,
    // which would otherwise go on with a connection that is still alive.
    ASSERT_NO_FATAL_FAILURE(test::killConnection(first));
    size_t mark = rec.wire().size();
    // Asking for the connection id is itself the next statement: it sets off the replacement and
    // at the same time names the new connection.
    const int64_t second = test::connectionIdOf(*h);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    // Only the charset statement precedes the statement, which goes out once.
    EXPECT_EQ(rec.wireSince(mark), (std::vector<std::string>{"SET NAMES utf8mb4", kCharsetCheck,
                                                             "SELECT CONNECTION_ID()"}));
    // A user variable belongs to its session, so NULL here shows that the new connection began
    // with a fresh session and that nothing carried the setting over.
    auto marker = test::fetchRows(*h, "SELECT @marker");
    ASSERT_TRUE(marker.ok()) << marker.error().message;
    EXPECT_EQ((*marker)[0][0], Value()) << show((*marker)[0][0]);
    EXPECT_EQ(rec.logText(), "");
    // One idle connection, not two: the dead one has left the pool, and the new one has been given
    // back.
    EXPECT_EQ(h->pool().idleCount(), 1u);
}

// Once a statement is under way, the client can't know whether the server carried it out, so
// running it again could apply it twice. The failure must reach the caller, unlike the loss of an
// idle connection in the test before.
TEST(Connection, AStatementThatFailsAfterItWasSentIsNotRepeated) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    const int64_t victim = test::connectionIdOf(*h);
    // The killer looks for this exact text in the server's process list, and the count below looks
    // for it on the wire. It has no quotes, so it can stand inside a quoted literal.
    const std::string sql = "SELECT SLEEP(20)";
    std::atomic<bool> returned{false};
    // Kills the connection once the statement runs on it, however long the machine takes to
    // get there; a statement that returned by itself was never cut off.
    std::thread killer([&] {
        // The killer needs a connection of its own, since the handle's is busy with the sleeping
        // statement.
        test::RawConnection raw;
        std::string running = fmt::format(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND INFO = '{}'",
            victim, sql);
        // Both the id and the running text must match. A kill that came while the connection was
        // still idle would only make the handle replace it, and the statement would then succeed
        // after 20 seconds on a new one. The flag ends the wait if the statement returns first.
        while (!returned && raw.scalar(running) != "1")
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop also ends when the statement has returned, and in that case there is nothing
        // left to cut off.
        if (!returned) test::killConnection(victim);
    });
    auto r = queryIdList(*h, sql);
    // The flag is set before the join, or a killer that never saw the statement would wait
    // forever. The join comes before the assertions, because a failed ASSERT leaves the function,
    // and destroying a thread that is still joinable ends the program.
    returned = true;
    killer.join();
    // SLEEP(20) left alone succeeds: the failure is the kill cutting it off.
    ASSERT_FALSE(r.ok()) << "the statement was not cut off by the kill";
    EXPECT_EQ(std::count(rec.wire().begin(), rec.wire().end(), sql), 1);
    std::string log = rec.takeLog();
    // The log must hold both the error that the caller received and the text of the statement that
    // failed.
    EXPECT_NE(log.find(r.error().message + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\x1b[0m " + sql + "\n"), std::string::npos) << log;
    // The handle goes on with a new connection.
    const int64_t next = test::connectionIdOf(*h);
    EXPECT_GT(next, 0);
    EXPECT_NE(next, victim);
}

// The pool works as a stack: of two idle connections, the one given back last is used next.
TEST(Connection, ThePoolHandsOutTheConnectionReleasedLast) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    // Both start with the same value, so the check that they differ also fails if the callback
    // never ran.
    int64_t inTransaction = -1, besides = -1;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        inTransaction = test::connectionIdOf(tx);
        // The transaction holds its connection, so the handle needs a second one.
        besides = test::connectionIdOf(*h);
        return {};
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_NE(inTransaction, besides);
    EXPECT_EQ(h->pool().idleCount(), 2u);
    // The second connection was given back inside the callback, the transaction's only when it
    // ended, so the latter is on top. Asking twice shows that it returns to the top after each
    // use.
    EXPECT_EQ(test::connectionIdOf(*h), inTransaction);
    EXPECT_EQ(test::connectionIdOf(*h), inTransaction);
}

// Two conditions must hold together: the text names MariaDB, and its leading number is at least
// 10.5. Only the version text is looked at, so this test needs no server.
TEST(Connection, MariaDb105OrLaterByTheVersionText) {
    struct Case {
        const char* version;
        bool want;
    };
    // "11-MariaDB" is decided by its first part, as 11 is above 10. "10-MariaDB" is equal as far
    // as it goes and then has no more parts, which counts as older. Compared as texts, 10.11 would
    // wrongly come before 10.5.
    const Case cases[] = {
        {"10.5.8-MariaDB-log", true},
        {"10.6.3-MariaDB", true},
        {"10.11.6-MariaDB", true},  // parts compare as numbers, not as texts
        {"10.11.6-MariaDB-0+deb12u1", true},
        {"11.0.2-MariaDB", true},
        {"10.5.0-MariaDB", true},
        {"10.4.30-MariaDB", false},
        {"10.5-MariaDB", false},  // its parts run out while equal
        {"10.5", false},          // equal to "10.5", but not MariaDB
        {"8.0.36", false},
        {"8.0.36-MariaDB", false},
        {"5.5.5-10.11.6-MariaDB", false},  // the protocol's prefix is not part of VERSION()
        {"MariaDB", false},
        {"11-MariaDB", true},
        {"10-MariaDB", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isMariaDb105OrLater(c.version), c.want) << "version " << c.version;
}

// XA branches only where a prepared branch outlives its connection: elsewhere the server rolls
// it back with the session, and a commit whose answer was lost could not be told from one
// that never happened.
TEST(Connection, PreparedBranchesOutliveTheirSessionFromMariaDb1052AndMySql577) {
    struct Case {
        const char* version;
        bool outlive;
    };
    // The limit depends on the product: 10.5.2 where the text names MariaDB, 5.7.7 otherwise. So
    // 10.4.32-MariaDB is refused although its number is above 5.7.7. An empty version counts as
    // one whose branches don't outlive the session.
    const Case cases[] = {
        {"10.11.6-MariaDB-0+deb12u1", true},
        {"10.5.2-MariaDB", true},
        {"10.5.1-MariaDB-log", false},
        {"10.4.32-MariaDB", false},
        {"5.5.5-10.3.39-MariaDB", false},  // the old handshake's prefix before the version
        {"11.4.2-MariaDB", true},
        {"8.0.36", true},
        {"5.7.7-log", true},
        {"5.7.6", false},
        {"5.6.51-log", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preparedBranchesOutliveSessions(c.version), c.outlive) << "version " << c.version;
}

// Opening can fail at the DSN, the network, the login or the charset. The wire list shows how far
// each case got: it is empty unless a SET NAMES was tried. The error goes to the caller alone, so
// the log stays empty.
TEST(Connection, OpeningFailuresGiveClearErrorsAndLogNothing) {
    TempDatabase tdb;
    const std::string noUser =
        "the DSN names no user: the client library cannot send an empty user name and would log "
        "in as this machine's login name instead; write the user before \"@\"";
    const unsigned closed = test::closedLocalPort();
    const std::string host = fmt::format("{}:{}", test::serverHost(), test::serverPort());
    struct Case {
        const char* name;
        std::string dsn;
        std::string messageStart;  // the error text starts with this
        std::vector<std::string> wire;
        // Only the wrong password turns this off: after the user name the server's message goes on
        // with the client's host as the server sees it, which differs between machines.
        bool exact = true;  // ... and is nothing more
    };
    // When no charset is accepted, the error of the last one tried is reported. In the final row
    // there is no "@", so the text before the bracket is taken for the network name, and the
    // message masks what follows its colon.
    const Case cases[] = {
        {"wrong password",
         fmt::format("{}:not-{}@tcp({})/{}", test::serverUser(), test::serverPassword(), host,
                     tdb.name()),
         fmt::format("Error 1045 (28000): Access denied for user '{}'@'", test::serverUser()),
         {},
         false},
        {"refused port",
         fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", test::serverUser(), test::serverPassword(),
                     closed, tdb.name()),
         fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed),
         {}},
        {"unknown database",
         test::serverDsnBase() + "nosuch_db_x",
         "Error 1049 (42000): Unknown database 'nosuch_db_x'",
         {}},
        {"the only charset unknown",
         tdb.dsn("charset=nosuch"),
         "Error 1115 (42000): Unknown character set: 'nosuch'",
         {"SET NAMES nosuch"}},
        {"no charset known",
         tdb.dsn("charset=nosuch,neither"),
         "Error 1115 (42000): Unknown character set: 'neither'",
         {"SET NAMES nosuch", "SET NAMES neither"}},
        // The client library would log in as this machine's user (root here, with no
        // password on the test server) instead of the empty user the DSN names.
        {"no user before an address", fmt::format("tcp({})/{}", host, tdb.name()), noUser, {}},
        {"an empty user before @", fmt::format("@tcp({})/", host), noUser, {}},
        {"an empty user with a password", fmt::format(":pw@tcp({})/", host), noUser, {}},
        {"no user at all", "/" + tdb.name(), noUser, {}},
        {"no user on a socket", "unix/", noUser, {}},
        {"a password in place of the protocol",
         "root:Secret(127.0.0.1:3306)/db",
         "unsupported network \"root:***\"",
         {}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        // Opened directly, because the test needs the error itself.
        auto h = openDb(c.dsn, rec.settings());
        ASSERT_FALSE(h.ok()) << c.name;
        EXPECT_EQ(h.error().message.substr(0, c.messageStart.size()), c.messageStart)
            << c.name << ": " << h.error().message;
        if (c.exact) {
            EXPECT_EQ(h.error().message, c.messageStart) << c.name;
        }
        EXPECT_EQ(rec.wire(), c.wire) << c.name;
        EXPECT_EQ(rec.logText(), "") << c.name;
    }
}

// A charset that the server refuses costs nothing but its own SET NAMES, provided that a later one
// succeeds: opening goes on, and no log line is written.
TEST(Connection, CharsetsAreTriedInTurnUntilOneSucceeds) {
    TempDatabase tdb;
    struct Case {
        const char* charset;
        std::vector<std::string> wire;
        const char* client;  // @@character_set_client afterwards
    };
    // In the second case latin1 is accepted, so utf8mb4 must not be tried although it follows in
    // the list. The charset check and the version query come once, after the first success.
    const Case cases[] = {
        {"nosuch,utf8mb4",
         {"SET NAMES nosuch", "SET NAMES utf8mb4", kCharsetCheck,
          "SELECT VERSION(), @@max_allowed_packet, @@max_prepared_stmt_count, @@log_bin, "
          "@@binlog_format"},
         "utf8mb4"},
        {"nosuch,latin1,utf8mb4",
         {"SET NAMES nosuch", "SET NAMES latin1", kCharsetCheck,
          "SELECT VERSION(), @@max_allowed_packet, @@max_prepared_stmt_count, @@log_bin, "
          "@@binlog_format"},
         "latin1"},
    };
    for (const Case& c : cases) {
        Recorder rec;
        auto h = test::openRecorded(tdb.dsn(fmt::format("charset={}", c.charset)), rec);
        ASSERT_TRUE(h) << c.charset;
        EXPECT_EQ(rec.wire(), c.wire) << c.charset;
        // The server is asked as well, since the wire shows only what was sent, not which
        // character set the session ended up with.
        auto rows = test::fetchRows(*h, "SELECT @@character_set_client");
        ASSERT_TRUE(rows.ok()) << rows.error().message;
        EXPECT_EQ((*rows)[0][0], Value(c.client)) << c.charset;
        EXPECT_EQ(rec.logText(), "") << c.charset;
    }
}

}  // namespace
}  // namespace mig
