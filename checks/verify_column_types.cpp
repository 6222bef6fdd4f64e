/*
 * Turns the description of a write and of its target column into finding texts, an empty list
 * meaning that no rule objects. columnFindings picks at most one of three checkers by value kind,
 * then applies the NULL and key rules whatever the kind. Each checker returns at once when the
 * target's type class is wrong; otherwise it tests every comparable origin and then the values the
 * tool makes itself. To compare columns, it reduces type names to classes, numeric columns to
 * ranges and character sets to ranks. Calls share only constant lookup tables, and findings keep
 * the order of the checks.
 */
#include "checks/verify_column_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace mig {

namespace {

enum class TypeClass { Text, Binary, Integer, Decimal, Float, DateTime, Date, Other };

// Matches dataType exactly, so it must already be lower case and without a length: "varchar", not
// "varchar(255)". A name not listed becomes Other, which every checker refuses as a target and
// skips as an origin.
TypeClass classOf(const ColumnType& c) {
    static const std::vector<std::pair<std::string_view, TypeClass>> classes = {
        {"char", TypeClass::Text},         {"varchar", TypeClass::Text},
        {"tinytext", TypeClass::Text},     {"text", TypeClass::Text},
        {"mediumtext", TypeClass::Text},   {"longtext", TypeClass::Text},
        {"binary", TypeClass::Binary},     {"varbinary", TypeClass::Binary},
        {"tinyblob", TypeClass::Binary},   {"blob", TypeClass::Binary},
        {"mediumblob", TypeClass::Binary}, {"longblob", TypeClass::Binary},
        {"tinyint", TypeClass::Integer},   {"smallint", TypeClass::Integer},
        {"mediumint", TypeClass::Integer}, {"int", TypeClass::Integer},
        {"integer", TypeClass::Integer},   {"bigint", TypeClass::Integer},
        {"decimal", TypeClass::Decimal},   {"numeric", TypeClass::Decimal},
        {"float", TypeClass::Float},       {"double", TypeClass::Float},
        {"datetime", TypeClass::DateTime}, {"timestamp", TypeClass::DateTime},
        {"date", TypeClass::Date},
    };
    for (const auto& [name, cls] : classes)
        if (c.dataType == name) return cls;
    return TypeClass::Other;
}

// Ranges as long double: 64 bits of mantissa hold every bound below exactly, and the decimal
// bounds (10^n - 1) are never close enough to an integer type's bound to be taken for it.
struct Range {
    // Both bounds are inclusive.
    long double lo = 0;
    long double hi = 0;
};

// Integer bounds come from the type's width: tinyint spans 2^8 = 256, giving -128 to 127, or 0 to
// 255 when unsigned. Signedness is read from columnType because dataType does not carry it.
// Classes other than Integer and Decimal give nullopt.
std::optional<Range> numericRange(const ColumnType& c) {
    const bool isUnsigned = c.columnType.find("unsigned") != std::string::npos;
    if (classOf(c) == TypeClass::Integer) {
        int bits = c.dataType == "tinyint"     ? 8
                   : c.dataType == "smallint"  ? 16
                   : c.dataType == "mediumint" ? 24
                   : c.dataType == "bigint"    ? 64
                                               : 32;
        long double span = std::ldexp(1.0L, bits);
        if (isUnsigned) return Range{0, span - 1};
        return Range{-span / 2, span / 2 - 1};
    }
    if (classOf(c) == TypeClass::Decimal) {
        // Only the digits before the decimal point count, as the kinds checked here are whole
        // numbers: decimal(10,2) gives 10^8 - 1 = 99999999.
        long double hi = std::pow(10.0L, c.precision - c.scale) - 1;
        return Range{isUnsigned ? 0 : -hi, hi};
    }
    return std::nullopt;
}

Range kindRange(ValueKind kind) {
    switch (kind) {
        case ValueKind::Uint8:
            return {0, 255};
        case ValueKind::Uint64:
            return {0, std::ldexp(1.0L, 64) - 1};
        case ValueKind::Flag:
        case ValueKind::OptionalFlag:
            return {0, 1};
        // Int64 and OptionalInt64 end up here, since the caller passes numeric kinds only.
        default:
            return {-std::ldexp(1.0L, 63), std::ldexp(1.0L, 63) - 1};
    }
}

bool isNumericKind(ValueKind k) {
    return k == ValueKind::Int64 || k == ValueKind::Uint8 || k == ValueKind::Uint64 ||
           k == ValueKind::Flag || k == ValueKind::OptionalFlag || k == ValueKind::OptionalInt64;
}

bool isTimeKind(ValueKind k) {
    return k == ValueKind::DateTime || k == ValueKind::OptionalDateTime ||
           k == ValueKind::DeletionTime;
}

// sameColumn is tested first, so a plain copy is named by its type alone even if fromTarget is
// set.
std::string originText(const ValueOrigin& o) {
    if (o.sameColumn) return fmt::format("源列 {}", o.type.columnType);
    return fmt::format("{} {}.{} {}", o.fromTarget ? "目标列" : "源列", o.type.table, o.type.column,
                       o.type.columnType);
}

void numericFindings(const ValueNeed& need, const ColumnType& target,
                     std::vector<std::string>& out) {
    std::optional<Range> holds = numericRange(target);
    if (!holds) {
        out.push_back(fmt::format("目标列 {} 不是整数类型，工具写入整数", target.columnType));
        return;
    }
    const Range kind = kindRange(need.kind);
    auto covered = [&](const Range& r) { return holds->lo <= r.lo && r.hi <= holds->hi; };
    for (const ValueOrigin& o : need.origins) {
        std::optional<Range> r = numericRange(o.type);
        if (!r) continue;  // a value of another type arrives as the kind, checked below
        // A value has to pass through the kind on its way, so only the overlap of both ranges can
        // reach the target. A bigint unsigned origin read as Uint8 shrinks to 0 to 255 and fits a
        // tinyint unsigned. Both ranges include 0, so the overlap is never empty.
        Range effective{std::max(r->lo, kind.lo), std::min(r->hi, kind.hi)};
        if (!covered(effective))
            out.push_back(
                fmt::format("目标列 {} 存不下{} 的取值范围", target.columnType, originText(o)));
    }
    // The pair is an inclusive minimum and maximum: {1, 2} needs a target that holds both ends.
    if (need.toolInts) {
        Range tool{static_cast<long double>(need.toolInts->first),
                   static_cast<long double>(need.toolInts->second)};
        if (!covered(tool))
            out.push_back(fmt::format("目标列 {} 存不下工具写入的值 {} 到 {}", target.columnType,
                                      need.toolInts->first, need.toolInts->second));
    }
}

void textFindings(const ValueNeed& need, const ColumnType& target, std::vector<std::string>& out) {
    const TypeClass tc = classOf(target);
    if (tc != TypeClass::Text && tc != TypeClass::Binary) {
        out.push_back(fmt::format("目标列 {} 不是文本类型，工具写入文本", target.columnType));
        return;
    }
    for (const ValueOrigin& o : need.origins) {
        const TypeClass oc = classOf(o.type);
        if (oc != TypeClass::Text && oc != TypeClass::Binary) continue;
        bool charsetHolds = true;
        if (tc == TypeClass::Text && oc == TypeClass::Binary) {
            out.push_back(fmt::format("{}是二进制，目标列 {} 按字符集 {} 存储", originText(o),
                                      target.columnType, target.charset));
            // The length is still compared after this, in bytes, so one binary origin can produce
            // two findings.
            charsetHolds = false;
        } else if (tc == TypeClass::Text && o.type.charset != target.charset) {
            int from = charsetReach(o.type.charset), to = charsetReach(target.charset);
            // A character set of unknown reach counts as not fitting, on either side. Two equal
            // names never get here, so an unknown set copied into itself passes. With known sets,
            // utf8mb4 (4) into utf8mb3 (3) is reported and the reverse is not.
            if (from == 0 || to == 0 || to < from) {
                out.push_back(fmt::format("目标列的字符集 {} 存不下{}（{}）的全部字符",
                                          target.charset, originText(o), o.type.charset));
                charsetHolds = false;
            }
        }
        // Characters and bytes for text into text (a TEXT column counts bytes); bytes where
        // either side is binary. A narrower character set has made its own finding.
        bool longEnough = tc == TypeClass::Text && oc == TypeClass::Text
                              ? target.charMax >= o.type.charMax &&
                                    (!charsetHolds || target.octetMax >= o.type.octetMax)
                              : target.octetMax >= o.type.octetMax;
        // A utf8mb4 varchar(100) of 400 bytes fails in a utf8mb4 tinytext: 255 characters are
        // enough, 255 bytes are not. The same column into a utf8mb3 varchar(100) of 300 bytes gets
        // only the character set finding, because the byte test is dropped there.
        if (!longEnough)
            out.push_back(
                fmt::format("目标列 {} 存不下{} 的长度", target.columnType, originText(o)));
    }
    // With no text of the tool's own this is 0 and cannot exceed charMax. A 15-character text fits
    // varchar(15) but not varchar(10).
    if (need.toolTextChars > target.charMax)
        out.push_back(fmt::format("目标列 {} 存不下工具写入的 {} 个字符", target.columnType,
                                  need.toolTextChars));
}

void timeFindings(const ValueNeed& need, const ColumnType& target, std::vector<std::string>& out) {
    const TypeClass tc = classOf(target);
    if (tc != TypeClass::DateTime && tc != TypeClass::Date) {
        out.push_back(
            fmt::format("目标列 {} 不是日期时间类型，工具写入日期时间", target.columnType));
        return;
    }
    // Gathers over all origins whether any value carries a time of day, so that a date target gets
    // one finding for it after the loop instead of one per origin.
    bool anyTime = need.toolMillis;
    for (const ValueOrigin& o : need.origins) {
        const TypeClass oc = classOf(o.type);
        if (oc != TypeClass::DateTime && oc != TypeClass::Date) continue;
        anyTime = anyTime || oc == TypeClass::DateTime;
        if (tc == TypeClass::DateTime && target.fsp < o.type.fsp)
            out.push_back(
                fmt::format("目标列 {} 存不下{} 的小数秒", target.columnType, originText(o)));
        // Date origins are reported as well as datetime ones, since both reach beyond the years a
        // timestamp covers.
        if (target.dataType == "timestamp" && o.type.dataType != "timestamp")
            out.push_back(
                fmt::format("目标列 {} 只存 1970 到 2038 年的时间，{} 的值可以超出这个范围",
                            target.columnType, originText(o)));
    }
    // The branches exclude each other: a date target that loses the whole time of day is not also
    // reported for milliseconds, which need an fsp of at least 3.
    if (tc == TypeClass::Date && anyTime)
        out.push_back(fmt::format("目标列 {} 存不下时间中的时分秒", target.columnType));
    else if (need.toolMillis && target.fsp < 3)
        out.push_back(fmt::format("目标列 {} 存不下工具写入时间的毫秒", target.columnType));
}

}  // namespace

