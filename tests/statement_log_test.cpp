// The statement log: its three kinds of line byte for byte (with a fixed clock and a given
// elapsed time), the rendering of statements with their values, and the lines that real
// operations on the test server produce.

#include "db/statement_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/grouped_writes.h"
#include "model/grouped_record_ops.h"
#include "model/records.h"
#include "stages/console.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using namespace std::chrono_literals;
using test::MemoryFile;

// The civil time of fixedClock() as a log line prints it, without the fraction of a second. The
// two go together: the expected texts below start with "\r\n" and this stamp, so changing one
// means changing the other.
const std::string kStamp = "2024/03/05 07:08:09";

// Handed to a log through setClock(), so that its stamps can be compared exactly. The civil time
// is given in the local zone and reads 07:08:09 wherever the tests run. The 654 ms are there to be
// dropped: the expected stamp stops at whole seconds and is not rounded up to 07:08:10.
DateTime fixedClock() {
    return DateTime::fromCivil(cctz::civil_second(2024, 3, 5, 7, 8, 9), 654'000'000, localZone());
}

// Builds the "file:line" text that an entry is expected to carry. It takes both parts from the
// same source_location that is given to the log, so the expected text follows when code moves or
// the build uses other paths.
std::string position(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

// `nanos` is the fraction of the second in nanoseconds, not milliseconds: 120'000'000 is .12 s.
DateTime utcAt(int y, int mo, int d, int h, int mi, int s, uint32_t nanos = 0) {
    return DateTime::fromCivil(cctz::civil_second(y, mo, d, h, mi, s), nanos, utcZone());
}

// An insert of `rows` rows into `order` as the record mapping forms one, a literal NULL among
// the placeholders, and its values: row i is (i,'NO-i',100*i,NULL).
struct MultiRowInsert {
    std::string sql;
    // Three values per row, not four, because the last column is a literal NULL in the text. The
    // tests hand out pointers to this member, so the struct has to outlive the operations that
    // refer to it.
    Values values;
};
// Text and values are built in the same loop so that placeholders and values stay in step. For two
// rows the list is "(?,?,?,NULL),(?,?,?,NULL)" with the six values 1,'NO-1',100,2,'NO-2',200. At
// least one row is needed for a well-formed statement; zero would leave nothing after VALUES.
MultiRowInsert orderInsert(size_t rows) {
    MultiRowInsert out;
    out.sql = "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES ";
    for (size_t i = 1; i <= rows; ++i) {
        out.sql += i == 1 ? "(?,?,?,NULL)" : ",(?,?,?,NULL)";
        out.values.emplace_back(static_cast<int64_t>(i));
        out.values.emplace_back("NO-" + std::to_string(i));
        out.values.emplace_back(static_cast<int64_t>(100 * i));
    }
    // Text after the row list, so that the shortened entries can show that what follows the cut is
    // kept.
    out.sql += " RETURNING `id`";
    return out;
}

// Which line appears, and its exact bytes. An error gives an error line however long the operation
// took, a success gives a slow line only above 200 ms, and anything else gives no output at all.
// Error lines keep the whole statement, while slow lines cut a list of rows to its first one.
TEST(StatementLog, LinesForErrorsAndSlowOperationsByteForByte) {
    // Taken once and used both as the position of each operation and, through `pos`, in the
    // expected texts.
    const std::source_location here = std::source_location::current();
    const std::string pos = position(here);
    const Error missing = makeError("Error 1146 (42S02): Table 'velmor.t' doesn't exist");
    // Holds a real line feed and a real ESC byte. The expected text has them spelled out as
    // backslash sequences, which shows that escaping covers the server's message too and not just
    // the statement's values.
    const Error quotesData = makeError("Error 1644 (45000): refused 'a\nb\x1b[2J'");
    const Error duplicate = makeError("Error 1062 (23000): Duplicate entry '57' for key 'PRIMARY'");
    // A named local, like the two inserts below, because the cases keep a pointer to the values
    // rather than a copy; they must live until the loop at the end is done.
    const Values oneId = {Value(7)};
    const MultiRowInsert batch = orderInsert(100);
    const MultiRowInsert one = orderInsert(1);
    std::string everyRow;  // of the batch, as an error entry shows it
    for (int i = 1; i <= 100; ++i)
        everyRow += fmt::format("{}({},'NO-{}',{},NULL)", i == 1 ? "" : ",", i, i, 100 * i);
    // One operation and the exact text it must leave in the log; an empty `want` means that
    // nothing may be written.
    struct Case {
        const char* name;
        // In nanoseconds, so that a case can lie a single nanosecond above the threshold.
        std::chrono::nanoseconds elapsed;
        const Error* error;
        // No value and zero are different things in a line: the first prints as "[rows:-]", the
        // second as "[rows:0]".
        std::optional<int64_t> rows;
        std::string sql;
        // Null for a statement that has no values to fill in.
        const Values* params;
        std::string want;
        // How many parameter sets ran with the same text; it stands last so that the cases of a
        // single statement can leave it out. With 63 sets of a 100-row insert, 63 * 100 - 1 = 6299
        // rows follow the one shown.
        size_t sets = 1;
    };
    // The time is compared before it is rounded for display: 200 ms and 1 ns prints as
    // "[200.000ms]" and is still slow, while exactly 200 ms is not. Rounding is to the nearest
    // thousandth, so 1'234'567 ns, or 1.234567 ms, prints as 1.235ms.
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
        {"a slow insert of 100 rows shows its first row and how many follow", 312ms, nullptr, 100,
         batch.sql, &batch.values,
         "\r\n" + kStamp + " \x1b[32m" + pos +
             " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[312.000ms] \x1b[33m[rows:100]\x1b[35m "
             "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),"
             "... /* 99 more rows */ RETURNING `id`\x1b[0m\n"},
        {"a slow group of 63 such batches counts the rows of every set", 1'250'000'000ns, nullptr,
         6300, batch.sql, &batch.values,
         "\r\n" + kStamp + " \x1b[32m" + pos +
             " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[1250.000ms] "
             "\x1b[33m[rows:6300]\x1b[35m "
             "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),"
             "... /* 6299 more rows */ RETURNING `id`\x1b[0m\n",
         63},
        {"a slow group of a one-row insert, two sets", 201ms, nullptr, 2, one.sql, &one.values,
         "\r\n" + kStamp + " \x1b[32m" + pos +
             " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[201.000ms] \x1b[33m[rows:2]\x1b[35m "
             "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),"
             "... /* 1 more row */ RETURNING `id`\x1b[0m\n",
         2},
        {"a failed insert of 100 rows shows every row, to find the one refused", 5ms, &duplicate, 0,
         batch.sql, &batch.values,
         "\r\n" + kStamp + " \x1b[31;1m" + pos +
             " \x1b[35;1mError 1062 (23000): Duplicate entry '57' for key 'PRIMARY'\n\x1b[0m"
             "\x1b[33m[5.000ms] \x1b[34;1m[rows:0]\x1b[0m INSERT INTO `order` "
             "(`id`,`order_no`,`amount`,`remark`) VALUES " +
             everyRow + " RETURNING `id`\n"},
        {"exactly 200 ms is not slow", 200ms, nullptr, 1, "SELECT 1", nullptr, ""},
        {"quick and fine", 3ms, nullptr, 1, "SELECT 1", nullptr, ""},
    };
    for (const Case& c : cases) {
        // Each case gets its own file and its own log. With a shared log the slow cases would use
        // up the number of entries that a step prints one by one, and later ones would be held
        // back.
        MemoryFile out;
        StatementLog log(StatementLogSettings{}, out.file());
        log.setClock(fixedClock);
        LoggedOperation op;
        op.where = here;
        op.elapsed = c.elapsed;
        op.sql = c.sql;
        op.params = c.params;
        op.rows = c.rows;
        op.error = c.error;
        op.sets = c.sets;
        log.record(op);
        // No endStep() is needed before reading: with a single operation per log, its entry is
        // written at once.
        EXPECT_EQ(out.text(), c.want) << c.name;
    }
}

