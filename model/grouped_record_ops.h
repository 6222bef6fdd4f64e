#pragma once
// The record operations over a run of rows, for the writing steps' one function per run
// (writeInGroups): insert each, update a column in each, look up the first row for each key,
// and insert in batches. At length 1, and where the transaction takes no groups, each sends
// the one-row statements of record_writes.h and record_reads.h; longer runs go as one group
// per round trip with the same rows, keys and errors, and a failed group carries its
// statement unlogged for writeInGroups to settle.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "db/db.h"
#include "db/grouped_writes.h"
#include "db/packet_size.h"
#include "model/record_reads.h"
#include "model/record_writes.h"

namespace mig {

namespace detail {

inline bool groupsFor(size_t len, const DbTransaction& tx) { return len > 1 && bulkAvailable(tx); }

inline size_t fieldBytes(const Text& v) { return valueBytes(v.size()); }
template <typename T>
size_t fieldBytes(const T&) {
    return valueBytes();
}

}  // namespace detail

// The bytes of `record`'s row in an insert that names its key, as valuesBytes counts the
// values that forEachInsertValue forms of it, without forming them: groups are bounded by it
// before they take memory.
template <RecordType R>
size_t insertBytes(const R& record) {
    size_t bytes = 0;
    for (const auto& c : R::Columns())
        std::visit([&](auto member) { bytes += detail::fieldBytes(record.*member); }, c.field);
    return bytes;
}

namespace detail {

// Batches of `batchSize` records each (all sending their keys) as one group of the batch
// insert's statement, one parameter set per batch, bound for the wire.
struct BatchGroup {
    std::string sql;
    BoundGroup group;
};

template <RecordType R>
BatchGroup batchGroup(DbTransaction& tx, std::span<R> records, KeyMode mode, size_t batchSize) {
    std::vector<Values> sets;
    sets.reserve(records.size() / batchSize);
    Statement first =
        insertStatement<R>(records.subspan(0, batchSize), mode, statementTime(tx), true);
    sets.push_back(std::move(first.values));
    for (size_t b = batchSize; b < records.size(); b += batchSize) {
        const DateTime now = statementTime(tx);
        Values& set = sets.emplace_back();
        set.reserve(sets.front().size());
        for (R& r : records.subspan(b, batchSize))
            (void)appendInsertRowValues(set, r, mode, now, true);
    }
    return BatchGroup{std::move(first.sql), bindGroup(tx, std::move(sets))};
}

// Sends a batch group made of `records`, with `meanwhile` run while the server works on it;
// keys are read back in order.
template <RecordType R>
Status sendBatchGroup(DbTransaction& tx, BatchGroup& g, std::span<R> records, KeyMode mode,
                      const std::function<void()>& meanwhile, const std::source_location& where) {
    std::vector<int64_t> keys;
    RowHandler h = keyReader<R>(tx, records.size(), keys);
    if (auto out = runWriteGroup(tx, g.sql, g.group, &h, meanwhile, where); !out.ok())
        return out.error();
    takeReadBackKeys(records, mode, keys);
    return {};
}

// The column of the int64_t field `field`.
template <RecordType R>
std::string_view columnOf(int64_t R::*field) {
    for (const auto& c : R::Columns())
        if (auto* m = std::get_if<int64_t R::*>(&c.field); m && *m == field) return c.columnName;
    return {};
}

}  // namespace detail

// Inserts every record, in order, with its key as `mode` says; each gets its defaults,
// automatic times and key as insertOne gives them. All records of a group must agree on
// sending a key or not.
template <RecordType R>
Status insertEach(DbTransaction& tx, std::span<R> records, KeyMode mode,
                  std::source_location where = std::source_location::current()) {
    if (!detail::groupsFor(records.size(), tx)) {
        for (R& r : records)
            if (Status s = insertOne(tx, r, mode, where); !s.ok()) return s;
        return {};
    }
    // The text of the first record's insert serves them all.
    const bool nameKey = sentKey(records.front(), mode).has_value();
    std::vector<Values> sets;
    sets.reserve(records.size());
    Statement first =
        insertStatement<R>(records.subspan(0, 1), mode, detail::statementTime(tx), true);
    sets.push_back(std::move(first.values));
    for (R& r : records.subspan(1)) {
        if (sentKey(r, mode).has_value() != nameKey ||
            !appendInsertRowValues(sets.emplace_back(), r, mode, detail::statementTime(tx),
                                   nameKey))
            return makeError("internal: the records of one group need different statements");
    }
    std::vector<int64_t> keys;
    RowHandler h = detail::keyReader<R>(tx, records.size(), keys);
    if (auto out = runWriteGroup(tx, first.sql, std::move(sets), &h, where); !out.ok())
        return out.error();
    if (keys.size() != records.size())
        return makeError(fmt::format("internal: {} keys returned for {} rows inserted", keys.size(),
                                     records.size()));
    takeReadBackKeys(records, mode, keys);
    return {};
}

// updateColumn for every entry of `newValues` with the condition values of the same place in
// `values`, in order.
template <RecordType R>
Status updateColumnEach(DbTransaction& tx, std::string_view column,
                        const std::vector<Value>& newValues, std::string_view condition,
                        const std::vector<Values>& values,
                        std::source_location where = std::source_location::current()) {
    if (newValues.size() != values.size())
        return makeError("internal: new values and conditions differ in number");
    if (!detail::groupsFor(newValues.size(), tx)) {
        for (size_t i = 0; i < newValues.size(); ++i)
            if (Status s = updateColumn<R>(tx, column, newValues[i], condition, values[i], where);
                !s.ok())
                return s;
        return {};
    }
    std::string sql;
    std::vector<Values> sets;
    sets.reserve(newValues.size());
    for (size_t i = 0; i < newValues.size(); ++i) {
        Statement st = updateStatement<R>(column, newValues[i], detail::statementTime(tx),
                                          condition, values[i]);
        if (sql.empty())
            sql = std::move(st.sql);
        else if (st.sql != sql)
            return makeError("internal: the rows of one group need different statements");
        sets.push_back(std::move(st.values));
    }
    return runWriteGroup(tx, sql, std::move(sets), nullptr, where).status();
}

// For every key of `keys`, the live row with the lowest key whose `field` equals it, into
// out[i], as selectFirst with the condition "column = ?" gives it. At length 1 (and without
// groups) that is one selectFirst per key. Longer, one select of the distinct keys ordered by
// the row key (selectWhereByKeyStatement); a key without a row fails with "record not found"
// and carries selectFirst's statement for it unlogged, so that the run, written again one row
// at a time, logs and reports it as selectFirst does.
template <RecordType R>
Status selectFirstEach(DbTransaction& tx, int64_t R::*field, std::span<const int64_t> keys,
                       std::span<R> out,
                       std::source_location where = std::source_location::current()) {
    if (out.size() != keys.size()) return makeError("internal: records and keys differ in number");
    const std::string condition = std::string(detail::columnOf<R>(field)) + " = ?";
    if (!detail::groupsFor(keys.size(), tx)) {
        for (size_t i = 0; i < keys.size(); ++i)
            if (Status s = selectFirst(tx, out[i], condition, {Value(keys[i])}, where); !s.ok())
                return s;
        return {};
    }
    std::vector<int64_t> distinct;
    std::unordered_map<int64_t, std::optional<R>> first;
    for (int64_t k : keys)
        if (first.emplace(k, std::nullopt).second) distinct.push_back(k);
    const Statement st = selectWhereByKeyStatement<R>(
        std::string(detail::columnOf<R>(field)) + " IN ?", {Value::idList(distinct)});
    RecordReader<R> reader(tx.handle().dsn().loc);
    R row;
    RowHandler h;
    h.columns = [&](const std::vector<ResultColumn>& cols) { return reader.columns(cols); };
    h.row = [&](std::span<const Value> values) -> Status {
        row = R();
        if (Status s = reader.read(values, row); !s.ok()) return s;
        auto it = first.find(row.*field);
        if (it != first.end() && !it->second) it->second = row;
        return {};
    };
    if (Status s = runQuery(tx, st.sql, st.values, h, where); !s.ok()) return s;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::optional<R>& found = first[keys[i]];
        if (found) {
            out[i] = *found;
            continue;
        }
        const Statement one = selectFirstStatement<R>(condition, {Value(keys[i])});
        return unloggedFailure(tx, one.sql, one.values, makeError(std::string(recordNotFoundText)),
                               true, where);
    }
    return {};
}

