// Date-times at the edges of the calendar and of the zones: a reading that names no day is
// refused by one check on both read paths, never moved to a nearby day; a reading written
// back in the zone it was read in keeps its digits, daylight-saving gaps included.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/datetime.h"
#include "model/field_values.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::TempDatabase;

// A zone that is not installed marks the test as failed but does not stop it: the caller gets UTC
// instead, so the Zone it holds is usable in any case.
Zone zoneNamed(const std::string& name) {
    auto z = loadZone(name);
    EXPECT_TRUE(z.ok()) << "time zone " << name << " is not installed";
    return z.ok() ? *z : utcZone();
}

// "zero", "invalid DIGITS: WHY" or the wire form in `zone`.
std::string shown(const DateTime& d, const Zone& zone) {
    // The order matters: formatWireDateTime refuses an invalid reading, so value() below may be
    // called only once that state is ruled out. The zero date-time would format as "0000-00-00";
    // it gets its own word here to keep the three outcomes apart.
    if (d.isZero()) return "zero";
    if (d.isInvalid()) return "invalid " + d.invalidDigits() + ": " + d.whyInvalid();
    return formatWireDateTime(d, zone).value();
}

// Expected texts hold both the digits and the reason, so a case fails if the right refusal comes
// with the wrong explanation. All seven fields must be 0 for the zero date-time; a time or a
// fraction beside a zero date makes it invalid.
TEST(DateTimeColumn, OneCheckTellsTheZeroDateTimeAReadingAndADayTheCalendarLacks) {
    const Zone utc = utcZone();
    struct Case {
        int y, mo, d, h, mi, s;
        // Counted in nanoseconds: 500'000'000 is shown as ".5" and 999'000'000 as ".999", trailing
        // zeros dropped.
        uint32_t nanos;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0, 0, 0, 0, "zero"},
        {2024, 5, 0, 10, 0, 0, 0, "invalid 2024-05-00 10:00:00: the day is 0"},
        {2024, 0, 0, 0, 0, 0, 0, "invalid 2024-00-00 00:00:00: the month and the day are 0"},
        {2024, 0, 7, 0, 0, 0, 0, "invalid 2024-00-07 00:00:00: the month is 0"},
        {0, 0, 0, 12, 34, 56, 0, "invalid 0000-00-00 12:34:56: a zero date with a time"},
        {0, 0, 0, 0, 0, 0, 500'000'000, "invalid 0000-00-00 00:00:00.5: a zero date with a time"},
        {0, 1, 1, 0, 0, 0, 0, "invalid 0000-01-01 00:00:00: the year is 0"},
        {2023, 2, 29, 0, 0, 0, 0, "invalid 2023-02-29 00:00:00: 2023-02 has no day 29"},
        {2024, 4, 31, 8, 0, 0, 0, "invalid 2024-04-31 08:00:00: 2024-04 has no day 31"},
        {2024, 2, 29, 0, 0, 0, 0, "2024-02-29"},
        {1, 1, 1, 0, 0, 0, 0, "0001-01-01"},
        {9999, 12, 31, 23, 59, 59, 999'000'000, "9999-12-31 23:59:59.999"},
    };
    for (const Case& c : cases) {
        // fromColumn returns a plain DateTime, not a result that can fail: a reading the calendar
        // lacks becomes a state of the value, and the refusal comes later, when the value is read
        // into a field or written.
        const DateTime d = DateTime::fromColumn(c.y, c.mo, c.d, c.h, c.mi, c.s, c.nanos, utc);
        EXPECT_EQ(shown(d, utc), c.expected)
            << fmt::format("{}-{}-{} {}:{}:{}.{}", c.y, c.mo, c.d, c.h, c.mi, c.s, c.nanos);
    }
}

TEST(DateTimeColumn, TheTextProtocolTakesTheSameCheckAndNeverWritesADayTheCalendarLacks) {
    const Zone utc = utcZone();
    // Parsing succeeds although no such day exists, because the digits must survive for the
    // messages checked below.
    auto d = parseDateTimeText("2024-05-00 10:00:00", utc);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(shown(*d, utc), "invalid 2024-05-00 10:00:00: the day is 0");
    auto wire = formatWireDateTime(*d, utc);
    ASSERT_FALSE(wire.ok());
    EXPECT_EQ(wire.error().message,
              "not a date-time the calendar has: 2024-05-00 10:00:00 (the day is 0)");

    // Second 1 is neither the zero date-time nor the parsed reading, so either of them landing in
    // the field would show in the last comparison.
    DateTime out = DateTime::fromUnix(1);
    Status st = readValue(Value(*d), out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "the day is 0, which names no day of the calendar");
    EXPECT_EQ(out, DateTime::fromUnix(1)) << "a refused value must leave the field alone";
    // Describing a value works for an invalid reading too, which lets an error message name the
    // digits it refuses.
    EXPECT_EQ(describeValue(Value(*d), utc), "2024-05-00 10:00:00");
}