TEST(StatementLog, FailedOpeningLineByteForByte) {
    const std::source_location here = std::source_location::current();
    MemoryFile out;
    StatementLog log(StatementLogSettings{}, out.file());
    log.setClock(fixedClock);
    log.failedOpening(here, makeError("invalid connection"));
    EXPECT_EQ(out.text(), "\r\n" + kStamp + " \x1b[35m" + position(here) +
                              "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got "
                              "error invalid connection\n");
}

// What a step prints: its first five slow entries one by one; the others in one entry when the
// step ends (or before an error entry or a failed-opening line), with their number and the
// slowest of them. Without colours, so that the texts read as they stand.
TEST(StatementLog, AfterAHandfulOfSlowEntriesAStepSumsUpTheRestInOneEntry) {
    // Two positions on neighbouring lines, which makes at1 and at2 differ. The cases use them to
    // tell whose position a sum carries: that of the slowest operation, not of the latest one or
    // of the step's end.
    const std::source_location first = std::source_location::current();
    const std::source_location second = std::source_location::current();
    const std::string at1 = position(first), at2 = position(second);
    const Error refused = makeError("Error 1644 (45000): refused");
    // What remains in front of the position without colours: the line break and the stamp.
    const std::string head = "\r\n" + kStamp + " ";
    // An operation "SELECT n" of n ms and one row, slow or failed, at `where`; or a step's end.
    struct Event {
        enum Kind { Slow, Failed, StepEnds } kind;
        // Serves as the time in milliseconds and as the number in the statement, so an entry tells
        // by itself which event it came from: 201 gives "[201.000ms] [rows:1] SELECT 201". A
        // step's end does not use it.
        int n = 0;
        // Null stands for `first`; the loop below fills it in, so failures can be written with
        // just their number.
        const std::source_location* where = nullptr;
    };
    // The caller must pass more than 200 for the event to count as slow. The returned event points
    // at a local of this test, which outlives the cases.
    auto slow = [&](int n, const std::source_location* where = nullptr) {
        return Event{Event::Slow, n, where ? where : &first};
    };
    // Exactly as many as a step shows one by one with the default settings, so the next slow event
    // in the same step is the first to be held back.
    const Event fiveSlow[] = {slow(201), slow(202), slow(203), slow(204), slow(205)};
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::string want;
    };
    // Puts the five in front of a case's own events, so that the case starts with the step's
    // allowance already spent.
    auto withFive = [&](std::vector<Event> more) {
        std::vector<Event> all(std::begin(fiveSlow), std::end(fiveSlow));
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // The expected text of a slow entry printed on its own. A sum differs from it by the colon
    // after "200ms" and the words that follow, and it shows the statement of the slowest entry.
    auto shownAt = [&](const std::string& at, int n) {
        return fmt::format("{}{} SLOW SQL >= 200ms\n[{}.000ms] [rows:1] SELECT {}\n", head, at, n,
                           n);
    };
    std::string fiveShown;
    for (int n = 201; n <= 205; ++n) fiveShown += shownAt(at1, n);
    // What resets what: the end of a step prints the sum and gives the next step a new allowance,
    // so 206 is shown again, and ending a step with nothing held back prints nothing. An error
    // entry only flushes the sum. The allowance stays spent, so the 250 after the failure is held
    // back as well and gets a sum of its own, with the count starting again at 1.
    const Case cases[] = {
        {"five slow entries: all shown, nothing to sum up", withFive({{Event::StepEnds}}),
         fiveShown},
        {"three more: held back until the step ends, then their number and the slowest",
         withFive({slow(300), slow(900, &second), slow(400), {Event::StepEnds}}),
         fiveShown + head + at2 +
             " SLOW SQL >= 200ms: 3 more in this step, not shown one by one; the slowest:\n"
             "[900.000ms] [rows:1] SELECT 900\n"},
        {"of equal times the first is the slowest",
         withFive({slow(300), slow(300, &second), {Event::StepEnds}}),
         fiveShown + head + at1 +
             " SLOW SQL >= 200ms: 2 more in this step, not shown one by one; the slowest:\n"
             "[300.000ms] [rows:1] SELECT 300\n"},
        {"the step not ended: nothing of them yet", withFive({slow(300), slow(900)}), fiveShown},
        {"the next step shows its own five",
         withFive({slow(300), {Event::StepEnds}, slow(206), {Event::StepEnds}, {Event::StepEnds}}),
         fiveShown + head + at1 +
             " SLOW SQL >= 200ms: 1 more in this step, not shown one by one; the slowest:\n"
             "[300.000ms] [rows:1] SELECT 300\n" +
             shownAt(at1, 206)},
        {"an error entry comes after the sum so far; later ones of the step are summed up apart",
         withFive({slow(300), {Event::Failed, 7}, slow(250), {Event::StepEnds}}),
         fiveShown + head + at1 +
             " SLOW SQL >= 200ms: 1 more in this step, not shown one by one; the slowest:\n"
             "[300.000ms] [rows:1] SELECT 300\n" +
             head + at1 + " Error 1644 (45000): refused\n[7.000ms] [rows:1] SELECT 7\n" + head +
             at1 +
             " SLOW SQL >= 200ms: 1 more in this step, not shown one by one; the slowest:\n"
             "[250.000ms] [rows:1] SELECT 250\n"},
        {"errors are never held back",
         {{Event::Failed, 1},
          {Event::Failed, 2},
          {Event::Failed, 3},
          {Event::Failed, 4},
          {Event::Failed, 5},
          {Event::Failed, 6},
          slow(201)},
         [&] {
             // Six failures, one more than the five slow entries a step shows. The slow 201 after
             // them still appears on its own, so failures do not count towards the five.
             std::string want;
             for (int n = 1; n <= 6; ++n)
                 want += fmt::format(
                     "{}{} Error 1644 (45000): refused\n[{}.000ms] [rows:1] "
                     "SELECT {}\n",
                     head, at1, n, n);
             return want + shownAt(at1, 201);
         }()},
    };
    for (const Case& c : cases) {
        MemoryFile out;
        // Only the colours differ from the defaults; the threshold of 200 ms and the five entries
        // per step are the log's own.
        StatementLog log(StatementLogSettings{.colors = false}, out.file());
        log.setClock(fixedClock);
        for (const Event& e : c.events) {
            // An event of this kind has no operation to record, so the rest of the loop body is
            // skipped.
            if (e.kind == Event::StepEnds) {
                log.endStep();
                continue;
            }
            const std::string sql = "SELECT " + std::to_string(e.n);
            LoggedOperation op;
            op.where = e.where ? *e.where : first;
            op.elapsed = std::chrono::milliseconds(e.n);
            op.sql = sql;
            op.rows = 1;
            // A failure takes only a few milliseconds here, far below the threshold, so it is the
            // error alone that brings its entry into the log.
            op.error = e.kind == Event::Failed ? &refused : nullptr;
            log.record(op);
        }
        // Read while the log still exists and without a further endStep(). In the case whose step
        // has not ended, the held-back entries must therefore be missing.
        EXPECT_EQ(out.text(), c.want) << c.name;
    }
}