// Told how many records of the list are written so far, after each batch.
using BatchProgress = std::function<void(size_t recordsWritten)>;

// How many batch statements insertInBatches sends per round trip at most, where it may: fewer
// where their rows are wide, so that a group stays within groupBytes of the target.
inline constexpr size_t batchesPerGroup = 63;

namespace detail {

// The batches [first, first + len) of `records` by one function, for writeInGroups: at length
// 1 the batch's own statement, longer one group of batch statements, the next group made
// while the server writes this one. `items()` bounds the groups: up to `longest` batches, of
// their rows' bytes.
template <RecordType R>
class BatchRuns {
  public:
    BatchRuns(std::span<R> records, KeyMode mode, size_t batchSize, size_t batches, size_t longest,
              const std::source_location& where)
        : records_(records), mode_(mode), batchSize_(batchSize), batches_(batches), where_(where) {
        batchBytes_.reserve(batches);
        for (size_t b = 0; b < batches; ++b) {
            size_t bytes = 0;
            for (const R& r : batchesAt(b, 1)) bytes += insertBytes(r);
            batchBytes_.push_back(bytes);
        }
        items_ = {longest, [this](size_t b) { return batchBytes_[b]; }};
    }
    BatchRuns(const BatchRuns&) = delete;  // items() points into it
    BatchRuns& operator=(const BatchRuns&) = delete;

