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
using FieldPtr =
    std::variant<int64_t R::*, uint8_t R::*, uint64_t R::*, Text R::*, bool R::*,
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

// Values bound for a secret column are logged as '***'; the server still gets them whole.
enum class Secrecy : uint8_t { Plain, Secret };

template <typename R>
struct ColumnSpec {
    std::string_view fieldName;
    std::string columnName;
    FieldPtr<R> field;
    ValueKind kind = ValueKind::Int64;
    bool key = false;                     // `Id` with primaryKey
    std::optional<int64_t> defaultValue;  // written in place of a zero value on insert
    AutoTime autoTime = AutoTime::None;
    bool deletionTime = false;  // `DeletedAt`: the type is soft-deletable
    bool secret = false;
    std::string declared;  // type:/index/uniqueIndex: what the table should have; never sent
};

// A field's declaration tags, separated by ";": "primaryKey", "column:NAME", "default:N",
// and the descriptive "type:...", "index", "uniqueIndex".
struct ColumnTags {
    std::string column;
    bool primaryKey = false;
    std::optional<int64_t> defaultValue;
    std::string declared;  // the descriptive tags, ";"-joined as given
};
// A malformed tag is a programming error in a column list; it aborts at first use.
ColumnTags parseColumnTags(std::string_view tags);

template <typename R, typename T>
ColumnSpec<R> column(std::string_view fieldName, T R::*member, std::string_view tags = {},
                     Secrecy secrecy = Secrecy::Plain) {
    ColumnSpec<R> c;
    c.fieldName = fieldName;
    c.field = member;
    c.kind = kindOfFieldType<T>();
    ColumnTags t = parseColumnTags(tags);
    c.columnName = t.column.empty() ? columnNameFor(fieldName) : t.column;
    c.key = t.primaryKey;
    c.defaultValue = t.defaultValue;
    // These roles come from the name and kind alone, as the table declarations have no tag.
    if (c.kind == ValueKind::DateTime && fieldName == "CreatedAt") c.autoTime = AutoTime::OnInsert;
    if (c.kind == ValueKind::DateTime && fieldName == "UpdatedAt")
        c.autoTime = AutoTime::OnInsertAndUpdate;
    c.deletionTime = c.kind == ValueKind::DeletionTime && fieldName == "DeletedAt";
    c.secret = secrecy == Secrecy::Secret;
    c.declared = std::move(t.declared);
    return c;
}

// One entry of a column list, with the field name spelled once: MIG_COLUMN(User, Password,
// "type:varchar(255)", Secrecy::Secret).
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