int charsetReach(const std::string& charset) {
    static const std::vector<std::pair<std::string_view, int>> reach = {
        {"ascii", 1},  {"latin1", 2},  {"latin2", 2}, {"cp1250", 2},  {"cp1251", 2},
        {"cp1256", 2}, {"cp1257", 2},  {"greek", 2},  {"hebrew", 2},  {"latin5", 2},
        {"latin7", 2}, {"koi8r", 2},   {"koi8u", 2},  {"utf8", 3},    {"utf8mb3", 3},
        {"ucs2", 3},   {"utf8mb4", 4}, {"utf16", 4},  {"utf16le", 4}, {"utf32", 4},
    };
    // The name must be lower case. Callers have to treat 0 as "unknown", not as the narrowest set.
    for (const auto& [name, n] : reach)
        if (charset == name) return n;
    return 0;
}

std::vector<std::string> columnFindings(const ValueNeed& need, const ColumnType& target) {
    std::vector<std::string> out;
    // A kind in none of the three groups gets only the NULL and key checks below.
    if (isNumericKind(need.kind))
        numericFindings(need, target, out);
    else if (need.kind == ValueKind::Text)
        textFindings(need, target, out);
    else if (isTimeKind(need.kind))
        timeFindings(need, target, out);
    if (need.writesNull && !target.nullable) out.push_back("目标列不允许 NULL，工具会写入 NULL");
    if (need.keyAssigned && !target.autoIncrement)
        out.push_back("目标列不是 AUTO_INCREMENT，工具插入的新行要由目标库分配 id");
    return out;
}

}  // namespace mig
