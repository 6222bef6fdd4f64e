#pragma once
// The statements of the six operations for a record type, built from its column list alone.
// Pure: no server is needed, so tests compare the texts and values directly.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/column_spec.h"
#include "model/statement_text.h"

namespace mig {

template <RecordType R>
TableShape tableShape() {
    TableShape s;
    s.table = R::TableName();
    s.keyColumn = keyColumn<R>().columnName;
    for (const auto& c : R::Columns()) {
        if (c.deletionTime) s.deletedAtColumn = c.columnName;
        if (c.autoTime == AutoTime::OnInsertAndUpdate) s.updatedAtColumn = c.columnName;
    }
    return s;
}

template <RecordType R>
Statement selectWhereStatement(std::string_view condition, const Values& values) {
    return buildSelect(tableShape<R>(), condition, values, false);
}

template <RecordType R>
Statement selectAllStatement() {
    return buildSelect(tableShape<R>(), {}, {}, false);
}

// selectWhereStatement ordered by the key: the rows of several conditions at once, each
// condition's first row where a select first of it alone would find it.
template <RecordType R>
Statement selectWhereByKeyStatement(std::string_view condition, const Values& values) {
    Statement st = buildSelect(tableShape<R>(), condition, values, false);
    st.sql += " ORDER BY " + qualifiedColumn(R::TableName(), keyColumn<R>().columnName);
    return st;
}

template <RecordType R>
Statement selectFirstStatement(std::string_view condition, const Values& values) {
    return buildSelect(tableShape<R>(), condition, values, true);
}

// Sets a zero field that has a default to it, and a zero automatic time to `now`.
template <RecordType R>
void fillInsertDefaults(R& record, const DateTime& now) {
    for (const auto& c : R::Columns()) {
        if (c.defaultValue) {
            std::visit(
                [&](auto member) {
                    auto& field = record.*member;
                    using T = std::remove_reference_t<decltype(field)>;
                    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> ||
                                  std::is_same_v<T, uint64_t>) {
                        if (field == 0) field = static_cast<T>(*c.defaultValue);
                    }
                },
                c.field);
        }
        if (c.autoTime != AutoTime::None) {
            if (auto* member = std::get_if<DateTime R::*>(&c.field)) {
                if ((record.**member).isZero()) record.** member = now;
            }
        }
    }
}

// How an insert treats the key of a record. A copied row names its key as it stands, zero
// included: a restored dump may hold a row with id 0, which must reach the target as 0 (the
// target's session keeps an explicit zero, NO_AUTO_VALUE_ON_ZERO). Only the rows the tool makes
// itself leave a zero key to the target, which assigns it and the insert reads it back.
enum class KeyMode {
    AsGiven,       // the key is named and sent, and read back as it was sent
    ZeroAssigned,  // a zero key is the target's to assign; any other key is sent
};

// The key that an insert of `record` sends, or nullopt where the target assigns it.
template <RecordType R>
std::optional<Value> sentKey(const R& record, KeyMode mode) {
    if (mode == KeyMode::ZeroAssigned && record.Id == 0) return std::nullopt;
    return Value(record.Id);
}

// The values of `record`'s row in an insert, each handed to `sink` in column order: every
// column but the key, then, when `nameKey`, the key (nullopt, sent as NULL, where the target
// assigns it). Defaults and zero automatic times are filled in first. The one place a
// row's insert values are formed, for a statement's text and for a group's parameter sets alike.
template <RecordType R, typename Sink>
void forEachInsertValue(R& record, KeyMode mode, const DateTime& now, bool nameKey, Sink&& sink) {
    fillInsertDefaults(record, now);
    for (const auto& c : R::Columns())
        if (!c.key) sink(std::optional<Value>(fieldValue(c, record)));
    if (nameKey) sink(sentKey(record, mode));
}

// One INSERT for all of `records`. The key column is named, last, when any record sends its
// key (always under KeyMode::AsGiven). `returning` appends RETURNING with the key column.
template <RecordType R>
Statement insertStatement(std::span<R> records, KeyMode mode, const DateTime& now, bool returning) {
    const ColumnSpec<R>& key = keyColumn<R>();
    bool nameKey = false;
    for (const R& r : records) nameKey = nameKey || sentKey(r, mode).has_value();

    std::vector<std::string_view> columns;
    for (const auto& c : R::Columns())
        if (!c.key) columns.push_back(c.columnName);
    if (nameKey) columns.push_back(key.columnName);

    std::vector<InsertRow> rows;
    rows.reserve(records.size());
    for (R& r : records) {
        InsertRow& row = rows.emplace_back();
        row.reserve(columns.size());
        // The value is moved, not the optional around it: g++ 12 at -O2 and above takes the
        // move of an optional<Value> for a read of an uninitialised text.
        forEachInsertValue(r, mode, now, nameKey, [&](std::optional<Value> v) {
            if (v)
                row.emplace_back(std::move(*v));
            else
                row.emplace_back();
        });
    }
    return buildInsert(R::TableName(), columns, std::move(rows),
                       returning ? std::string_view(key.columnName) : std::string_view());
}

// The row of `record` as one parameter set of insertStatement's text for a single record
// (`nameKey` as that text names the key), added to `out`; false when the row would need
// the target to assign its key, which a parameter set of that text cannot say.
template <RecordType R>
bool appendInsertRowValues(Values& out, R& record, KeyMode mode, const DateTime& now,
                           bool nameKey) {
    bool complete = true;
    forEachInsertValue(record, mode, now, nameKey, [&](std::optional<Value> v) {
        if (v)
            out.push_back(std::move(*v));
        else
            complete = false;
    });
    return complete;
}

// The keys that an insert of `records` read back (RETURNING's rows, in order) given to them:
// under KeyMode::ZeroAssigned each record takes the key of its place, whatever key it held;
// under KeyMode::AsGiven every record keeps the key it was sent with, so that a row the
// target stored under another key shows as missing when it is read back by its own.
template <RecordType R>
void takeReadBackKeys(std::span<R> records, KeyMode mode, const std::vector<int64_t>& keys) {
    if (mode == KeyMode::AsGiven) return;
    for (size_t i = 0; i < keys.size() && i < records.size(); ++i) records[i].Id = keys[i];
}

// The new value is marked secret when `column` is one of the type's secret columns.
template <RecordType R>
Statement updateStatement(std::string_view column, Value newValue, const DateTime& now,
                          std::string_view condition, const Values& values) {
    if (const ColumnSpec<R>* c = findColumn<R>(column); c && c->secret) newValue.markSecret();
    return buildUpdate(tableShape<R>(), column, std::move(newValue), now, condition, values);
}

}  // namespace mig