    const ItemSizes& items() const { return items_; }

    Status operator()(DbTransaction& tx, size_t first, size_t len) {
        if (len == 1) return insertStatementFor<R>(tx, batchesAt(first, 1), mode_, where_);
        BatchGroup g = ahead_ && ahead_->first == first && ahead_->second.group.sets.size() == len
                           ? std::move(ahead_->second)
                           : batchGroup<R>(tx, batchesAt(first, len), mode_, batchSize_);
        ahead_.reset();
        const size_t next = first + len;
        const size_t nextLen = runLengthAt(tx, next, batches_, items_);
        auto meanwhile = [&] {
            if (nextLen > 1)
                ahead_.emplace(next,
                               batchGroup<R>(tx, batchesAt(next, nextLen), mode_, batchSize_));
        };
        return sendBatchGroup<R>(tx, g, batchesAt(first, len), mode_, meanwhile, where_);
    }

  private:
    std::span<R> batchesAt(size_t first, size_t len) const {
        const size_t from = first * batchSize_;
        return records_.subspan(from, std::min(len * batchSize_, records_.size() - from));
    }
    std::span<R> records_;
    KeyMode mode_;
    size_t batchSize_;
    size_t batches_;  // the full batches, which may go in groups
    std::source_location where_;
    std::vector<size_t> batchBytes_;  // of each full batch, by insertBytes
    ItemSizes items_;
    std::optional<std::pair<size_t, BatchGroup>> ahead_;
};

}  // namespace detail

// Inserts `records` with one statement per `batchSize` records, in order, stopping at the
// first failure; keys as `mode` says, read back. A list longer than one batch runs inside one
// nested transaction (a savepoint within a transaction), so a failure leaves none of it
// written. The full batches go in groups while the transaction takes them and their records
// all send their keys (so that no key is assigned), then the rest, one statement.
template <RecordType R>
Status insertInBatches(DbRef db, std::span<R> records, KeyMode mode, size_t batchSize,
                       const BatchProgress& onBatch,
                       std::source_location where = std::source_location::current()) {
    if (records.empty()) return {};
    if (batchSize == 0) return makeError("insert in batches: the batch size must be at least 1");
    auto progress = [&](size_t batchesDone) {
        if (onBatch) onBatch(std::min(batchesDone * batchSize, records.size()));
    };
    if (records.size() <= batchSize) {
        Status st = detail::insertStatementFor<R>(db, records, mode, where);
        if (st.ok()) progress(1);
        return st;
    }
    return runInTransaction(
        db,
        [&](DbTransaction& tx) -> Status {
            const size_t full = records.size() / batchSize;
            const bool keysGiven =
                std::all_of(records.begin(), records.begin() + full * batchSize,
                            [&](const R& r) { return sentKey(r, mode).has_value(); });
            detail::BatchRuns<R> run(records, mode, batchSize, full,
                                     keysGiven ? batchesPerGroup : 1, where);
            if (Status st = writeInGroups(tx, full, std::ref(run), progress, run.items(), where);
                !st.ok())
                return st;
            if (full * batchSize == records.size()) return {};
            Status st = run(tx, full, 1);
            if (st.ok()) progress(full + 1);
            return st;
        },
        where);
}

template <RecordType R>
Status insertInBatches(DbRef db, std::span<R> records, KeyMode mode, size_t batchSize,
                       std::source_location where = std::source_location::current()) {
    return insertInBatches<R>(db, records, mode, batchSize, BatchProgress(), where);
}

template <RecordType R>
Status insertInBatches(DbRef db, std::vector<R>& records, KeyMode mode, size_t batchSize,
                       std::source_location where = std::source_location::current()) {
    return insertInBatches<R>(db, std::span<R>(records), mode, batchSize, BatchProgress(), where);
}

}  // namespace mig