TEST(DateTimeZones, AReadingKeepsItsDigitsInItsOwnZoneAndConvertsOnlyIntoAnother) {
    const Zone berlin = zoneNamed("Europe/Berlin");
    const Zone shanghai = zoneNamed("Asia/Shanghai");
    struct Case {
        std::string read;  // in Berlin
        std::string inBerlin;
        std::string inUtc;
    };
    // Berlin moves from +01:00 to +02:00 at 01:00 UTC on 2024-03-31. A skipped reading is
    // converted with the offset before the change, so 02:30 gives 01:30 UTC, while 03:00, already
    // at +02:00, gives 01:00 UTC. The doubled 02:30 in autumn is taken at its first occurrence,
    // still +02:00, hence 00:30 UTC.
    const std::vector<Case> cases = {
        // Skipped by the spring change: no instant has these readings, the digits stay.
        {"2024-03-31 02:30:00.123", "2024-03-31 02:30:00.123", "2024-03-31 01:30:00.123"},
        {"2024-03-31 02:59:59.999", "2024-03-31 02:59:59.999", "2024-03-31 01:59:59.999"},
        {"2024-03-31 02:00:00", "2024-03-31 02:00:00", "2024-03-31 01:00:00"},
        {"2024-03-31 03:00:00.5", "2024-03-31 03:00:00.5", "2024-03-31 01:00:00.5"},
        // Twice in the autumn: read and written in one zone, the same digits.
        {"2024-10-27 02:30:00.25", "2024-10-27 02:30:00.25", "2024-10-27 00:30:00.25"},
        {"2024-07-01", "2024-07-01", "2024-06-30 22:00:00"},
    };
    for (const Case& c : cases) {
        auto d = parseDateTimeText(c.read, berlin);
        ASSERT_TRUE(d.ok()) << c.read;
        // Going through the instant would lose the digits: 02:30 becomes 01:30 UTC, which Berlin's
        // clocks show as 03:30. Equal digits therefore prove that the reading itself is kept.
        EXPECT_EQ(formatWireDateTime(*d, berlin).value(), c.inBerlin) << c.read;
        EXPECT_EQ(formatWireDateTime(*d, utcZone()).value(), c.inUtc) << c.read;
        // The wire form shortens midnight to the ten characters of the date, whereas the log form
        // writes the time out; "2024-07-01" is the case that needs the suffix.
        EXPECT_EQ(formatLogDateTime(*d, berlin),
                  c.inBerlin.size() == 10 ? c.inBerlin + " 00:00:00" : c.inBerlin)
            << c.read;
    }
    // Instants (the clock's) are converted into whatever zone they are written in.
    const DateTime instant = DateTime::fromUnix(1711846800);  // 2024-03-31 01:00:00 UTC
    // At this second Berlin has just gone to +02:00, so 01:00 UTC is written as 03:00; Shanghai,
    // at +08:00, shows 09:00.
    EXPECT_EQ(formatWireDateTime(instant, berlin).value(), "2024-03-31 03:00:00");
    EXPECT_EQ(formatWireDateTime(instant, shanghai).value(), "2024-03-31 09:00:00");
    // Readings in one zone compare by digits: the gap's 02:30 is not the 03:30 after it.
    EXPECT_FALSE(parseDateTimeText("2024-03-31 02:30:00", berlin).value() ==
                 parseDateTimeText("2024-03-31 03:30:00", berlin).value());
}

// ---- Against the real server ----

