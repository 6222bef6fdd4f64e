#pragma once
// The reads of the record mapping: select by condition, select all, select first. Each runs on
// a handle or in a transaction through the same code, reports to the statement log with the
// caller's source position, and returns the statement's error unchanged.

#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "model/row_reader.h"
#include "model/statements.h"

namespace mig {

// The error of select first when no row matches.
inline constexpr std::string_view recordNotFoundText = "record not found";
inline bool isRecordNotFound(const Error& e) { return e.message == recordNotFoundText; }

namespace detail {

// Every row read into the record that `next()` hands out for it.
template <RecordType R, typename Next>
Status selectInto(DbRef db, const Statement& st, Next&& next, const std::source_location& where) {
    RecordReader<R> reader(db.handle().dsn().loc);
    RowHandler h;
    h.columns = [&](const std::vector<ResultColumn>& cols) { return reader.columns(cols); };
    h.row = [&](std::span<const Value> row) -> Status { return reader.read(row, next()); };
    return runQuery(db, st.sql, st.values, h, where);
}

template <RecordType R>
Result<std::vector<R>> selectRecords(DbRef db, const Statement& st,
                                     const std::source_location& where) {
    std::vector<R> out;
    auto next = [&]() -> R& { return out.emplace_back(); };
    if (Status s = selectInto<R>(db, st, next, where); !s.ok()) return s.error();
    return out;
}

// The first matching row into `record`; whether there was one. With `missIsError` a miss is
// the "record not found" error, decided at the end of the result so that the log records it
// as a failure.
template <RecordType R>
Result<bool> selectFirstInto(DbRef db, R& record, std::string_view condition, const Values& values,
                             bool missIsError, const std::source_location& where) {
    Statement st = selectFirstStatement<R>(condition, values);
    RecordReader<R> reader(db.handle().dsn().loc);
    bool filled = false;
    RowHandler h;
    h.columns = [&](const std::vector<ResultColumn>& cols) { return reader.columns(cols); };
    h.row = [&](std::span<const Value> row) -> Status {
        if (filled) return {};
        filled = true;
        return reader.read(row, record);
    };
    if (missIsError)
        h.end = [](int64_t rowCount) -> Status {
            if (rowCount == 0) return makeError(std::string(recordNotFoundText));
            return {};
        };
    if (Status s = runQuery(db, st.sql, st.values, h, where); !s.ok()) return s.error();
    return filled;
}

}  // namespace detail

// Every row matching `condition` (its "?" taking `values`; a list value stands for a
// parenthesised list), soft-deleted rows left out, in the server's order.
template <RecordType R>
Result<std::vector<R>> selectWhere(DbRef db, std::string_view condition, const Values& values,
                                   std::source_location where = std::source_location::current()) {
    return detail::selectRecords<R>(db, selectWhereStatement<R>(condition, values), where);
}

// selectWhere with every record read into the one that `next()` (returning R&) hands out.
template <RecordType R, typename Next>
Status selectWhereInto(DbRef db, std::string_view condition, const Values& values, Next&& next,
                       std::source_location where = std::source_location::current()) {
    return detail::selectInto<R>(db, selectWhereStatement<R>(condition, values), next, where);
}

template <RecordType R>
Result<std::vector<R>> selectAll(DbRef db,
                                 std::source_location where = std::source_location::current()) {
    return detail::selectRecords<R>(db, selectAllStatement<R>(), where);
}

// The matching row with the smallest key, written into `record`; "record not found" (and an
// error line in the statement log) when there is none.
template <RecordType R>
Status selectFirst(DbRef db, R& record, std::string_view condition, const Values& values,
                   std::source_location where = std::source_location::current()) {
    return detail::selectFirstInto(db, record, condition, values, true, where).status();
}

// Like selectFirst, but a miss is an answer (false), not an error, and is not logged as one.
template <RecordType R>
Result<bool> findFirst(DbRef db, R& record, std::string_view condition, const Values& values,
                       std::source_location where = std::source_location::current()) {
    return detail::selectFirstInto(db, record, condition, values, false, where);
}

}  // namespace mig
