// Opening a handle: the first connection, the server's version and limits, and a ping.

#include "db/handle.h"

#include <cstdlib>

#include "db/connection_pool.h"
#include "db/db.h"
#include "db/server_version.h"

namespace mig {

namespace {

// The version and the limits in one round trip; the values of a plain query arrive as text
// or as numbers, depending on the column's type.
Status readServerFacts(Connection& c, std::string& version, ServerLimits& limits) {
    // Text is read up to its first non-digit, so "16777216" gives 16777216 and "ON" gives 0; a
    // negative integer, a NULL or another type also gives 0.
    auto number = [](const Value& v) -> uint64_t {
        if (auto u = v.get<uint64_t>()) return *u;
        if (auto i = v.get<int64_t>()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
        if (auto t = v.get<std::string>()) return std::strtoull(t->c_str(), nullptr, 10);
        return 0;
    };
    bool got = false;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        // Columns are taken by position, in the order of serverFactsQuery. A row of fewer than
        // five is passed over without an error, leaving version and limits as they were.
        if (got || row.size() < 5) return {};
        got = true;
        if (auto t = row[0].get<std::string>()) version = *t;
        limits.maxAllowedPacket = number(row[1]);
        limits.maxPreparedStmtCount = number(row[2]);
        // Null when the column holds no text, hence the check before the comparison; log_bin 1
        // with "ROW" or "MIXED" leaves statementBinlog false.
        const auto* format = row[4].get<std::string>();
        limits.statementBinlog = number(row[3]) != 0 && format && *format == "STATEMENT";
        return {};
    };
    ExecInfo info;
    return c.execute(serverFactsQuery, {}, &h, info);
}

}  // namespace

DbHandle::DbHandle(Dsn dsn, DbSettings settings)
    : dsn_(std::move(dsn)), settings_(std::move(settings)) {
    // Built from the members, since the parameters have been moved from by now.
    pool_ = std::make_unique<ConnectionPool>(dsn_, settings_);
}

// Defined here because destroying pool_ needs the complete ConnectionPool, which the header only
// declares.
DbHandle::~DbHandle() = default;

Result<std::unique_ptr<DbHandle>> openDb(const std::string& dsnText, const DbSettings& settings,
                                         std::source_location where) {
    auto dsn = parseDsn(dsnText);
    if (!dsn.ok()) return dsn.error();
    return openDb(std::move(*dsn), settings, where);
}

Result<std::unique_ptr<DbHandle>> openDb(Dsn dsn, const DbSettings& settings,
                                         std::source_location where) {
    // The constructor is private and open to this friend only, so std::make_unique could not call
    // it.
    std::unique_ptr<DbHandle> h(new DbHandle(std::move(dsn), settings));
    // Declared after `h`, so an early return destroys the connection before the pool it came from.
    auto conn = h->pool().acquire();
    if (!conn.ok()) return conn.error();
    if (Status st = readServerFacts(**conn, h->version_, h->limits_); !st.ok()) return st.error();
    h->returning_ = isMariaDb105OrLater(h->version_);
    const size_t cached = preparedCacheFor(h->limits_.maxPreparedStmtCount);
    // This connection was acquired before the limit was known, so it is told separately from the
    // pool.
    h->pool().limitPreparedCache(cached);
    (*conn)->limitPreparedCache(cached);
    if (Status st = (*conn)->ping(); !st.ok()) {
        if (settings.log) settings.log->failedOpening(where, st.error());
        return st.error();
    }
    h->pool().release(std::move(*conn));
    return h;
}

// The code, rather than the text, lets a caller tell this refusal from an error of the server.
Error stoppedByGroup() {
    Error e = makeError("not sent: another connection of the same transaction failed");
    e.code = stoppedByGroupCode;
    return e;
}

}  // namespace mig