TEST(DateTimeColumn, BothProtocolsReadAColumnThroughTheSameCheck) {
    TempDatabase db(TempDatabase::Schema::Empty);
    // This replaces the session's whole mode list, so the modes that reject zero dates and zero
    // parts are off as well. It holds for this session alone and has to come before the INSERT.
    db.exec("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'");
    db.exec("CREATE TABLE t (id INT PRIMARY KEY, at DATETIME(3) NULL)");
    db.exec(
        "INSERT INTO t VALUES (1, '2024-05-00 10:00:00'), (2, '2024-00-00 00:00:00'), "
        "(3, '0000-00-00 12:34:56'), (4, '0000-00-00 00:00:00.500'), (5, '0000-01-01'), "
        "(6, '2023-02-29'), (7, '0000-00-00 00:00:00'), (8, '2024-03-31 02:30:00.123')");
    // One text serves both protocols, so they cannot differ unnoticed. Row 8 is a valid reading:
    // the calendar has the day, and only Berlin's clocks skip the time.
    const std::string expected =
        "1 invalid 2024-05-00 10:00:00: the day is 0\n"
        "2 invalid 2024-00-00 00:00:00: the month and the day are 0\n"
        "3 invalid 0000-00-00 12:34:56: a zero date with a time\n"
        "4 invalid 0000-00-00 00:00:00.5: a zero date with a time\n"
        "5 invalid 0000-01-01 00:00:00: the year is 0\n"
        "6 invalid 2023-02-29 00:00:00: 2023-02 has no day 29\n"
        "7 zero\n"
        "8 2024-03-31 02:30:00.123\n";
    const Zone berlin = zoneNamed("Europe/Berlin");
    // The zone in loc is the one passed to shown() below; with another one, row 8 would be
    // converted and lose its digits. parseTime has to be on for the column to arrive as a
    // DateTime.
    auto h = openDb(db.dsn("parseTime=True&loc=Europe%2FBerlin"), test::Recorder().settings());
    ASSERT_TRUE(h.ok()) << h.error().message;
    // With a parameter the read is a prepared statement (binary rows), without one plain text.
    for (const Values& params : {Values{Value(int64_t{0})}, Values{}}) {
        SCOPED_TRACE(params.empty() ? "text protocol" : "binary protocol");
        // The ids start at 1, so "id > 0" keeps the eight rows and both queries return the same
        // set in the same order.
        auto rows = test::fetchRows(**h,
                                    params.empty() ? "SELECT id, at FROM t ORDER BY id"
                                                   : "SELECT id, at FROM t WHERE id > ? "
                                                     "ORDER BY id",
                                    params);
        ASSERT_TRUE(rows.ok()) << rows.error().message;
        std::string got;
        for (const auto& row : *rows) {
            const DateTime* d = row[1].get<DateTime>();
            ASSERT_NE(d, nullptr);
            got += std::to_string(*row[0].get<int64_t>()) + " " + shown(*d, berlin) + "\n";
        }
        EXPECT_EQ(got, expected);
    }
}

// ---- Through the built binary ----

// A source that the server holds `value` in `table`.`column` of row `id`, under a mode
// that stores it.
void storeRaw(TempDatabase& src, std::string_view table, int64_t id, std::string_view column,
              std::string_view value) {
    src.exec("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'");
    // The names stand in backticks because `order` is a reserved word.
    src.exec(fmt::format("UPDATE `{}` SET `{}` = '{}' WHERE id = {}", table, column, value, id));
    // The comparison is with the column's full text, so `value` must be given with three fraction
    // digits, as in "2024-05-00 10:00:00.000". Without this check a server that turned the value
    // into a zero date would make the calling test examine the wrong case.
    ASSERT_EQ(src.scalar(fmt::format("SELECT CAST(`{}` AS CHAR) FROM `{}` WHERE id = {}", column,
                                     table, id)),
              std::string(value))
        << "the server did not keep the value as written";
}

