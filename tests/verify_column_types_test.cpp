// The rules by which -verify decides that a target column holds what the tool writes into it.

#include "checks/verify_column_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mig {
namespace {

// A column as information_schema describes it, from its COLUMN_TYPE alone.
ColumnType col(std::string columnType, std::string charset = "", bool nullable = true) {
    ColumnType c;
    c.table = "t";
    c.column = "c";
    c.columnType = columnType;
    // The cut falls at the first bracket or space, so "int(10) unsigned" gives "int". A bare
    // "text" has neither, and find_first_of's npos then keeps the whole string.
    c.dataType = columnType.substr(0, columnType.find_first_of("( "));
    c.charset = charset;
    c.nullable = nullable;
    // Reads the nth number between the brackets, counting from 0, and gives 0 when there are none.
    // For "decimal(10,0)" the list is "10,0": arg(0) lets stoi stop at the comma and gives 10,
    // arg(1) first cuts past the comma and gives 0. Asking for more numbers than there are repeats
    // the last one, so a decimal here has to be written with its scale.
    auto arg = [&](size_t nth) {
        size_t open = columnType.find('(');
        if (open == std::string::npos) return 0;
        std::string args = columnType.substr(open + 1, columnType.find(')') - open - 1);
        for (size_t i = 0; i < nth; ++i) args = args.substr(args.find(',') + 1);
        return std::stoi(args);
    };
    // The most bytes one character can take. Any other name counts as 1, also the empty charset of
    // number columns, so varchar(255) has 1020 octets in utf8mb4, 765 in utf8mb3 and 255 in
    // latin1.
    const int perChar = charset == "utf8mb4" ? 4 : charset == "utf8mb3" ? 3 : 1;
    if (c.dataType == "varchar" || c.dataType == "char") {
        c.charMax = arg(0);
        c.octetMax = c.charMax * perChar;
    } else if (c.dataType == "text") {
        // A TEXT is limited in bytes, whatever its character set, so 65535 characters fit only if
        // each takes one byte. That is why varchar(20000) in utf8mb4, up to 80000 bytes, is
        // expected to be refused although 20000 is below charMax.
        c.charMax = 65535;
        c.octetMax = 65535;
    } else if (c.dataType == "decimal") {
        c.precision = arg(0);
        c.scale = arg(1);
    } else if (c.dataType == "datetime" || c.dataType == "timestamp") {
        // A datetime without brackets keeps whole seconds only, datetime(3) keeps milliseconds.
        c.fsp = columnType.find('(') == std::string::npos ? 0 : arg(0);
    }
    return c;
}

// A need whose value comes from one source column. The finding for such an origin calls it 源列. The
// case of another table's key sets the two flags the other way round, and its finding says 目标列
// user.id instead.
ValueNeed copied(ValueKind kind, ColumnType source) {
    ValueNeed n;
    n.kind = kind;
    n.origins.push_back({std::move(source), false, true});
    return n;
}

// One row of the table: what is written, the column it goes into and the complete list of findings
// expected. An empty list means that the column is accepted.
struct Case {
    std::string name;
    ValueNeed need;
    ColumnType target;
    std::vector<std::string> findings;
};

TEST(ColumnFindings, EachRuleAndItsBoundary) {
    // A need without origins stands for a value the tool makes itself. Its finding then speaks of
    // what the tool writes and not of a source column.
    ValueNeed toolTime;
    toolTime.kind = ValueKind::DateTime;
    toolTime.toolMillis = true;
    ValueNeed nullable = copied(ValueKind::OptionalFlag, col("tinyint(1)"));
    nullable.writesNull = true;
    ValueNeed assigned = copied(ValueKind::Int64, col("bigint(20)"));
    assigned.keyAssigned = true;
    ValueNeed role;
    role.kind = ValueKind::Uint8;
    role.toolInts = {{1, 2}};
    ValueNeed joinSource;
    joinSource.kind = ValueKind::Text;
    // 15 characters lie between the two targets tried below, varchar(10) and varchar(32).
    joinSource.toolTextChars = 15;
    ValueNeed fromOtherTable;
    fromOtherTable.kind = ValueKind::Int64;
    ColumnType userId = col("bigint(20)");
    // col() names every column t.c, the same as the target. The expected texts give such an origin
    // by its type alone, so this one needs a name of its own to appear as user.id.
    userId.table = "user";
    userId.column = "id";
    fromOtherTable.origins.push_back({userId, true, false});

    // Most rules come as a pair, one column that just holds the value and one that does not. The
    // number after an integer type is a display width and does not limit the range: int(11)
    // reaches 2147483647, which has ten digits, so decimal(10,0) holds it and decimal(9,0) does
    // not. An int's negative values rule out int unsigned, while int unsigned, up to 4294967295,
    // fits a bigint.
    const std::vector<Case> cases = {
        // Text: length in characters, the bytes of a TEXT column, the character set.
        {"same varchar",
         copied(ValueKind::Text, col("varchar(255)", "utf8mb4")),
         col("varchar(255)", "utf8mb4"),
         {}},
        {"shorter varchar",
         copied(ValueKind::Text, col("varchar(255)", "utf8mb4")),
         col("varchar(100)", "utf8mb4"),
         {"目标列 varchar(100) 存不下源列 varchar(255) 的长度"}},
        {"text into varchar",
         copied(ValueKind::Text, col("text", "utf8mb4")),
         col("varchar(255)", "utf8mb4"),
         {"目标列 varchar(255) 存不下源列 text 的长度"}},
        {"varchar into text",
         copied(ValueKind::Text, col("varchar(255)", "utf8mb4")),
         col("text", "utf8mb4"),
         {}},
        {"long varchar into the bytes of a text",
         copied(ValueKind::Text, col("varchar(20000)", "utf8mb4")),
         col("text", "utf8mb4"),
         {"目标列 text 存不下源列 varchar(20000) 的长度"}},
        {"utf8mb4 into utf8mb3",
         copied(ValueKind::Text, col("varchar(255)", "utf8mb4")),
         col("varchar(255)", "utf8mb3"),
         {"目标列的字符集 utf8mb3 存不下源列 varchar(255)（utf8mb4）的全部字符"}},
        {"utf8mb4 into latin1",
         copied(ValueKind::Text, col("text", "utf8mb4")),
         col("text", "latin1"),
         {"目标列的字符集 latin1 存不下源列 text（utf8mb4）的全部字符"}},
        {"latin1 into utf8mb4",
         copied(ValueKind::Text, col("varchar(255)", "latin1")),
         col("varchar(255)", "utf8mb4"),
         {}},
        {"a number column is no text",
         copied(ValueKind::Text, col("varchar(10)", "utf8mb4")),
         col("int(11)"),
         {"目标列 int(11) 不是文本类型，工具写入文本"}},
        {"the tool's own text",
         joinSource,
         col("varchar(10)", "utf8mb4"),
         {"目标列 varchar(10) 存不下工具写入的 15 个字符"}},
        {"the tool's own text fits", joinSource, col("varchar(32)", "utf8mb4"), {}},

        // Integers: the source's range as the field's kind reads it.
        {"int into int", copied(ValueKind::Int64, col("int(11)")), col("int(11)"), {}},
        {"bigint into int",
         copied(ValueKind::Int64, col("bigint(20)")),
         col("int(11)"),
         {"目标列 int(11) 存不下源列 bigint(20) 的取值范围"}},
        {"signed into unsigned",
         copied(ValueKind::Int64, col("int(11)")),
         col("int(10) unsigned"),
         {"目标列 int(10) unsigned 存不下源列 int(11) 的取值范围"}},
        {"unsigned into a wider signed",
         copied(ValueKind::Int64, col("int(10) unsigned")),
         col("bigint(20)"),
         {}},
        {"an unsigned kind never reads a negative",
         copied(ValueKind::Uint8, col("tinyint(1)")),
         col("tinyint(3) unsigned"),
         {}},
        {"a flag is 0 or 1 whatever its column",
         copied(ValueKind::Flag, col("int(11)")),
         col("tinyint(1)"),
         {}},
        {"decimal wide enough", copied(ValueKind::Int64, col("int(11)")), col("decimal(10,0)"), {}},
        {"decimal too narrow",
         copied(ValueKind::Int64, col("int(11)")),
         col("decimal(9,0)"),
         {"目标列 decimal(9,0) 存不下源列 int(11) 的取值范围"}},
        {"a text column is no integer",
         copied(ValueKind::Int64, col("int(11)")),
         col("varchar(20)", "utf8mb4"),
         {"目标列 varchar(20) 不是整数类型，工具写入整数"}},
        {"the tool's own numbers", role, col("tinyint(1)"), {}},
        {"a key of another table",
         fromOtherTable,
         col("int(11)"),
         {"目标列 int(11) 存不下目标列 user.id bigint(20) 的取值范围"}},

        // Date-times: fractional seconds, the years of a timestamp, a date without time.
        {"same precision", copied(ValueKind::DateTime, col("datetime(3)")), col("datetime(3)"), {}},
        {"no fractions",
         copied(ValueKind::DateTime, col("datetime(3)")),
         col("datetime"),
         {"目标列 datetime 存不下源列 datetime(3) 的小数秒"}},
        {"more fractions", copied(ValueKind::DateTime, col("datetime")), col("datetime(6)"), {}},
        {"timestamp",
         copied(ValueKind::OptionalDateTime, col("datetime(3)")),
         col("timestamp(3)"),
         {"目标列 timestamp(3) 只存 1970 到 2038 年的时间，源列 datetime(3) 的值可以超出这个范围"}},
        {"date",
         copied(ValueKind::DateTime, col("datetime")),
         col("date"),
         {"目标列 date 存不下时间中的时分秒"}},
        {"the tool's own times",
         toolTime,
         col("datetime"),
         {"目标列 datetime 存不下工具写入时间的毫秒"}},
        {"the tool's own times fit", toolTime, col("datetime(3)"), {}},

        // NULL and keys.
        {"NULL allowed", nullable, col("tinyint(1)"), {}},
        {"NOT NULL",
         nullable,
         col("tinyint(1)", "", false),
         {"目标列不允许 NULL，工具会写入 NULL"}},
        {"a key the target must assign",
         assigned,
         col("bigint(20)"),
         {"目标列不是 AUTO_INCREMENT，工具插入的新行要由目标库分配 id"}},
    };
    for (const Case& c : cases) {
        ColumnType target = c.target;
        // Set here so that the case does not rest on the default of ColumnType. The case is found
        // by its name: renaming it in the table means changing this line too.
        if (c.name == "a key the target must assign") target.autoIncrement = false;
        // The whole list is compared, so an extra finding or another order fails as well as a
        // missing one.
        EXPECT_EQ(columnFindings(c.need, target), c.findings) << c.name;
    }
    // The other side of the last case, the same need against an AUTO_INCREMENT column. It stands
    // outside the table because COLUMN_TYPE does not carry that attribute and col() cannot set it.
    ColumnType autoKey = col("bigint(20)");
    autoKey.autoIncrement = true;
    EXPECT_EQ(columnFindings(assigned, autoKey), std::vector<std::string>{});
}

TEST(CharsetReach, SubsetsOfUnicode) {
    // A higher reach means that the set holds every character of the lower ones, which is what
    // lets latin1 go into utf8mb4 but not the other way.
    EXPECT_LT(charsetReach("ascii"), charsetReach("latin1"));
    EXPECT_LT(charsetReach("latin1"), charsetReach("utf8mb3"));
    // utf8 is the server's older name for utf8mb3.
    EXPECT_EQ(charsetReach("utf8"), charsetReach("utf8mb3"));
    EXPECT_LT(charsetReach("utf8mb3"), charsetReach("utf8mb4"));
    // Both cover all of Unicode and differ only in how many bytes a character takes.
    EXPECT_EQ(charsetReach("utf8mb4"), charsetReach("utf32"));
    // gbk neither contains latin1 nor is contained in it, so it has no step in this order.
    EXPECT_EQ(charsetReach("gbk"), 0);
}

}  // namespace
}  // namespace mig