// The sum of a step's held-back entries in colour, byte for byte: the slow line's colours, its
// statement shown as a slow entry shows it.
TEST(StatementLog, TheSumOfHeldBackSlowEntriesByteForByte) {
    const std::source_location here = std::source_location::current();
    MemoryFile out;
    // With one entry per step the first operation below is shown and the second is already held
    // back, so three operations are enough for a sum.
    StatementLog log(StatementLogSettings{.slowEntriesPerStep = 1}, out.file());
    log.setClock(fixedClock);
    const MultiRowInsert batch = orderInsert(100);
    LoggedOperation op;
    op.where = here;
    op.sql = batch.sql;
    op.params = &batch.values;
    op.rows = 100;
    // The 250 ms entry is printed; 1500 and 260 are held back, giving "2 more". The slowest of
    // them comes first of the two, so a sum that simply showed the latest would print 260 and
    // fail.
    for (auto ms : {250ms, 1500ms, 260ms}) {
        op.elapsed = ms;
        log.record(op);
    }
    // Takes the first entry out of the file, so that the comparison after endStep() sees the sum
    // alone. Its time is all that is checked here.
    const std::string shown = out.take();
    EXPECT_NE(shown.find("[250.000ms]"), std::string::npos) << shown;
    log.endStep();
    // Two counts stand in this text: "2 more" is the number of slow entries held back, while "99
    // more rows" belongs to the one statement shown, the 100-row insert.
    EXPECT_EQ(out.take(),
              "\r\n" + kStamp + " \x1b[32m" + position(here) +
                  " \x1b[33mSLOW SQL >= 200ms: 2 more in this step, not shown one by one; the "
                  "slowest:\n\x1b[0m\x1b[31;1m[1500.000ms] \x1b[33m[rows:100]\x1b[35m INSERT INTO "
                  "`order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),... /* "
                  "99 more rows */ RETURNING `id`\x1b[0m\n");
}