TEST(DateTimeEdgesE2e, AReadingThatNamesNoDayEndsStepFourOnEitherReadPathBeforeAnyWrite) {
    struct Case {
        std::string table;
        int64_t id;
        std::string column, stored, shown, why;
    };
    // `stored` is what the server keeps, with three fraction digits; `shown` is how the error
    // message prints it, with trailing zeros dropped, so ".500" becomes ".5". The id 0 of the
    // `system` row is replaced below.
    const std::vector<Case> cases = {
        {"user_device", 7, "created_at", "2024-05-00 10:00:00.000", "2024-05-00 10:00:00",
         "the day is 0"},
        {"user_device", 9, "updated_at", "2024-00-00 00:00:00.000", "2024-00-00 00:00:00",
         "the month and the day are 0"},
        {"order", 101, "created_at", "0000-00-00 12:34:56.000", "0000-00-00 12:34:56",
         "a zero date with a time"},
        {"order", 101, "updated_at", "0000-00-00 00:00:00.500", "0000-00-00 00:00:00.5",
         "a zero date with a time"},
        {"user", 1, "last_login_time", "0000-01-01 00:00:00.000", "0000-01-01 00:00:00",
         "the year is 0"},
        {"subscribe", 31, "created_at", "2024-05-00 10:00:00.000", "2024-05-00 10:00:00",
         "the day is 0"},
        {"system", 0, "updated_at", "2023-02-29 00:00:00.000", "2023-02-29 00:00:00",
         "2023-02 has no day 29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table + "." + c.column + " = " + c.stored);
        TempDatabase src, dst;
        test::loadE2eSource(src);
        test::loadE2eTarget(dst);
        int64_t id = c.id;
        // The `system` row is found by its lowest id, looked up once the source is loaded.
        if (c.table == "system") id = std::stoll(*src.scalar("SELECT MIN(id) FROM `system`"));
        // A failed ASSERT inside storeRaw leaves only that function; this wrapper ends the test as
        // well, before the binary runs on a source that lacks the bad value.
        ASSERT_NO_FATAL_FAILURE(storeRaw(src, c.table, id, c.column, c.stored));
        // Taken after the target is filled and before the run, so that it covers the rows that
        // -clean would remove.
        const std::string before = test::checksums(dst);

        const test::MigrationRun run = test::runMigration(src, dst, {"-clean"});
        EXPECT_EQ(run.result.exitCode, 1) << run.result.out;
        EXPECT_TRUE(test::isFatalLine(
            run.result.err,
            fmt::format("读取源库数据失败: cannot read `{}`.`{}` value {}: {}, which names no day "
                        "of the calendar",
                        c.table, c.column, c.shown, c.why)))
            << run.result.err;
        // No trace of step 5 and unchanged checksums together show that the run stopped while
        // reading, before even the cleaning that -clean asks for.
        EXPECT_EQ(run.result.out.find("[5/9]"), std::string::npos) << run.result.out;
        EXPECT_EQ(test::checksums(dst), before) << "the target was written";
    }
}

TEST(DateTimeEdgesE2e, TheZeroDateTimeStaysTheZeroDateTime) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    ASSERT_NO_FATAL_FAILURE(
        storeRaw(src, "user_device", 3, "updated_at", "0000-00-00 00:00:00.000"));
    // The run records the times around itself; the check below needs them because the filled-in
    // time is not known beforehand, only that it lies between the two.
    const test::MigrationRun run = test::runMigration(src, dst, {"-clean"});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    // A zero automatic time is filled with the statement time, as for any zero.
    EXPECT_EQ(dst.scalar(fmt::format("SELECT updated_at BETWEEN '{}' AND '{}' FROM user_device "
                                     "WHERE id = 3",
                                     run.windowStart, run.windowEnd)),
              "1");
}

TEST(DateTimeEdgesE2e, ReadingsInADaylightSavingGapCopyAsTheirDigitsWithOneZoneOnBothSides) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    // A DATETIME column holds digits without a zone, so the server stores readings that Berlin's
    // clocks skip, and no special mode is needed here.
    src.exec(
        "UPDATE `user` SET created_at = '2024-03-31 02:30:00.123', "
        "updated_at = '2024-03-31 02:59:59.999', last_login_time = '2024-03-31 03:00:00.500' "
        "WHERE id = 1");
    src.exec(
        "UPDATE user_device SET created_at = '2024-03-31 02:00:00', "
        "updated_at = '2024-10-27 02:30:00.250' WHERE id = 3");
    // Both sides name the same zone, which is the condition for the digits to pass through
    // unconverted. TZ is set to a different zone so that a use of the process's own zone would
    // shift the results.
    const std::string params = "charset=utf8mb4&parseTime=True&loc=Europe%2FBerlin";
    const test::RunResult r = test::runBinary(
        {"-src", src.dsn(params), "-dst", dst.dsn(params), "-clean"}, {{"TZ", "Asia/Shanghai"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Converted by way of an instant, 02:30:00.123 would arrive as 03:30:00.123, so the dump has
    // to show the digits as stored in the source.
    EXPECT_EQ(dst.dumpQuery("SELECT created_at, updated_at, last_login_time FROM `user` "
                            "WHERE id = 1"),
              "created_at|updated_at|last_login_time\n"
              "2024-03-31 02:30:00.123|2024-03-31 02:59:59.999|2024-03-31 03:00:00.500\n");
    EXPECT_EQ(dst.dumpQuery("SELECT created_at, updated_at FROM user_device WHERE id = 3"),
              "created_at|updated_at\n"
              "2024-03-31 02:00:00.000|2024-10-27 02:30:00.250\n");
}

}  // namespace
}  // namespace mig
