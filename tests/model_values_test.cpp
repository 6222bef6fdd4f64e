// Reading result values into fields of every kind, and result columns into records, without a
// server: the NULL rule of each kind, and the values that must be refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/records.h"

namespace mig {
namespace {

// One field of every kind, plus a column whose name is another field's name.
struct Sample {
    int64_t Id = 0;
    uint8_t Tiny = 0;
    uint64_t Big = 0;
    // The type is qualified because the field has the same name: a plain `Text` would change its
    // meaning within the class, which C++ does not allow.
    mig::Text Text;
    bool Flag = false;
    DateTime When;
    // The optional kinds keep NULL apart from zero: a NULL leaves `maybe_flag` rendered as NULL,
    // while the same NULL in `flag` reads as false.
    std::optional<bool> MaybeFlag;
    std::optional<DateTime> MaybeWhen;
    std::optional<int64_t> MaybeNumber;
    // Alpha and Beta overlap on purpose: the name "Beta" is both Alpha's column and the other
    // field's own name, so a reader that tried field names first would fill the wrong one.
    int64_t Alpha = 0;  // column "Beta"
    int64_t Beta = 0;   // column "beta"
    DeletionTime DeletedAt;

    static constexpr std::string_view TableName() { return "sample"; }
    static const ColumnList<Sample>& Columns() {
        // Built on the first call and kept until the program ends, so references and pointers into
        // the list stay valid between calls.
        static const ColumnList<Sample> list = {
            MIG_COLUMN(Sample, Id, col::primaryKey),
            MIG_COLUMN(Sample, Tiny),
            MIG_COLUMN(Sample, Big),
            MIG_COLUMN(Sample, Text),
            MIG_COLUMN(Sample, Flag),
            MIG_COLUMN(Sample, When),
            MIG_COLUMN(Sample, MaybeFlag),
            MIG_COLUMN(Sample, MaybeWhen),
            MIG_COLUMN(Sample, MaybeNumber),
            MIG_COLUMN(Sample, Alpha, col::name("Beta")),
            MIG_COLUMN(Sample, Beta),
            MIG_COLUMN(Sample, DeletedAt),
        };
        return list;
    }
};

// The second argument counts nanoseconds: 250000000 is a quarter of a second, which the expected
// texts show as ".25" without trailing zeros.
const DateTime kWhen = DateTime::fromUnix(1704164645, 250000000);  // 2024-01-02 03:04:05.25 UTC

// The field after reading `in`, as a bound value renders, or "error: ..." with the reason.
std::string readThrough(const std::string& column, const Value& in) {
    // A misspelt column in a case gives a text that matches no expectation, so that case fails
    // instead of dereferencing null.
    const ColumnSpec<Sample>* c = findColumn<Sample>(column);
    if (!c) return "no such column";
    Sample s;
    if (Status st = readField(*c, in, s); !st.ok()) return "error: " + st.error().message;
    // The field is turned back into a value before it is rendered, so one expected text checks
    // both reading and binding. The fixed UTC zone keeps dates independent of the machine's own
    // zone.
    return describeValue(fieldValue(*c, s), utcZone());
}

TEST(Text, HoldsAnyBytesInPlaceOrOnTheHeapThroughCopiesAndMoves) {
    // The text with a NUL needs its length of 10 spelt out; built from the literal alone it would
    // stop after "nul".
    const std::string cases[] = {
        "",
        "a",
        std::string(15, 'x'),
        std::string(16, 'y'),
        std::string("nul\0inside", 10),
        std::string(4000, 'z') + "\xF0\x9F\x98\x80",
    };
    for (const std::string& c : cases) {
        Text t(c);
        EXPECT_EQ(t.size(), c.size());
        EXPECT_EQ(t.view(), c);
        // The copy has to come before the move, which leaves `t` empty.
        Text copy = t;
        Text moved = std::move(t);
        EXPECT_EQ(copy, c);
        EXPECT_EQ(moved, c);
        EXPECT_TRUE(t.empty());  // NOLINT: a moved-from text is empty
        // Assigned from a view into itself, and over a text of the other storage.
        moved = std::string_view(moved).substr(c.size() / 2);
        EXPECT_EQ(moved.view(), std::string_view(c).substr(c.size() / 2));
        // A 40-byte text and then a 5-byte one go over whatever the case left, so each assignment
        // must replace the old content whatever its length.
        copy = Text(std::string(40, 'q'));
        copy = Text("short");
        EXPECT_EQ(copy, "short");
    }
}

TEST(ReadValue, EveryKind) {
    struct Case {
        std::string column;
        Value in;
        std::string want;
    };
    // 2^63 is 9223372036854775808, one more than an int64_t can hold, and so the smallest unsigned
    // value that `id` must refuse.
    const uint64_t bigU = uint64_t{1} << 63;
    // What counts is whether the number fits the field, not the signedness it arrives with: a
    // signed 255 fits `tiny` and 256 does not, and -1 into `big` is an error rather than a wrap to
    // 18446744073709551615. Conversion goes one way only: a number may become a text, but a text
    // never becomes a number, even "12" or "1".
    const std::vector<Case> cases = {
        {"id", Value(), "0"},
        {"id", int64_t{-5}, "-5"},
        {"id", uint64_t{5}, "5"},
        {"id", bigU, "error: out of range -9223372036854775808 to 9223372036854775807"},
        {"id", "12", "error: a text where a number is expected"},
        {"id", 1.5, "error: a floating-point number where an integer is expected"},
        {"id", kWhen, "error: a date-time where a number is expected"},
        {"tiny", Value(), "0"},
        {"tiny", int64_t{255}, "255"},
        {"tiny", uint64_t{7}, "7"},
        {"tiny", int64_t{256}, "error: out of range 0 to 255"},
        {"tiny", int64_t{-1}, "error: out of range 0 to 255"},
        {"big", Value(), "0"},
        {"big", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        {"big", int64_t{-1}, "error: out of range 0 to 18446744073709551615"},
        {"text", Value(), "\"\""},
        {"text", "it's a \\ \"quote\" 😀", "\"it's a \\\\ \\\"quote\\\" 😀\""},
        {"text", "bell\a esc\x1b[0m line\nend", "\"bell\\a esc\\x1b[0m line\\nend\""},
        {"text", int64_t{12}, "\"12\""},
        {"text", kWhen, "error: a date-time where a text is expected"},
        {"flag", Value(), "false"},
        {"flag", int64_t{0}, "false"},
        {"flag", int64_t{1}, "true"},
        {"flag", uint64_t{1}, "true"},
        {"flag", int64_t{2}, "error: a flag must be 0 or 1"},
        {"flag", int64_t{-1}, "error: a flag must be 0 or 1"},
        {"flag", "1", "error: a text where a number is expected"},
        {"when", Value(), "0000-00-00 00:00:00"},
        {"when", DateTime(), "0000-00-00 00:00:00"},
        {"when", kWhen, "2024-01-02 03:04:05.25"},
        {"when", "2024-01-02 03:04:05",
         "error: a date-time that arrived as text (the DSN needs parseTime=True)"},
        {"when", int64_t{20240102}, "error: a number where a date-time is expected"},
        {"maybe_flag", Value(), "NULL"},
        {"maybe_flag", int64_t{0}, "false"},
        {"maybe_flag", int64_t{1}, "true"},
        {"maybe_flag", int64_t{3}, "error: a flag must be 0 or 1"},
        {"maybe_when", Value(), "NULL"},
        {"maybe_when", kWhen, "2024-01-02 03:04:05.25"},
        {"maybe_when", DateTime(), "0000-00-00 00:00:00"},
        {"maybe_number", Value(), "NULL"},
        {"maybe_number", int64_t{0}, "0"},
        {"maybe_number", int64_t{-42}, "-42"},
        {"maybe_number", "x", "error: a text where a number is expected"},
        {"deleted_at", Value(), "NULL"},
        {"deleted_at", kWhen, "2024-01-02 03:04:05.25"},
        {"deleted_at", "2024-01-02",
         "error: a date-time that arrived as text (the DSN needs "
         "parseTime=True)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readThrough(c.column, c.in), c.want)
            << c.column << " <- " << describeValue(c.in, utcZone());
}

TEST(RecordReader, MatchesColumnNameThenFieldNameAndDropsTheRest) {
    RecordReader<Sample> reader(utcZone());
    // The names are matched to fields once here, and each row is then read by position, so this
    // call must come before read() and the row must keep this order.
    ASSERT_TRUE(reader.columns({{"id"}, {"Text"}, {"unknown"}, {"Beta"}, {"beta"}}).ok());
    const Values row = {int64_t{3}, "by field name", "dropped", int64_t{10}, int64_t{20}};
    Sample s;
    s.Big = 99;  // no column for it: it keeps what it held
    ASSERT_TRUE(reader.read(row, s).ok());
    EXPECT_EQ(s.Id, 3);
    EXPECT_EQ(s.Text, "by field name");
    EXPECT_EQ(s.Alpha, 10);  // "Beta" is Alpha's column name, which wins over field Beta
    EXPECT_EQ(s.Beta, 20);
    EXPECT_EQ(s.Big, 99u);
}

TEST(RecordReader, ConversionErrorNamesTableColumnAndValue) {
    RecordReader<UserFamily> reader(utcZone());
    ASSERT_TRUE(reader.columns({{"id"}, {"status"}}).ok());
    UserFamily f;
    // -1 is a valid int64_t, so only the range of the `status` field can refuse it; `id` before it
    // reads without error.
    Status st = reader.read(Values{int64_t{1}, int64_t{-1}}, f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "cannot read `user_family`.`status` value -1: out of range 0 to 255");
    // Stops the test here when there is no cause, since the next check dereferences it. The cause
    // keeps the bare reason, and the outer message puts the table, column and value in front of
    // it.
    ASSERT_TRUE(st.error().cause);
    EXPECT_EQ(st.error().cause->message, "out of range 0 to 255");
}

}  // namespace
}  // namespace mig