// Console and log write to the same file, as they share a terminal in a run. The step's line is
// still open when an entry arrives, and the "\r\n" at the start of the entry is what keeps it from
// being glued to that line.
TEST(StatementLog, AnEntryStartsOnALineOfItsOwnWhileAStepLineIsOpen) {
    MemoryFile out;
    Console console(out.file());
    StatementLog log(StatementLogSettings{}, out.file());
    log.setClock(fixedClock);
    const Error err = makeError("record not found");
    LoggedOperation op;
    op.where = std::source_location::current();
    op.sql = "SELECT 1";
    op.error = &err;
    // No line end on purpose: the cursor stays behind the dots, waiting for the "OK".
    console.print("[4/9] 读取源库数据... ");
    log.record(op);
    console.print("OK\n");
    std::string text = out.text();
    // The step's text must be left whole with the line break directly after it. The check after
    // this one looks at the other end: the entry closes its own line, so "OK" starts a fresh one.
    EXPECT_TRUE(text.starts_with("[4/9] 读取源库数据... \r\n" + kStamp + " ")) << text;
    EXPECT_TRUE(text.ends_with("\x1b[0m SELECT 1\nOK\n")) << text;
}

// renderStatement() puts the values into the text for reading, one after another in the order of
// the placeholders. The cases cover how each type is written and which question marks count as
// placeholders.
TEST(StatementLog, StatementsShowTheirValuesInPlaceOfThePlaceholders) {
    // Eight hours ahead of UTC on the dates used here: 16:00 on 29 February in UTC becomes
    // midnight on 1 March, so the conversion is seen to change day and month as well as the hour.
    const Zone shanghai = *loadZone("Asia/Shanghai");
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        // The zone in which date-times are written, whatever zone they were built in. The zero
        // date-time is exempt: it prints as zeros and is not shifted.
        const Zone* zone;
        std::string want;
    };
    // Fractions are cut, not rounded: 999'999 ns is just under one millisecond and shows no
    // fraction, and .123987654 shows as .123. Trailing zeros go as well, so 120 ms is ".12". A
    // text of two quotes becomes six: each one doubled, plus the enclosing pair. A secret number
    // is shown as '***' like a secret text. The value "why?" is not searched again once inserted,
    // so the 1 goes to the second placeholder.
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
    // The comma goes in front of all but the first, so 3 gives "(?,?,?)".
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

// The values to go with placeholderList(n): as many integers as it has placeholders, counting from
// 1 so that a shortened list shows directly which ones were left out.
Values idsFrom1(size_t n) {
    Values out;
    for (size_t i = 1; i <= n; ++i) out.emplace_back(static_cast<int64_t>(i));
    return out;
}

