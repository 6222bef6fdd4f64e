/*
 * Converts database values into record fields and describes values as text. The readValue
 * overloads are chosen by the field's type; the integer ones share readInteger, the optional ones
 * readOptional, which calls back into the overload for the inner type. NULL is handled before any
 * conversion: a plain field takes its zero or empty value, an optional one becomes empty. A value
 * that does not fit gives an error and leaves the field as it was.
 */
#include "model/field_values.h"

#include <fmt/format.h>

#include <limits>

#include "db/text_escape.h"

namespace mig {

namespace {

// Wide enough for every signed and unsigned 64-bit value, so range checks need no care.
using Wide = __int128;

// Tries each type the value may hold and widens the integer ones, a bool counting as 1 or 0.
// Whatever matches nothing is reported as a list, so callers must deal with NULL first.
Result<Wide> integerIn(const Value& v) {
    if (auto s = v.get<int64_t>()) return Wide{*s};
    if (auto u = v.get<uint64_t>()) return Wide{*u};
    if (auto b = v.get<bool>()) return Wide{*b ? 1 : 0};
    if (v.get<double>()) return makeError("a floating-point number where an integer is expected");
    if (v.get<std::string>()) return makeError("a text where a number is expected");
    if (v.get<DateTime>()) return makeError("a date-time where a number is expected");
    return makeError("a list where a number is expected");
}

// The limits come from T, the type of the field. A 256 meant for a uint8_t gives "out of range 0
// to 255", and -1 is refused for a uint64_t instead of wrapping round to a huge number.
template <typename T>
Status readInteger(const Value& v, T& out) {
    if (v.isNull()) {
        out = 0;
        return {};
    }
    auto n = integerIn(v);
    if (!n.ok()) return n.error();
    if (*n < Wide{std::numeric_limits<T>::min()} || *n > Wide{std::numeric_limits<T>::max()})
        return makeError(fmt::format("out of range {} to {}", +std::numeric_limits<T>::min(),
                                     +std::numeric_limits<T>::max()));
    out = static_cast<T>(*n);
    return {};
}

// NULL has to be caught here, because the inner readValue would turn it into a zero or false and
// the difference would be lost. The value is read into a local first, so a failed read leaves out
// untouched.
template <typename T>
Status readOptional(const Value& v, std::optional<T>& out) {
    if (v.isNull()) {
        out.reset();
        return {};
    }
    T inner{};
    if (Status st = readValue(v, inner); !st.ok()) return st;
    out = inner;
    return {};
}

}  // namespace

// The switch has no default branch, so a compiler can warn when a new ValueKind lacks a name; the
// return after it covers a value outside the enumeration.
const char* kindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::Int64:
            return "signed 64-bit integer";
        case ValueKind::Uint8:
            return "unsigned 8-bit integer";
        case ValueKind::Uint64:
            return "unsigned 64-bit integer";
        case ValueKind::Text:
            return "text";
        case ValueKind::Flag:
            return "flag";
        case ValueKind::DateTime:
            return "date-time";
        case ValueKind::OptionalFlag:
            return "optional flag";
        case ValueKind::OptionalDateTime:
            return "optional date-time";
        case ValueKind::OptionalInt64:
            return "optional signed 64-bit integer";
        case ValueKind::DeletionTime:
            return "deletion time";
    }
    return "unknown kind";
}

Status readValue(const Value& v, int64_t& out) { return readInteger(v, out); }
Status readValue(const Value& v, uint8_t& out) { return readInteger(v, out); }
Status readValue(const Value& v, uint64_t& out) { return readInteger(v, out); }

// NULL reads as the empty string, so the two cannot be told apart afterwards. A bool becomes "1"
// or "0", not the "true" or "false" that describeValue writes.
Status readValue(const Value& v, std::string& out) {
    if (v.isNull()) {
        out.clear();
        return {};
    }
    if (auto s = v.get<std::string>()) {
        out = *s;
        return {};
    }
    // A number in a text field reads as its decimal text, as the text protocol would send it.
    if (auto i = v.get<int64_t>()) {
        out = std::to_string(*i);
        return {};
    }
    if (auto u = v.get<uint64_t>()) {
        out = std::to_string(*u);
        return {};
    }
    if (auto d = v.get<double>()) {
        out = fmt::format("{}", *d);
        return {};
    }
    if (auto b = v.get<bool>()) {
        out.assign(1, *b ? '1' : '0');
        return {};
    }
    if (v.get<DateTime>()) return makeError("a date-time where a text is expected");
    return makeError("a list where a text is expected");
}

// A text is assigned directly; NULL, numbers and errors go through the std::string overload, so
// both follow the same rules.
Status readValue(const Value& v, Text& out) {
    if (auto s = v.get<std::string>()) {
        out = std::string_view(*s);
        return {};
    }
    std::string text;
    if (Status st = readValue(v, text); !st.ok()) return st;
    out = std::string_view(text);
    return {};
}

// Stricter than a test for non-zero: a 2 is an error, so a column that holds more than a flag is
// noticed rather than flattened to true.
Status readValue(const Value& v, bool& out) {
    if (v.isNull()) {
        out = false;
        return {};
    }
    auto n = integerIn(v);
    if (!n.ok()) return n.error();
    if (*n != 0 && *n != 1) return makeError("a flag must be 0 or 1");
    out = *n == 1;
    return {};
}

// NULL becomes a default DateTime; a field that must keep NULL apart needs the optional overload.
Status readValue(const Value& v, DateTime& out) {
    if (v.isNull()) {
        out = DateTime();
        return {};
    }
    if (auto d = v.get<DateTime>()) {
        // Moved to a nearby day it would be copied as another value; refused, it is named.
        if (d->isInvalid())
            return makeError(d->whyInvalid() + ", which names no day of the calendar");
        out = *d;
        return {};
    }
    if (v.get<std::string>())
        return makeError("a date-time that arrived as text (the DSN needs parseTime=True)");
    return makeError("a number where a date-time is expected");
}

Status readValue(const Value& v, std::optional<bool>& out) { return readOptional(v, out); }
Status readValue(const Value& v, std::optional<DateTime>& out) { return readOptional(v, out); }
Status readValue(const Value& v, std::optional<int64_t>& out) { return readOptional(v, out); }
// Fills the optional inside DeletionTime, so NULL leaves at empty.
Status readValue(const Value& v, DeletionTime& out) { return readOptional(v, out.at); }

// Gives a value as text for people to read. A text comes out quoted, so the text "5" differs from
// the number 5 and "NULL" from a real NULL. The zone matters for date-times only.
std::string describeValue(const Value& v, const Zone& zone) {
    if (v.isNull()) return "NULL";
    if (auto s = v.get<int64_t>()) return std::to_string(*s);
    if (auto u = v.get<uint64_t>()) return std::to_string(*u);
    if (auto b = v.get<bool>()) return *b ? "true" : "false";
    if (auto d = v.get<double>()) return fmt::format("{}", *d);
    if (auto t = v.get<std::string>()) return quoted(*t);
    if (auto t = v.get<DateTime>()) return formatLogDateTime(*t, zone);
    return "a list";
}

}  // namespace mig
