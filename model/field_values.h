#pragma once
// The value kinds of record fields, and how each kind is written as a bound value and read back
// from a result value. A read that does not fit its kind is refused, never bent to fit.

#include <cstdint>
#include <optional>
#include <string>

#include "db/datetime.h"
#include "db/error.h"
#include "db/value.h"
#include "model/text.h"

namespace mig {

// When a soft-deletable row was deleted; absent for a live row. Its own type, so that the
// field that makes a record soft-deletable cannot be mistaken for an ordinary optional time.
struct DeletionTime {
    std::optional<DateTime> at;
    bool operator==(const DeletionTime& o) const { return at == o.at; }
};

// Derived from a field's C++ type (kindOfFieldType in model/column_spec.h).
enum class ValueKind : uint8_t {
    Int64,
    Uint8,
    Uint64,
    Text,
    Flag,
    DateTime,
    OptionalFlag,
    OptionalDateTime,
    OptionalInt64,
    DeletionTime,
};

// "signed 64-bit integer", "flag", ...: for messages and tests.
const char* kindName(ValueKind kind);

// Writing: optional and deletion kinds absent give NULL; unsigned kinds travel as uint64_t.
inline Value writeValue(int64_t v) { return Value(v); }
inline Value writeValue(uint8_t v) { return Value(uint64_t{v}); }
inline Value writeValue(uint64_t v) { return Value(v); }
inline Value writeValue(const std::string& v) { return Value(v); }
inline Value writeValue(const Text& v) { return Value(v.str()); }
inline Value writeValue(bool v) { return Value(v); }
inline Value writeValue(const DateTime& v) { return Value(v); }
inline Value writeValue(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }
inline Value writeValue(const std::optional<DateTime>& v) { return v ? Value(*v) : Value(); }
inline Value writeValue(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
inline Value writeValue(const DeletionTime& v) { return writeValue(v.at); }

// Reading: NULL gives the kind's zero (or absent); a value that does not fit leaves `out`
// alone and returns an error whose text says why (the caller names table and column).
Status readValue(const Value& v, int64_t& out);
Status readValue(const Value& v, uint8_t& out);
Status readValue(const Value& v, uint64_t& out);
Status readValue(const Value& v, std::string& out);
Status readValue(const Value& v, Text& out);
Status readValue(const Value& v, bool& out);
Status readValue(const Value& v, DateTime& out);
Status readValue(const Value& v, std::optional<bool>& out);
Status readValue(const Value& v, std::optional<DateTime>& out);
Status readValue(const Value& v, std::optional<int64_t>& out);
Status readValue(const Value& v, DeletionTime& out);

// A result value as conversion errors and read-back mismatches quote it: NULL, a number, a
// text as `quoted` writes it (its unprintable characters escaped), a date-time in `zone`.
std::string describeValue(const Value& v, const Zone& zone);

}  // namespace mig