// A parenthesised list of more than 20 plain integers is cut to its first ten and last ten, with
// the full count in a comment. With 21 ids just the 11 is left out. It makes no difference whether
// the numbers are bound or written into the text, but one entry of another kind keeps the list
// whole.
TEST(StatementLog, LongListsOfIdsShowTheirEndsAndTheirLength) {
    // The ids are part of the statement's text here and there are no values to bind, so the
    // shortening has to work on the text itself.
    std::string million = "SELECT * FROM `user` WHERE id IN (";
    for (int i = 1; i <= 1'000'000; ++i) million += (i == 1 ? "" : ",") + std::to_string(i);
    million += ")";
    Values secretIds = idsFrom1(21);
    // Secret integers still count as integers: the list is shortened like a plain one and keeps
    // its length comment, but each entry shown reads '***'.
    for (Value& v : secretIds) v.markSecret();
    Values textsAndIds = idsFrom1(21);
    // Only the last of 21 entries is a text. The list must still be shown whole, so it cannot be
    // judged by its beginning.
    textsAndIds[20] = Value("21");
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        std::string want;
    };
    // In the mixed case the first value, -2, goes to the placeholder inside the list and "y" to
    // the one behind it: shortening a list must not shift the values of what follows. The blanks
    // inside that list disappear because its entries are written out anew.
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
    // Exactly the limit. The limit counts bytes, not characters, and a text of this size is still
    // shown in full.
    const std::string kib(1024, 'a');
    // 1023 bytes of 'a', then a three-byte character across the cut.
    const std::string acrossCut = std::string(1023, 'a') + "付" + "b";
    // 1025 bytes, with the first quote as the last byte that fits. The limit applies before quotes
    // are doubled, so that one quote is kept and appears as two.
    const std::string quotes = std::string(1023, 'a') + "''";
    struct Case {
        const char* name;
        Value value;
        std::string want;
    };
    // The dots stand inside the closing quote and the comment gives the length in bytes of the
    // whole value. In the third case the three-byte character would take bytes 1024 to 1026, so
    // the cut moves back to 1023; the total is 1023 + 3 + 1 = 1027. A secret gives away neither
    // its text nor its length.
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

// A slow entry's statement: a VALUES list of several rows by its first row and how many rows
// follow, in the text and in the other parameter sets of a group; anything else as
// renderStatement shows it.
TEST(StatementLog, SlowEntriesShowARowListByItsFirstRow) {
    const MultiRowInsert three = orderInsert(3);
    // One byte over the limit, unlike the string of the same name in the test above, so that the
    // first row contains a value that gets cut.
    const std::string kib(1025, 'a');
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        // Parameter sets that ran besides the one in `params`; 0 for a statement executed on its
        // own.
        size_t moreSets;
        std::string want;
    };
    // The count is rows per text times sets, less the one shown: three rows and 2 more sets give 3
    // * 3 - 1 = 8. Without a row list the sets themselves are counted, at the end of the
    // statement. Values of the rows left out are skipped and not handed on: of 1, 2, 3, 9 the
    // placeholder after the list gets 9. Parentheses and commas inside quotes do not end a row,
    // and a list whose last row is not closed is not cut.
    const Case cases[] = {
        {"one row: as it is",
         "INSERT INTO t (a,b) VALUES (?,?)",
         {1, "x"},
         0,
         "INSERT INTO t (a,b) VALUES (1,'x')"},
        {"three rows, what follows the list kept", three.sql, three.values, 0,
         "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),... "
         "/* 2 more rows */ RETURNING `id`"},
        {"a placeholder after the list takes its own value",
         "INSERT INTO t (a) VALUES (?),(?),(?) ON DUPLICATE KEY UPDATE a = ?",
         {1, 2, 3, 9},
         0,
         "INSERT INTO t (a) VALUES (1),... /* 2 more rows */ ON DUPLICATE KEY UPDATE a = 9"},
        {"blanks, line breaks, lower case and nested parentheses",
         "insert into t (a, b)\n  values\n  (?, NOW(3)) ,\n  (?, COALESCE(?, 'x'))\n",
         {1, 2, "y"},
         0,
         "insert into t (a, b)\n  values\n  (1, NOW(3)),... /* 1 more row */\n"},
        {"quoted parentheses and commas in a row",
         "INSERT INTO t VALUES ('),(', ?),(?, ')')",
         {1, 2},
         0,
         "INSERT INTO t VALUES ('),(', 1),... /* 1 more row */"},
        {"the first row keeps the limits of a value",
         "INSERT INTO t (a) VALUES (?),(?)",
         {Value(kib), Value("b")},
         0,
         "INSERT INTO t (a) VALUES ('" + std::string(1024, 'a') +
             "...' /* 1025 bytes */),... /* 1 more row */"},
        {"a secret in the first row stays hidden",
         "INSERT INTO t (p) VALUES (?),(?)",
         {Value("hunter2").secret(), Value("hunter3").secret()},
         0,
         "INSERT INTO t (p) VALUES ('***'),... /* 1 more row */"},
        {"a group of a one-row text: the other sets are rows",
         "INSERT INTO t (a) VALUES (?)",
         {1},
         1022,
         "INSERT INTO t (a) VALUES (1),... /* 1022 more rows */"},
        {"a group of a three-row text", three.sql, three.values, 2,
         "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),... "
         "/* 8 more rows */ RETURNING `id`"},
        {"a group without a row list: how many sets followed",
         "UPDATE `user` SET `enable`=? WHERE id = ?",
         {true, 7},
         62,
         "UPDATE `user` SET `enable`=true WHERE id = 7 /* 62 more parameter sets */"},
        {"a group of two",
         "UPDATE t SET a=? WHERE id = ?",
         {1, 2},
         1,
         "UPDATE t SET a=1 WHERE id = 2 /* 1 more parameter set */"},
        {"VALUES inside quotes or inside a name is no row list",
         "SELECT 'VALUES (1),(2)', `values` , myvalues FROM t WHERE x IN (?,?)",
         {1, 2},
         0,
         "SELECT 'VALUES (1),(2)', `values` , myvalues FROM t WHERE x IN (1,2)"},
        {"only the first row list is cut",
         "INSERT INTO t (a,b) VALUES (?,?),(?,?) ON DUPLICATE KEY UPDATE a = VALUES(a), b = ?",
         {1, 2, 3, 4, 5},
         0,
         "INSERT INTO t (a,b) VALUES (1,2),... /* 1 more row */ ON DUPLICATE KEY UPDATE a = "
         "VALUES(a), b = 5"},
        {"VALUES without a row after it",
         "SELECT ? AS values_n, ? VALUES",
         {1, 2},
         0,
         "SELECT 1 AS values_n, 2 VALUES"},
        {"a row without its end: as it is",
         "INSERT INTO t VALUES (?,?),(?",
         {1, 2, 3},
         0,
         "INSERT INTO t VALUES (1,2),(3"},
        {"a row list of 21 integers keeps the rule of long lists",
         "INSERT INTO t VALUES " + placeholderList(21) + "," + placeholderList(21),
         [] {
             // Both rows' values in a row, 42 in all. The two rules work together: the first row
             // is itself a list of 21 integers and loses its middle, and the second row is only
             // counted.
             Values v = idsFrom1(21);
             Values more = idsFrom1(21);
             v.insert(v.end(), more.begin(), more.end());
             return v;
         }(),
         0,
         "INSERT INTO t VALUES (1,2,3,4,5,6,7,8,9,10,...,12,13,14,15,16,17,18,19,20,21 /* 21 "
         "values */),... /* 1 more row */"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderFirstRow(c.sql, c.params, utcZone(), c.moreSets), c.want) << c.name;
    // renderStatement, which error entries use, keeps every row.
    EXPECT_EQ(renderStatement(three.sql, three.values, utcZone()),
              "INSERT INTO `order` (`id`,`order_no`,`amount`,`remark`) VALUES (1,'NO-1',100,NULL),"
              "(2,'NO-2',200,NULL),(3,'NO-3',300,NULL) RETURNING `id`");
}

