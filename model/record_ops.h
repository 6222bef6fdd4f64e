#pragma once
// The six record operations: select by condition, select all, select first, insert one,
// insert in batches and update one column. Each runs on a handle or in a transaction through
// the same code, reports to the statement log with the caller's source position, and returns
// the statement's error unchanged.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/grouped_writes.h"
#include "model/row_reader.h"
#include "model/statements.h"

namespace mig {

// The error of select first when no row matches.
inline constexpr std::string_view recordNotFoundText = "record not found";
inline bool isRecordNotFound(const Error& e) { return e.message == recordNotFoundText; }

namespace detail {

// One statement time per statement: the handle's clock (local, nearest millisecond).
inline DateTime statementTime(DbRef db) {
    const auto& clock = db.handle().settings().clock;
    return clock ? clock() : clockNow().roundedToMillis();
}

// Every row read into the record that `next()` hands out for it.
template <RecordType R, typename Next>
Status selectInto(DbRef db, const Statement& st, Next&& next,
                  const std::source_location& where) {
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

// Reads the keys that INSERT ... RETURNING gives back into `keys`, in order, at most `limit`.
template <RecordType R>
RowHandler keyReader(DbRef db, size_t limit, std::vector<int64_t>& keys) {
    const Zone* zone = &db.handle().dsn().loc;
    RowHandler h;
    h.row = [&keys, limit, zone](std::span<const Value> row) -> Status {
        if (row.empty() || keys.size() >= limit) return {};
        int64_t id = 0;
        if (Status s = readValue(row[0], id); !s.ok())
            return conversionError(R::TableName(), keyColumn<R>().columnName, row[0], *zone,
                                   s.error());
        keys.push_back(id);
        return {};
    };
    return h;
}

// One INSERT for `records`, then their keys read back.
template <RecordType R>
Status insertStatementFor(DbRef db, std::span<R> records, const std::source_location& where) {
    const bool returning = db.handle().insertReturning();
    Statement st = insertStatement<R>(records, statementTime(db), returning);
    if (returning) {
        // The returned keys go to the records in order, whatever keys they held.
        std::vector<int64_t> keys;
        RowHandler h = keyReader<R>(db, records.size(), keys);
        auto out = runWrite(db, st.sql, st.values, &h, where);
        if (!out.ok()) return out.error();
        for (size_t i = 0; i < keys.size(); ++i) records[i].Id = keys[i];
        return {};
    }
    auto out = runWrite(db, st.sql, st.values, nullptr, where);
    if (!out.ok()) return out.error();
    // The server's first generated key goes to the first zero-key record, one more to each
    // further zero-key record; records that brought their own key keep it.
    if (out->affectedRows < 1 || out->lastInsertId == 0) return {};
    int64_t next = static_cast<int64_t>(out->lastInsertId);
    for (R& r : records) {
        if (r.Id != 0) continue;
        r.Id = next++;
    }
    return {};
}

// Batches of `batchSize` records each (all with keys of their own) as one group of the batch
// insert's statement, one parameter set per batch, bound for the wire.
struct BatchGroup {
    std::string sql;
    BoundGroup group;
};

template <RecordType R>
BatchGroup batchGroup(DbTransaction& tx, std::span<R> records, size_t batchSize) {
    std::vector<Values> sets;
    sets.reserve(records.size() / batchSize);
    Statement first =
        insertStatement<R>(records.subspan(0, batchSize), statementTime(tx), true);
    sets.push_back(std::move(first.values));
    for (size_t b = batchSize; b < records.size(); b += batchSize) {
        const DateTime now = statementTime(tx);
        Values& set = sets.emplace_back();
        set.reserve(sets.front().size());
        for (R& r : records.subspan(b, batchSize)) appendInsertRowValues(set, r, now, true);
    }
    return BatchGroup{std::move(first.sql), bindGroup(tx, std::move(sets))};
}

// Sends a batch group made of `records`, with `meanwhile` run while the server works on it;
// keys are read back in order.
template <RecordType R>
Status sendBatchGroup(DbTransaction& tx, BatchGroup& g, std::span<R> records,
                      const std::function<void()>& meanwhile, const std::source_location& where) {
    std::vector<int64_t> keys;
    RowHandler h = keyReader<R>(tx, records.size(), keys);
    if (auto out = runWriteGroup(tx, g.sql, g.group, &h, meanwhile, where); !out.ok())
        return out.error();
    for (size_t i = 0; i < keys.size(); ++i) records[i].Id = keys[i];
    return {};
}

// The first matching row into `record`; whether there was one. With `missIsError` a miss is
// the "record not found" error, decided at the end of the result so that the log records it
// as a failure.
template <RecordType R>
Result<bool> selectFirstInto(DbRef db, R& record, std::string_view condition,
                             const Values& values, bool missIsError,
                             const std::source_location& where) {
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

// How many batch statements insertInBatches sends per round trip, where it may.
inline constexpr size_t batchesPerGroup = 63;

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

// Inserts `record`; afterwards it holds its key, its defaults and its automatic times.
template <RecordType R>
Status insertOne(DbRef db, R& record,
                 std::source_location where = std::source_location::current()) {
    return detail::insertStatementFor<R>(db, std::span<R>(&record, 1), where);
}

// Told how many records of the list are written so far, after each batch.
using BatchProgress = std::function<void(size_t recordsWritten)>;

// Inserts `records` with one statement per `batchSize` records, in order, stopping at the
// first failure. A list longer than one batch runs inside one nested transaction (a savepoint
// within a transaction), so a failure leaves none of it written. Keys are read back. Inside a
// transaction that allows groups, full batches of records with keys go several statements per
// round trip (writeInGroups), with the same outcome.
template <RecordType R>
Status insertInBatches(DbRef db, std::span<R> records, size_t batchSize,
                       const BatchProgress& onBatch,
                       std::source_location where = std::source_location::current()) {
    if (records.empty()) return {};
    if (batchSize == 0) return makeError("insert in batches: the batch size must be at least 1");
    auto insertAll = [&](DbRef target) -> Status {
        size_t from = 0;
        if (DbTransaction* tx = target.transaction(); tx && bulkAvailable(*tx)) {
            // Full batches in groups of up to 63 statements per round trip: the rows, texts
            // and batches stay those of one statement per batch. Only batches whose records
            // all bring their keys go so, as no key is then assigned.
            const size_t full = records.size() / batchSize;
            const bool keysGiven = std::all_of(records.begin(), records.begin() + full * batchSize,
                                               [](const R& r) { return r.Id != 0; });
            if (full > 1 && keysGiven) {
                auto batchesAt = [&](size_t first, size_t len) {
                    return records.subspan(first * batchSize, len * batchSize);
                };
                // The next group is made while the server writes the one before.
                std::optional<std::pair<size_t, detail::BatchGroup>> ahead;
                Status st = writeInGroups(
                    *tx, full,
                    [&](DbTransaction& sp, size_t first, size_t len) {
                        detail::BatchGroup g =
                            ahead && ahead->first == first &&
                                    ahead->second.group.sets.size() == len
                                ? std::move(ahead->second)
                                : detail::batchGroup<R>(*tx, batchesAt(first, len), batchSize);
                        ahead.reset();
                        const size_t next = first + len;
                        const size_t nextLen = groupLengthFor(full - next, batchesPerGroup);
                        auto meanwhile = [&] {
                            if (nextLen > 1)
                                ahead.emplace(next, detail::batchGroup<R>(
                                                        *tx, batchesAt(next, nextLen), batchSize));
                        };
                        return detail::sendBatchGroup<R>(sp, g, batchesAt(first, len),
                                                         meanwhile, where);
                    },
                    [&](size_t b) {
                        return detail::insertStatementFor<R>(
                            *tx, records.subspan(b * batchSize, batchSize), where);
                    },
                    [&](size_t done) {
                        if (onBatch) onBatch(done * batchSize);
                    },
                    batchesPerGroup);
                if (!st.ok()) return st;
                from = full * batchSize;
            }
        }
        for (size_t i = from; i < records.size(); i += batchSize) {
            const size_t n = std::min(batchSize, records.size() - i);
            if (Status s = detail::insertStatementFor<R>(target, records.subspan(i, n), where);
                !s.ok())
                return s;
            if (onBatch) onBatch(i + n);
        }
        return {};
    };
    if (records.size() <= batchSize) return insertAll(db);
    return runInTransaction(
        db, [&](DbTransaction& tx) { return insertAll(tx); }, where);
}

template <RecordType R>
Status insertInBatches(DbRef db, std::span<R> records, size_t batchSize,
                       std::source_location where = std::source_location::current()) {
    return insertInBatches<R>(db, records, batchSize, BatchProgress(), where);
}

template <RecordType R>
Status insertInBatches(DbRef db, std::vector<R>& records, size_t batchSize,
                       std::source_location where = std::source_location::current()) {
    return insertInBatches<R>(db, std::span<R>(records), batchSize, BatchProgress(), where);
}

// The insert-one statements of all `records` sent as one group (runWriteGroup): every record
// gets its defaults, automatic times and the key the server returns, as insertOne would give
// it. Only where bulkAvailable(tx); a failure is not logged (the caller replays the group).
template <RecordType R>
Status insertEach(DbTransaction& tx, std::span<R> records,
                  std::source_location where = std::source_location::current()) {
    if (records.empty()) return {};
    // The text of the first record's insert serves them all: it names the key column when
    // that record brings a key, and then every record must bring one.
    const bool nameKey = records.front().Id != 0;
    std::vector<Values> sets;
    sets.reserve(records.size());
    Statement first =
        insertStatement<R>(records.subspan(0, 1), detail::statementTime(tx), true);
    sets.push_back(std::move(first.values));
    for (R& r : records.subspan(1)) {
        if ((r.Id != 0) != nameKey)
            return makeError("internal: the records of one group need different statements");
        sets.push_back(insertRowValues(r, detail::statementTime(tx), nameKey));
    }
    const std::string& sql = first.sql;
    std::vector<int64_t> keys;
    RowHandler h = detail::keyReader<R>(tx, records.size(), keys);
    if (auto out = runWriteGroup(tx, sql, sets, &h, where); !out.ok()) return out.error();
    if (keys.size() != records.size())
        return makeError(fmt::format("internal: {} keys returned for {} rows inserted",
                                     keys.size(), records.size()));
    for (size_t i = 0; i < keys.size(); ++i) records[i].Id = keys[i];
    return {};
}

// findFirst for every condition value set of `values`, sent as one group (runQueryGroup):
// records[i] is filled, and found[i] set, when the statement of set i finds a row. Integer
// condition values only. Only where bulkAvailable(tx).
template <RecordType R>
Status findFirstEach(DbTransaction& tx, std::span<R> records, std::vector<bool>& found,
                     std::string_view condition, const std::vector<Values>& values,
                     std::source_location where = std::source_location::current()) {
    if (records.size() != values.size())
        return makeError("internal: records and conditions differ in number");
    found.assign(records.size(), false);
    std::string sql;
    std::vector<Values> sets;
    sets.reserve(values.size());
    for (const Values& v : values) {
        Statement st = selectFirstStatement<R>(condition, v);
        if (sql.empty()) sql = std::move(st.sql);
        else if (st.sql != sql)
            return makeError("internal: the rows of one group need different statements");
        sets.push_back(std::move(st.values));
    }
    RecordReader<R> reader(tx.handle().dsn().loc);
    size_t current = 0;
    RowHandler h;
    h.columns = [&](const std::vector<ResultColumn>& cols) { return reader.columns(cols); };
    h.row = [&](std::span<const Value> row) -> Status {
        if (found[current]) return {};
        found[current] = true;
        return reader.read(row, records[current]);
    };
    return runQueryGroup(tx, sql, sets, [&](size_t i) -> const RowHandler* {
        current = i;
        return &h;
    }, where);
}

// updateColumn for every entry of `newValues` with the condition values of the same place in
// `values`, sent as one group (runWriteGroup), in order. Only where bulkAvailable(tx).
template <RecordType R>
Status updateColumnEach(DbTransaction& tx, std::string_view column,
                        const std::vector<Value>& newValues, std::string_view condition,
                        const std::vector<Values>& values,
                        std::source_location where = std::source_location::current()) {
    if (newValues.size() != values.size())
        return makeError("internal: new values and conditions differ in number");
    std::string sql;
    std::vector<Values> sets;
    sets.reserve(newValues.size());
    for (size_t i = 0; i < newValues.size(); ++i) {
        Statement st = updateStatement<R>(column, newValues[i], detail::statementTime(tx),
                                          condition, values[i]);
        if (sql.empty()) sql = std::move(st.sql);
        else if (st.sql != sql)
            return makeError("internal: the rows of one group need different statements");
        sets.push_back(std::move(st.values));
    }
    return runWriteGroup(tx, sql, sets, nullptr, where).status();
}

// Sets `column` to `newValue` (and the automatic update time) in every live row matching
// `condition`. Matching no row is success; the count is not reported.
template <RecordType R>
Status updateColumn(DbRef db, std::string_view column, Value newValue, std::string_view condition,
                    const Values& values,
                    std::source_location where = std::source_location::current()) {
    Statement st = updateStatement<R>(column, std::move(newValue), detail::statementTime(db),
                                      condition, values);
    return runWrite(db, st.sql, st.values, nullptr, where).status();
}

}  // namespace mig
