#pragma once
// How one field of a record type maps to its column: name, kind and roles. Each record type
// declares its list once, next to the struct (a static `Columns()`), and every statement and
// every row read is driven by that list.

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/value.h"
#include "model/field_values.h"
#include "model/naming.h"
#include "model/text.h"

namespace mig {

// The field itself; which alternative it holds is the field's value kind.
template <typename R>
using FieldPtr = std::variant<int64_t R::*, uint8_t R::*, uint64_t R::*, Text R::*, bool R::*,
                              DateTime R::*, std::optional<bool> R::*, std::optional<DateTime> R::*,
                              std::optional<int64_t> R::*, DeletionTime R::*>;

template <typename T>
constexpr ValueKind kindOfFieldType() {
    if constexpr (std::is_same_v<T, int64_t>)
        return ValueKind::Int64;
    else if constexpr (std::is_same_v<T, uint8_t>)
        return ValueKind::Uint8;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return ValueKind::Uint64;
    else if constexpr (std::is_same_v<T, Text>)
        return ValueKind::Text;
    else if constexpr (std::is_same_v<T, bool>)
        return ValueKind::Flag;
    else if constexpr (std::is_same_v<T, DateTime>)
        return ValueKind::DateTime;
    else if constexpr (std::is_same_v<T, std::optional<bool>>)
        return ValueKind::OptionalFlag;
    else if constexpr (std::is_same_v<T, std::optional<DateTime>>)
        return ValueKind::OptionalDateTime;
    else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
        return ValueKind::OptionalInt64;
    else if constexpr (std::is_same_v<T, DeletionTime>)
        return ValueKind::DeletionTime;
    else
        static_assert(!sizeof(T), "a record field of a kind the mapping does not know");
}

enum class AutoTime : uint8_t {
    None,
    OnInsert,           // CreatedAt: filled on insert when zero
    OnInsertAndUpdate,  // UpdatedAt: filled on insert when zero, and set by every update
};

// The index that the table is expected to have on a column; never sent.
enum class IndexKind : uint8_t { None, Index, Unique };

template <typename R>
struct ColumnSpec {
    std::string_view fieldName;
    std::string columnName;
    FieldPtr<R> field;
    ValueKind kind = ValueKind::Int64;
    bool key = false;                     // `Id` with primaryKey
    std::optional<int64_t> defaultValue;  // written in place of a zero value on insert
    AutoTime autoTime = AutoTime::None;
    bool deletionTime = false;  // the deletion-time kind: the type is soft-deletable
    bool secret = false;        // bound values are logged as '***'; the server gets them whole
    // What the table is expected to have; never sent. An empty type: none declared.
    std::string_view sqlType;
    IndexKind index = IndexKind::None;
};

// The tags of a column declaration. Each is a value of a type of its own, so a misspelt tag,
// a default on a text or an automatic time on a number does not compile.
namespace col {

struct PrimaryKey {};
inline constexpr PrimaryKey primaryKey{};

// The column's name where the naming rule would give another one.
struct Name {
    std::string_view name;
};
constexpr Name name(std::string_view n) { return {n}; }

struct Default {
    int64_t value;
};
constexpr Default defaultValue(int64_t v) { return {v}; }

struct Automatic {
    AutoTime when;
};
inline constexpr Automatic autoCreateTime{AutoTime::OnInsert};
inline constexpr Automatic autoUpdateTime{AutoTime::OnInsertAndUpdate};

struct Secret {};
inline constexpr Secret secret{};

struct SqlType {
    std::string_view type;
};
constexpr SqlType type(std::string_view t) { return {t}; }

struct Indexed {
    IndexKind kind;
};
inline constexpr Indexed index{IndexKind::Index};
inline constexpr Indexed uniqueIndex{IndexKind::Unique};

}  // namespace col

namespace column_tags {

template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::PrimaryKey) {
    static_assert(std::is_same_v<T, int64_t>, "the key is a signed 64-bit integer");
    c.key = true;
}
template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::Name n) {
    c.columnName = std::string(n.name);
}
template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::Default d) {
    static_assert(
        std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint64_t>,
        "a default stands in for a zero number only");
    c.defaultValue = d.value;
}
template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::Automatic a) {
    static_assert(std::is_same_v<T, DateTime>, "an automatic time is a date-time field");
    c.autoTime = a.when;
}
template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::Secret) {
    c.secret = true;
}
template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::SqlType t) {
    c.sqlType = t.type;
}
template <typename T, typename R>
void apply(ColumnSpec<R>& c, col::Indexed i) {
    c.index = i.kind;
}

}  // namespace column_tags

template <typename R, typename T, typename... Tags>
ColumnSpec<R> column(std::string_view fieldName, T R::*member, Tags... tags) {
    ColumnSpec<R> c;
    c.fieldName = fieldName;
    c.field = member;
    c.kind = kindOfFieldType<T>();
    c.columnName = columnNameFor(fieldName);
    (column_tags::apply<T>(c, tags), ...);
    c.deletionTime = c.kind == ValueKind::DeletionTime;
    return c;
}

// One entry of a column list, with the field name spelled once:
// MIG_COLUMN(User, Password, col::type("varchar(255)"), col::secret).
#define MIG_COLUMN(Record, Field, ...) \
    ::mig::column<Record>(#Field, &Record::Field __VA_OPT__(, ) __VA_ARGS__)

template <typename R>
using ColumnList = std::vector<ColumnSpec<R>>;

template <typename R>
concept RecordType = requires {
    { R::TableName() } -> std::convertible_to<std::string_view>;
    { R::Columns() } -> std::same_as<const ColumnList<R>&>;
};

template <RecordType R>
const ColumnSpec<R>* findColumn(std::string_view columnName) {
    for (const auto& c : R::Columns())
        if (c.columnName == columnName) return &c;
    return nullptr;
}

template <RecordType R>
const ColumnSpec<R>& keyColumn() {
    for (const auto& c : R::Columns())
        if (c.key) return c;
    std::abort();  // every record type declares `Id`; a list without it is a programming error
}

template <RecordType R>
bool isSoftDeletable() {
    for (const auto& c : R::Columns())
        if (c.deletionTime) return true;
    return false;
}

template <RecordType R>
const ColumnSpec<R>* updatedAtColumn() {
    for (const auto& c : R::Columns())
        if (c.autoTime == AutoTime::OnInsertAndUpdate) return &c;
    return nullptr;
}

// The field's value as it is bound, marked secret for a secret column.
template <typename R>
Value fieldValue(const ColumnSpec<R>& c, const R& record) {
    Value v = std::visit([&](auto member) { return writeValue(record.*member); }, c.field);
    if (c.secret) v.markSecret();
    return v;
}

// Converts a result value into the field; the error says why, without naming the column.
template <typename R>
Status readField(const ColumnSpec<R>& c, const Value& v, R& record) {
    return std::visit([&](auto member) { return readValue(v, record.*member); }, c.field);
}

}  // namespace mig