// Lines that real operations produce: the caller's position, the server's error, the
// statement with its values.
TEST(StatementLog, OperationsOnTheServerLogTheirCallersPositionAndValues) {
    test::TempDatabase tdb;
    test::Recorder rec(StatementLogSettings{}.slowThreshold);  // the tool's own
    rec.log().setClock(fixedClock);
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);

    // The call and the __LINE__ below it must stay on neighbouring lines, with the call on one
    // line: the entry is expected to name this line, the caller's, and not one inside the database
    // code.
    auto r = runStatement(*h, "INSERT INTO no_such (remark) VALUES (?)", {"it's"});
    const int line = __LINE__ - 1;
    ASSERT_FALSE(r.ok());
    using test::regexEscape;
    // The time is the one measured part of the entry; its form, three decimals, is still checked.
    const std::string ms = "[0-9]+\\.[0-9]{3}";
    // Only the time and the row count are patterns. The rest goes through regexEscape() because
    // brackets, parentheses and dots in it would otherwise act as regular expression syntax. The
    // count may be 0 or "-" for the failed statement.
    std::string want =
        regexEscape(
            "\r\n" + kStamp + " \x1b[31;1m" + __FILE__ + ":" + std::to_string(line) +
            " \x1b[35;1m" +
            fmt::format("Error 1146 (42S02): Table '{}.no_such' doesn't exist", tdb.name()) +
            "\n\x1b[0m\x1b[33m[") +
        ms + regexEscape("ms] \x1b[34;1m[rows:") + "(0|-)" +
        regexEscape("]\x1b[0m INSERT INTO no_such (remark) VALUES ('it''s')\n");
    // Empties the recorder too, so that the next match over the whole log is not disturbed by this
    // entry.
    std::string log = rec.takeLog();
    EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;

    // Sleeps 250 ms against a threshold of 200, so it is slow on any machine. SLEEP yields a row,
    // hence "[rows:1]" below.
    auto slow = queryIdList(*h, "SELECT SLEEP(0.25)");
    const int slowLine = __LINE__ - 1;
    ASSERT_TRUE(slow.ok()) << slow.error().message;
    want = regexEscape("\r\n" + kStamp + " \x1b[32m" + __FILE__ + ":" + std::to_string(slowLine) +
                       " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[") +
           ms + regexEscape("ms] \x1b[33m[rows:1]\x1b[35m SELECT SLEEP(0.25)\x1b[0m\n");
    log = rec.takeLog();
    EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;
}

