// The statement log: its three kinds of line byte for byte (with a fixed clock and a given
// elapsed time), the rendering of statements with their values, and the lines that real
// operations on the test server produce.

#include "db/statement_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "db/db.h"
#include "stages/console.h"
#include "tests/support/db_helpers.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using namespace std::chrono_literals;
using test::MemoryFile;

// The stamp that the expected log entries share: what fixedClock() looks like once printed. Its
// fraction of 654 ms is missing here because entries show whole seconds, cut off rather than
// rounded up to 10. Expected texts are built from this constant, so it and fixedClock() must
// change together, and a log must be given that clock before it records anything.
const std::string kStamp = "2024/03/05 07:08:09";

// Built in the local zone, so that the civil time in kStamp is expected whatever zone the machine
// running the test is set to.
DateTime fixedClock() {
    return DateTime::fromCivil(cctz::civil_second(2024, 3, 5, 7, 8, 9), 654'000'000, localZone());
}

// Gives "file:line", the form in which an entry names the caller. Expected texts go through here
// so that they follow the file when it is moved or its lines shift.
std::string position(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

// Builds the instant from UTC civil time, so a case that renders in another zone shows a real
// conversion. `nanos` is the fraction of the second in nanoseconds: 120'000'000 is .12 s.
DateTime utcAt(int y, int mo, int d, int h, int mi, int s, uint32_t nanos = 0) {
    return DateTime::fromCivil(cctz::civil_second(y, mo, d, h, mi, s), nanos, utcZone());
}

TEST(StatementLog, LinesForErrorsAndSlowOperationsByteForByte) {
    // Captured once and used both for the expected position and for `op.where`. A second call to
    // current() on another line would carry a different line number and no longer match.
    const std::source_location here = std::source_location::current();
    const std::string pos = position(here);
    const Error missing = makeError("Error 1146 (42S02): Table 'velmor.t' doesn't exist");
    // Holds a real line feed and a real escape byte, as a server message quoting stored data can.
    // The expected entry has them spelled out as \n and \x1b, so the message cannot break the
    // entry's layout.
    const Error quotesData = makeError("Error 1644 (45000): refused 'a\nb\x1b[2J'");
    const Values oneId = {Value(7)};
    // A null `error` stands for an operation that succeeded, a null `params` for a statement
    // without values, and an empty `rows` for an unknown count, printed as "-". An empty `want`
    // means that nothing may be written.
    struct Case {
        const char* name;
        std::chrono::nanoseconds elapsed;
        const Error* error;
        std::optional<int64_t> rows;
        std::string sql;
        const Values* params;
        std::string want;
    };
    // An error is logged however quick the operation was, and it takes precedence over slowness:
    // 500 ms with an error gives a single error entry. Without an error the time must exceed 200
    // ms. One nanosecond more is enough, although it still prints as 200.000ms, because times are
    // rounded to three decimals (1'234'567 ns gives 1.235ms).
    const Case cases[] = {
        {"error without a row count", 1'500'000ns, &missing, std::nullopt,
         "SELECT * FROM t WHERE id = ?", &oneId,
         "\r\n" + kStamp + " \x1b[31;1m" + pos +
             " \x1b[35;1mError 1146 (42S02): Table 'velmor.t' doesn't exist\n\x1b[0m\x1b[33m"
             "[1.500ms] \x1b[34;1m[rows:-]\x1b[0m SELECT * FROM t WHERE id = 7\n"},
        {"error after 500 ms: one error line, no slow line", 500ms, &missing, 0, "SELECT * FROM t",
         nullptr,
         "\r\n" + kStamp + " \x1b[31;1m" + pos +
             " \x1b[35;1mError 1146 (42S02): Table 'velmor.t' doesn't exist\n\x1b[0m\x1b[33m"
             "[500.000ms] \x1b[34;1m[rows:0]\x1b[0m SELECT * FROM t\n"},
        {"an error quoting data shows its unprintable characters escaped", 1'000'000ns, &quotesData,
         0, "SELECT 1", nullptr,
         "\r\n" + kStamp + " \x1b[31;1m" + pos +
             " \x1b[35;1mError 1644 (45000): refused 'a\\nb\\x1b[2J'\n\x1b[0m\x1b[33m"
             "[1.000ms] \x1b[34;1m[rows:0]\x1b[0m SELECT 1\n"},
        {"milliseconds rounded to three decimals", 1'234'567ns, &missing, 12, "DELETE FROM t",
         nullptr,
         "\r\n" + kStamp + " \x1b[31;1m" + pos +
             " \x1b[35;1mError 1146 (42S02): Table 'velmor.t' doesn't exist\n\x1b[0m\x1b[33m"
             "[1.235ms] \x1b[34;1m[rows:12]\x1b[0m DELETE FROM t\n"},
        {"slow", 250'500'000ns, nullptr, 3, "SELECT id FROM t WHERE id > ?", &oneId,
         "\r\n" + kStamp + " \x1b[32m" + pos +
             " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.500ms] \x1b[33m[rows:3]\x1b[35m "
             "SELECT id FROM t WHERE id > 7\x1b[0m\n"},
        {"slow by a nanosecond, without a row count", 200ms + 1ns, nullptr, std::nullopt,
         "SELECT 1", nullptr,
         "\r\n" + kStamp + " \x1b[32m" + pos +
             " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[200.000ms] \x1b[33m[rows:-]\x1b[35m "
             "SELECT 1\x1b[0m\n"},
        {"exactly 200 ms is not slow", 200ms, nullptr, 1, "SELECT 1", nullptr, ""},
        {"quick and fine", 3ms, nullptr, 1, "SELECT 1", nullptr, ""},
    };
    for (const Case& c : cases) {
        // A new file and log for each case, so the text compared holds that case's output alone
        // and an empty `want` really proves silence.
        MemoryFile out;
        // Default settings on purpose: the 200 ms in the cases is the default threshold, so
        // changing that default means changing the expected texts.
        StatementLog log(StatementLogSettings{}, out.file());
        log.setClock(fixedClock);
        LoggedOperation op;
        op.where = here;
        op.elapsed = c.elapsed;
        op.sql = c.sql;
        op.params = c.params;
        op.rows = c.rows;
        op.error = c.error;
        log.record(op);
        EXPECT_EQ(out.text(), c.want) << c.name;
    }
}

TEST(StatementLog, FailedOpeningLineByteForByte) {
    const std::source_location here = std::source_location::current();
    MemoryFile out;
    StatementLog log(StatementLogSettings{}, out.file());
    log.setClock(fixedClock);
    // This kind of entry has no elapsed time, row count or statement; it carries just the position
    // and the error's message after a fixed phrase.
    log.failedOpening(here, makeError("invalid connection"));
    EXPECT_EQ(out.text(), "\r\n" + kStamp + " \x1b[35m" + position(here) +
                              "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got "
                              "error invalid connection\n");
}

TEST(StatementLog, AnEntryStartsOnALineOfItsOwnWhileAStepLineIsOpen) {
    MemoryFile out;
    // Console and log write to the same file, so the text read back shows the order in which their
    // output reaches a terminal.
    Console console(out.file());
    StatementLog log(StatementLogSettings{}, out.file());
    log.setClock(fixedClock);
    const Error err = makeError("record not found");
    LoggedOperation op;
    op.where = std::source_location::current();
    op.sql = "SELECT 1";
    op.error = &err;
    // No line feed at the end: the step's line stays open until "OK" is printed, which is the
    // state the log entry has to cope with.
    console.print("[4/9] 读取源库数据... ");
    log.record(op);
    console.print("OK\n");
    std::string text = out.text();
    // The leading "\r\n" of an entry is what ends the open step line. Just the two ends of the
    // text are checked, since the position, row count and elapsed time between them do not matter
    // here.
    EXPECT_TRUE(text.starts_with("[4/9] 读取源库数据... \r\n" + kStamp + " ")) << text;
    EXPECT_TRUE(text.ends_with("\x1b[0m SELECT 1\nOK\n")) << text;
}

TEST(StatementLog, StatementsShowTheirValuesInPlaceOfThePlaceholders) {
    const Zone shanghai = *loadZone("Asia/Shanghai");
    // `zone` is the zone in which date-times are rendered. It is a pointer so that the rows can
    // share zones, which must outlive the table.
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        const Zone* zone;
        std::string want;
    };
    // Values are put in during one pass over the statement, so a "?" that arrives inside a value
    // is not filled again, and one inside quotes or backticks uses up no value. Doubling turns the
    // two quotes of '' into four, six with the enclosing pair. Fractions are cut to milliseconds
    // and lose trailing zeros: .120 gives .12, and 999'999 ns gives no fraction. In Shanghai,
    // eight hours ahead, 16:00 UTC on 29 February is midnight on 1 March. A secret number is
    // quoted like a secret text, which hides its type too.
    const Case cases[] = {
        {"NULL and flags",
         "a = ? AND b = ? AND c = ?",
         {Value(), true, false},
         &utcZone(),
         "a = NULL AND b = true AND c = false"},
        {"integers",
         "? ? ? ?",
         {0, int64_t{-42}, INT64_MIN, UINT64_MAX},
         &utcZone(),
         "0 -42 -9223372036854775808 18446744073709551615"},
        {"texts: quotes doubled, nothing else changed",
         "x IN (?, ?, ?, ?)",
         {"it's", "''", "C:\\dir", "付费 😀"},
         &utcZone(),
         "x IN ('it''s', '''''', 'C:\\dir', '付费 😀')"},
        {"texts: unprintable characters escaped, so that data neither drives the terminal nor "
         "starts a line",
         "x IN (?, ?, ?, ?)",
         {"a\tb\nc", "\x1b[2J\rX", std::string("\xff") + "ok", "zero\u200bwidth"},
         &utcZone(),
         "x IN ('a\\tb\\nc', '\\x1b[2J\\rX', '\\xffok', 'zero\\u200bwidth')"},
        {"empty text", "x = ?", {""}, &utcZone(), "x = ''"},
        {"a question mark inside a value is not a placeholder",
         "? ?",
         {"why?", 1},
         &utcZone(),
         "'why?' 1"},
        {"floating values without exponent",
         "? ? ? ?",
         {1.5, 1e21, 1e-7, -0.25},
         &utcZone(),
         "1.5 1000000000000000000000 0.0000001 -0.25"},
        {"date-time with milliseconds trimmed",
         "t = ?",
         {utcAt(2024, 3, 1, 12, 30, 0, 120'000'000)},
         &utcZone(),
         "t = '2024-03-01 12:30:00.12'"},
        {"sub-millisecond fraction is not shown",
         "t = ?",
         {utcAt(2024, 3, 1, 12, 30, 0, 999'999)},
         &utcZone(),
         "t = '2024-03-01 12:30:00'"},
        {"fraction truncated to milliseconds",
         "t = ?",
         {utcAt(2024, 3, 1, 12, 30, 0, 123'987'654)},
         &utcZone(),
         "t = '2024-03-01 12:30:00.123'"},
        {"midnight keeps its time",
         "t = ?",
         {utcAt(2024, 3, 1, 0, 0, 0)},
         &utcZone(),
         "t = '2024-03-01 00:00:00'"},
        {"date-time in the loc zone",
         "t = ?",
         {utcAt(2024, 2, 29, 16, 0, 0)},
         &shanghai,
         "t = '2024-03-01 00:00:00'"},
        {"zero date-time", "t = ?", {DateTime()}, &shanghai, "t = '0000-00-00 00:00:00'"},
        {"secrets",
         "u = ? AND p = ? AND n = ?",
         {"ann", Value("hunter2").secret(), Value(5).secret()},
         &utcZone(),
         "u = 'ann' AND p = '***' AND n = '***'"},
        {"no placeholders", "SELECT 'a?'", {}, &utcZone(), "SELECT 'a?'"},
        {"a question mark inside quotes takes no value",
         "SELECT 'a?', `b?`, \"c?\" FROM t WHERE id = ?",
         {7},
         &utcZone(),
         "SELECT 'a?', `b?`, \"c?\" FROM t WHERE id = 7"},
        {"white space kept", "\n\t\tSELECT ?\n\t", {3}, &utcZone(), "\n\t\tSELECT 3\n\t"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderStatement(c.sql, c.params, *c.zone), c.want) << c.name;
}

// "(?,?,...)" with `n` placeholders.
std::string placeholderList(size_t n) {
    std::string out = "(";
    // The comma goes before every placeholder but the first, so n = 3 gives "(?,?,?)" and n = 0
    // gives "()".
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

// The integers 1 to n in order, so a value's number is also its place in the list and an expected
// text shows at once which ones were left out.
Values idsFrom1(size_t n) {
    Values out;
    for (size_t i = 1; i <= n; ++i) out.emplace_back(static_cast<int64_t>(i));
    return out;
}

TEST(StatementLog, LongListsOfIdsShowTheirEndsAndTheirLength) {
    std::string million = "SELECT * FROM `user` WHERE id IN (";
    // The ids are written into the text itself, with no bound values, so shortening has to work on
    // the statement's own digits as well as on placeholders.
    for (int i = 1; i <= 1'000'000; ++i) million += (i == 1 ? "" : ",") + std::to_string(i);
    million += ")";
    // 21 is the shortest length that gets shortened; 20 values are still shown in full.
    Values secretIds = idsFrom1(21);
    for (Value& v : secretIds) v.markSecret();
    Values textsAndIds = idsFrom1(21);
    // A single text at the end is enough to make the list count as a row of mixed values, which is
    // not shortened.
    textsAndIds[20] = Value("21");
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        std::string want;
    };
    // A shortened list keeps its first ten and last ten values and states the full count: of 21
    // values just the 11th is dropped. Blanks around the values go as well. Bound values inside a
    // list are used up whether shown or not; in the mixed case the list takes -2, so the
    // placeholder after it still receives "y". One element that is not a plain integer, such as
    // 1.5, keeps the whole list as written.
    const Case cases[] = {
        {"20 bound ids: all shown", "id IN " + placeholderList(20), idsFrom1(20),
         "id IN (1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20)"},
        {"21 bound ids", "id IN " + placeholderList(21), idsFrom1(21),
         "id IN (1,2,3,4,5,6,7,8,9,10,...,12,13,14,15,16,17,18,19,20,21 /* 21 values */)"},
        {"a million ids written into the text",
         million,
         {},
         "SELECT * FROM `user` WHERE id IN (1,2,3,4,5,6,7,8,9,10,...,999991,999992,999993,"
         "999994,999995,999996,999997,999998,999999,1000000 /* 1000000 values */)"},
        {"written and bound, negative, with blanks, then a placeholder after the list",
         "x IN (-1, ?,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21 ) AND y = ?",
         {int64_t{-2}, "y"},
         "x IN (-1,-2,3,4,5,6,7,8,9,10,...,12,13,14,15,16,17,18,19,20,21 /* 21 values */) AND "
         "y = 'y'"},
        {"secret ids stay hidden", "id IN " + placeholderList(21), secretIds,
         "id IN ('***','***','***','***','***','***','***','***','***','***',...,'***','***',"
         "'***','***','***','***','***','***','***','***' /* 21 values */)"},
        {"a list with a text in it is a row: shown whole", "VALUES " + placeholderList(21),
         textsAndIds, "VALUES (1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,'21')"},
        {"a list inside quotes is text",
         "x = '(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)'",
         {},
         "x = '(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)'"},
        {"numbers that are not plain integers: shown whole",
         "x IN (1.5,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)",
         {},
         "x IN (1.5,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderStatement(c.sql, c.params, utcZone()), c.want) << c.name;
}

TEST(StatementLog, LongTextsShowTheirFirstKibibyteAndTheirLength) {
    const std::string kib(1024, 'a');
    // 1023 bytes of 'a', then a three-byte character across the cut.
    const std::string acrossCut = std::string(1023, 'a') + "付" + "b";
    // The cut at 1024 bytes falls between the two quotes, which tells whether the limit counts the
    // value's bytes or the doubled output.
    const std::string quotes = std::string(1023, 'a') + "''";
    struct Case {
        const char* name;
        Value value;
        std::string want;
    };
    // The limit and the stated length count bytes of the original value. The three-byte character
    // starts at byte 1024, so it is left out whole and 1023 bytes are shown, while the length
    // reads 1023 + 3 + 1 = 1027. With quotes, 1024 bytes are kept and the last one is then
    // doubled. A long secret shows no length either, as that would reveal something about it.
    const Case cases[] = {
        {"1 KiB: all shown", Value(kib), "'" + kib + "'"},
        {"one byte more", Value(kib + "b"), "'" + kib + "...' /* 1025 bytes */"},
        {"cut before a character that would be split", Value(acrossCut),
         "'" + std::string(1023, 'a') + "...' /* 1027 bytes */"},
        {"quotes doubled in the part shown", Value(quotes),
         "'" + std::string(1023, 'a') + "''...' /* 1025 bytes */"},
        {"a long secret stays '***'", Value(kib + kib).secret(), "'***'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderStatement("x = ?", {c.value}, utcZone()), "x = " + c.want) << c.name;
}

// Lines that real operations produce: the caller's position, the server's error, the
// statement with its values.
TEST(StatementLog, OperationsOnTheServerLogTheirCallersPositionAndValues) {
    test::TempDatabase tdb;
    test::Recorder rec(StatementLogSettings{}.slowThreshold);  // the tool's own
    // Set before the connection is opened, so whatever is logged from then on has the fixed stamp.
    rec.log().setClock(fixedClock);
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);

    // The table does not exist, so the server itself supplies the error. The call must stay on one
    // line with the __LINE__ expression directly beneath it: the entry is expected to name this
    // line, and anything put between the two would make the number wrong.
    auto r = runStatement(*h, "INSERT INTO no_such (remark) VALUES (?)", {"it's"});
    const int line = __LINE__ - 1;
    ASSERT_FALSE(r.ok());
    using test::regexEscape;
    // Real operations take a varying time, so the elapsed time is matched by its shape: digits, a
    // point and three decimals.
    const std::string ms = "[0-9]+\\.[0-9]{3}";
    // The fixed parts are escaped because they are full of characters with a meaning in a regular
    // expression, such as "[", "(" and ".". For a failed statement either a zero or an unknown row
    // count is accepted.
    std::string want =
        regexEscape(
            "\r\n" + kStamp + " \x1b[31;1m" + __FILE__ + ":" + std::to_string(line) +
            " \x1b[35;1m" +
            fmt::format("Error 1146 (42S02): Table '{}.no_such' doesn't exist", tdb.name()) +
            "\n\x1b[0m\x1b[33m[") +
        ms + regexEscape("ms] \x1b[34;1m[rows:") + "(0|-)" +
        regexEscape("]\x1b[0m INSERT INTO no_such (remark) VALUES ('it''s')\n");
    std::string log = rec.takeLog();
    // regex_match has to cover the whole text, so this also proves that opening the connection
    // logged nothing and that the failure was logged once.
    EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;

    // Sleeping 250 ms passes the 200 ms threshold with some margin. SLEEP returns one row, hence
    // [rows:1] below. As above, the __LINE__ expression must directly follow the call.
    auto slow = queryIdList(*h, "SELECT SLEEP(0.25)");
    const int slowLine = __LINE__ - 1;
    ASSERT_TRUE(slow.ok()) << slow.error().message;
    want = regexEscape("\r\n" + kStamp + " \x1b[32m" + __FILE__ + ":" + std::to_string(slowLine) +
                       " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[") +
           ms + regexEscape("ms] \x1b[33m[rows:1]\x1b[35m SELECT SLEEP(0.25)\x1b[0m\n");
    // The match again covers the whole text, so it relies on the earlier takeLog() having removed
    // the error entry.
    log = rec.takeLog();
    EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;
}

}  // namespace
}  // namespace mig
