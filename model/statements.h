#pragma once
// The statements of the six operations for a record type, built from its column list alone.
// Pure: no server is needed, so tests compare the texts and values directly.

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

// One INSERT for all of `records`, which get their defaults and zero automatic times filled
// in first. The key column is named, last, when any record has a non-zero key; a zero key then
// goes in as DEFAULT. `returning` appends RETURNING with the key column.
template <RecordType R>
Statement insertStatement(std::span<R> records, const DateTime& now, bool returning) {
    const ColumnSpec<R>& key = keyColumn<R>();
    bool nameKey = false;
    for (const R& r : records) nameKey = nameKey || r.Id != 0;

    std::vector<std::string_view> columns;
    for (const auto& c : R::Columns())
        if (!c.key) columns.push_back(c.columnName);
    if (nameKey) columns.push_back(key.columnName);

    std::vector<InsertRow> rows;
    rows.reserve(records.size());
    for (R& r : records) {
        fillInsertDefaults(r, now);
        InsertRow row;
        row.reserve(columns.size());
        for (const auto& c : R::Columns())
            if (!c.key) row.emplace_back(fieldValue(c, r));
        if (nameKey) {
            const int64_t id = r.Id;
            if (id != 0)
                row.emplace_back(Value(id));
            else
                row.emplace_back(std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    return buildInsert(R::TableName(), columns, std::move(rows),
                       returning ? std::string_view(key.columnName) : std::string_view());
}

// The values that insertStatement gives for `record` alone, without forming its text: one per
// column but the key, then the key when `nameKey`. Defaults and automatic times are filled in.
// appendInsertRowValues adds them to `out`.
template <RecordType R>
void appendInsertRowValues(Values& out, R& record, const DateTime& now, bool nameKey) {
    fillInsertDefaults(record, now);
    for (const auto& c : R::Columns())
        if (!c.key) out.push_back(fieldValue(c, record));
    if (nameKey) out.emplace_back(record.Id);
}

template <RecordType R>
Values insertRowValues(R& record, const DateTime& now, bool nameKey) {
    Values row;
    row.reserve(R::Columns().size());
    appendInsertRowValues(row, record, now, nameKey);
    return row;
}

// The new value is marked secret when `column` is one of the type's secret columns.
template <RecordType R>
Statement updateStatement(std::string_view column, Value newValue, const DateTime& now,
                          std::string_view condition, const Values& values) {
    if (const ColumnSpec<R>* c = findColumn<R>(column); c && c->secret) newValue.markSecret();
    return buildUpdate(tableShape<R>(), column, std::move(newValue), now, condition, values);
}

}  // namespace mig