// A group on the server (bulk execution) logs its first set with the number of rows that
// followed it, and the count of rows written.
TEST(StatementLog, AGroupOnTheServerLogsItsFirstRowAndTheRowsThatFollow) {
    test::TempDatabase tdb;
    test::Recorder rec(0ns);  // every statement is slow
    rec.log().setClock(fixedClock);
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    // Seven sets for a text with one row each; the entry should show the first and count the other
    // six.
    std::vector<Values> sets;
    for (int64_t id = 1; id <= 7; ++id)
        sets.push_back({Value(id), Value("u" + std::to_string(id))});
    int line = 0;
    // The line number is recorded inside the lambda because the expected position is that of the
    // runWriteGroup() call, not of runInTransaction() around it.
    Status st = runInTransaction(*h, [&](DbTransaction& tx) {
        auto r = runWriteGroup(tx, "INSERT INTO `user` (`id`,`remark`) VALUES (?,?)", sets);
        line = __LINE__ - 1;
        return r.status();
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    using test::regexEscape;
    // The pattern has to match the log as a whole, so the group must leave one entry and the
    // transaction around it none, although the threshold is zero. "[rows:7]" is the count of rows
    // written, and "6 more rows" leaves out the one shown.
    const std::string want =
        regexEscape("\r\n" + kStamp + " \x1b[32m" + __FILE__ + ":" + std::to_string(line) +
                    " \x1b[33mSLOW SQL >= 0s\n\x1b[0m\x1b[31;1m[") +
        "[0-9]+\\.[0-9]{3}" +
        regexEscape(
            "ms] \x1b[33m[rows:7]\x1b[35m INSERT INTO `user` (`id`,`remark`) VALUES "
            "(1,'u1'),... /* 6 more rows */\x1b[0m\n");
    const std::string log = rec.takeLog();
    EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;
    EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM `user`"), "7");
}

// A step of many batches, every statement slow: a handful of entries of a few hundred bytes
// each and one sum when the step ends, not the hundreds of kilobytes of every row.
TEST(StatementLog, AStepOfManySlowBatchesPrintsAHandfulAndOneSum) {
    test::TempDatabase tdb;
    test::Recorder rec(0ns);
    // The recorder's settings tie the connection to its log; they are copied here so that one of
    // them can be changed before the database is opened.
    DbSettings settings = rec.settings();
    settings.bulkExecution = false;  // one statement per batch of 100
    auto opened = openDb(tdb.dsn(), settings);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // 3000 users in batches of 100 make 30 statements: five shown one by one and 25 in the sum.
    std::vector<User> users(3000);
    for (size_t i = 0; i < users.size(); ++i) {
        users[i].Id = static_cast<int64_t>(i + 1);
        // A hundred times the same letter, changing from user to user: id 1 gets 'a', id 101 gets
        // 'w' (100 % 26 = 22). The pattern below checks it as one letter followed by 99
        // repetitions of it.
        users[i].Remark = std::string(100, static_cast<char>('a' + i % 26));
    }
    // The ids set above are kept, which lets the test tell from an entry which batch it belongs
    // to.
    ASSERT_TRUE(insertInBatches(**opened, std::span<User>(users), KeyMode::AsGiven, 100).ok());
    // No step of a run is going on here to end by itself, so the test ends it; until then the 25
    // held-back entries are not in the log.
    rec.log().endStep();
    const std::string log = rec.logText();
    // Entries begin with "\r\n"; each is two lines.
    std::vector<std::string> entries;
    // The search for the next entry starts two bytes on, behind the current "\r\n", or it would
    // find the same one again. For the last entry `next` is npos, which as a length takes the rest
    // of the log; assigning it to `at` then ends the loop.
    for (size_t at = log.find("\r\n"); at != std::string::npos;) {
        const size_t next = log.find("\r\n", at + 2);
        entries.push_back(log.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    ASSERT_EQ(entries.size(), 6u) << log;
    // Each shows the first row of its batch: ids 1, 101, 201, ...
    const std::regex shown(
        "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[32m[^\n]+ \x1b\\[33mSLOW SQL >= 0s\n\x1b\\[0m"
        "\x1b\\[31;1m\\[[0-9.]+ms\\] \x1b\\[33m\\[rows:100\\]\x1b\\[35m INSERT INTO `user` "
        "\\(`password`,[^\n]+,`id`\\) VALUES \\('\\*\\*\\*','','','',0,'',0,0,0,NULL,0,NULL,NULL,"
        "NULL,NULL,NULL,NULL,NULL,0,'([a-z])\\1{99}','[0-9: .-]+','[0-9: .-]+',NULL,([0-9]+)\\),"
        "\\.\\.\\. /\\* 99 more rows \\*/ RETURNING `id`\x1b\\[0m\n");
    // The sixth entry is the sum, which has another form and is checked separately. Group 1 of the
    // pattern is the repeated letter, group 2 the id: the entry with i = 4 must show 401.
    for (size_t i = 0; i < 5; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(entries[i], m, shown)) << entries[i];
        EXPECT_EQ(m[2].str(), std::to_string(100 * i + 1)) << entries[i];
    }
    EXPECT_NE(entries[5].find("SLOW SQL >= 0s: 25 more in this step, not shown one by one; the "
                              "slowest:\n"),
              std::string::npos)
        << entries[5];
    // Which of the 25 was the slowest differs between runs, so only the end of its statement is
    // checked, the same for each batch.
    EXPECT_NE(entries[5].find("/* 99 more rows */ RETURNING `id`"), std::string::npos)
        << entries[5];
    // The remarks alone come to 3000 * 100 bytes, so 6 KiB for the six entries can only hold if
    // the rows are left out.
    EXPECT_LT(log.size(), 6u * 1024) << log;
    EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM `user`"), "3000");
}

// A whole run in which the first insert of every catalogue and member table takes a quarter of
// a second (a trigger sleeps on the session's first row): step 6 shows its three slow entries
// one by one, step 7 five of its seven and then, once its "OK" is out and before step 8 begins,
// one entry that sums up the others. Only a lower bound on time matters here: each of those
// statements takes at least 250 ms, whatever the machine's load.
TEST(StatementLog, ARunShowsFiveSlowEntriesOfAStepAndSumsUpTheRestBeforeTheNextStep) {
    test::TempDatabase src, dst;
    // The helper reports failures through assertions of its own, which by themselves only leave
    // the helper; the macro stops this test as well, before a run on an incomplete source.
    ASSERT_NO_FATAL_FAILURE(test::loadE2eSource(src));
    // The first three tables belong to step 6, the other seven to step 7. The session variable is
    // NULL until the trigger has slept once, so later rows of that table in the same session pass
    // without delay.
    for (const char* t :
         {"subscribe", "payment", "system", "user", "user_auth_methods", "user_device", "order",
          "user_subscribe", "apple_iap_transactions", "system_logs"})
        dst.exec(
            fmt::format("CREATE TRIGGER `slow_{0}` BEFORE INSERT ON `{0}` FOR EACH ROW IF "
                        "@`slept_{0}` IS NULL THEN SET @`slept_{0}` = SLEEP(0.25); END IF",
                        t));
    const test::MigrationRun run = test::runMigration(src, dst, {});
    // A reference into `run`; the views taken below point into the same text.
    const std::string& out = run.result.out;
    ASSERT_EQ(run.result.exitCode, 0) << out << run.result.err;
    // Counts the places where `what` occurs, moving on by one character after each hit. What
    // follows "200ms" tells the entries apart: a line end for one shown by itself, a colon and a
    // blank for a sum.
    auto count = [](std::string_view text, std::string_view what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    };
    const size_t step6 = out.find("[6/9] "), step7 = out.find("[7/9] "), step8 = out.find("[8/9] ");
    // Checked before the text is sliced: the lengths below are differences of unsigned offsets,
    // which make sense only in this order.
    ASSERT_TRUE(step6 < step7 && step7 < step8) << out;
    const std::string_view six = std::string_view(out).substr(step6, step7 - step6);
    const std::string_view seven = std::string_view(out).substr(step7, step8 - step7);
    // A lower bound, since a loaded machine may make further statements slow.
    EXPECT_GE(count(six, "SLOW SQL >= 200ms\n"), 3u) << six;
    EXPECT_EQ(count(six, "SLOW SQL >= 200ms: "), 0u) << six;
    // Exact, in contrast to step 6: at least seven statements are slow here, so the limit of five
    // is reached whatever the load.
    EXPECT_EQ(count(seven, "SLOW SQL >= 200ms\n"), 5u) << seven;
    // After the step's "OK", one entry and nothing else: the sum of the held-back ones.
    const size_t ok = seven.rfind("OK\n");
    ASSERT_NE(ok, std::string_view::npos) << seven;
    // Skips the three bytes of "OK\n". What remains, up to the marker of step 8, must match the
    // pattern as a whole, so a second entry or any other output there would fail the test.
    const std::string_view sum = seven.substr(ok + 3);
    std::cmatch m;
    EXPECT_TRUE(std::regex_match(
        sum.begin(), sum.end(), m,
        std::regex("\r\n[0-9/]{10} [0-9:]{8} [^\n]*SLOW SQL >= 200ms: ([0-9]+) more in this step, "
                   "not shown one by one; the slowest:\n[^\n]*\\[rows:[0-9]+\\][^\n]* INSERT "
                   "INTO `[a-z_]+` [^\n]*\n")))
        << sum;
    // Seven slow inserts less the five shown leave at least two. When the match failed there is no
    // group to read, and the 0 makes this an ordinary failed check instead of an exception from
    // stoi().
    EXPECT_GE(m.size() > 1 ? std::stoi(m[1].str()) : 0, 2) << sum;
}

}  // namespace
}  // namespace mig
