#pragma once
// The single writes of the record mapping: insert one (or one multi-row insert) and update one
// column. On a handle each runs in a transaction of its own, in a transaction alone; each
// reports to the statement log with the caller's source position and returns the statement's
// error unchanged.

#include <fmt/format.h>

#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/packet_size.h"
#include "model/row_reader.h"
#include "model/statements.h"

namespace mig {

namespace detail {

// One statement time per statement: the handle's clock (local, nearest millisecond).
inline DateTime statementTime(DbRef db) {
    const auto& clock = db.handle().settings().clock;
    return clock ? clock() : clockNow().roundedToMillis();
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

template <RecordType R>
Status insertStatementFor(DbRef db, std::span<R> records, KeyMode mode,
                          const std::source_location& where);

// `records` as two statements of half each (split again as needed), in one transaction.
template <RecordType R>
Status insertInHalves(DbRef db, std::span<R> records, KeyMode mode,
                      const std::source_location& where) {
    auto both = [&](DbRef target) -> Status {
        const size_t half = records.size() / 2;
        if (Status s = insertStatementFor<R>(target, records.first(half), mode, where); !s.ok())
            return s;
        return insertStatementFor<R>(target, records.subspan(half), mode, where);
    };
    if (db.transaction()) return both(db);
    return runInTransaction(
        db, [&](DbTransaction& tx) { return both(tx); }, where);
}

// One INSERT for `records`, then their keys read back. Rows too many for one packet of the
// server go as several statements; a single row too large is refused unsent, naming its table,
// its key and the server's limit.
template <RecordType R>
Status insertStatementFor(DbRef db, std::span<R> records, KeyMode mode,
                          const std::source_location& where) {
    const bool returning = db.handle().insertReturning();
    Statement st = insertStatement<R>(records, mode, statementTime(db), returning);
    if (records.size() > 1 && statementBytes(st.sql, st.values) > packetLimit(db.handle()))
        return insertInHalves<R>(db, records, mode, where);
    auto tooLarge = [&](const Error& e) -> Error {
        if (records.size() != 1 || !e.hasCode(packetTooLargeCode)) return e;
        return wrapError(e, "the row with id {} of table {} is too large to send: {}",
                         records.front().Id, R::TableName());
    };
    if (returning) {
        std::vector<int64_t> keys;
        RowHandler h = keyReader<R>(db, records.size(), keys);
        auto out = runWrite(db, st.sql, st.values, &h, where);
        if (!out.ok()) return tooLarge(out.error());
        takeReadBackKeys(records, mode, keys);
        return {};
    }
    auto out = runWrite(db, st.sql, st.values, nullptr, where);
    if (!out.ok()) return tooLarge(out.error());
    // The server's first generated key goes to the first record whose key it assigns, one more
    // to each further such record; records that sent their own key keep it.
    if (out->affectedRows < 1 || out->lastInsertId == 0) return {};
    int64_t next = static_cast<int64_t>(out->lastInsertId);
    for (R& r : records) {
        if (sentKey(r, mode)) continue;
        r.Id = next++;
    }
    return {};
}

}  // namespace detail

// Inserts `record` with its key as `mode` says; afterwards it holds its key, its defaults and
// its automatic times.
template <RecordType R>
Status insertOne(DbRef db, R& record, KeyMode mode,
                 std::source_location where = std::source_location::current()) {
    return detail::insertStatementFor<R>(db, std::span<R>(&record, 1), mode, where);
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
