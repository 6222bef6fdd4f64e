#include "db/session_facts.h"

#include <fmt/format.h>

#include <cctype>

#include "db/connection_pool.h"

namespace mig {

namespace {

std::string textOf(const Value& v) {
    if (auto s = v.get<std::string>()) return *s;
    if (v.isNull()) return {};
    return std::to_string(integerOf(v));
}

// The values of the first row of `sql` on `c`; an empty list for no row.
Result<std::vector<Value>> firstRow(Connection& c, std::string_view sql, const Values& params) {
    std::vector<Value> out;
    bool got = false;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        if (!got) out.assign(row.begin(), row.end());
        got = true;
        return {};
    };
    ExecInfo info;
    if (Status st = c.execute(sql, params, &h, info); !st.ok()) return st.error();
    return out;
}

template <typename Fn>
auto onPooledConnection(DbHandle& h, Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    auto conn = h.pool().acquire();
    if (!conn.ok()) return conn.error();
    auto r = fn(**conn);
    h.pool().release(std::move(*conn));
    return r;
}

// GET_LOCK then IS_USED_LOCK in one statement: 1 and our own id when taken, else 0 and the
// holder's id. The name travels as a bound value, so nothing in it needs quoting.
Result<std::optional<int64_t>> tryLock(Connection& c, const std::string& name) {
    auto row = firstRow(c, "SELECT GET_LOCK(?, 0), IS_USED_LOCK(?)", {Value(name), Value(name)});
    if (!row.ok()) return row.error();
    if (row->size() < 2 || (*row)[0].isNull())
        return makeError(fmt::format("GET_LOCK({:?}, 0) gave no answer", name));
    if (integerOf((*row)[0]) == 1) return std::optional<int64_t>();
    return std::optional<int64_t>(integerOf((*row)[1]));
}

// CONNECTION_ID() of `c`; -1 when it cannot be read.
int64_t connectionIdOf(Connection& c) {
    auto row = firstRow(c, "SELECT CONNECTION_ID()", {});
    if (!row.ok() || row->empty()) return -1;
    return integerOf((*row)[0]);
}

}  // namespace

Result<ServerIdentity> readServerIdentity(DbHandle& h) {
    return onPooledConnection(h, [](Connection& c) -> Result<ServerIdentity> {
        auto row = firstRow(
            c, "SELECT @@hostname, @@port, @@server_id, DATABASE(), @@lower_case_table_names", {});
        if (!row.ok()) return row.error();
        if (row->size() < 5) return makeError("the server did not say which server it is");
        ServerIdentity id;
        id.hostname = textOf((*row)[0]);
        id.port = integerOf((*row)[1]);
        id.serverId = integerOf((*row)[2]);
        if (!(*row)[3].isNull()) id.database = textOf((*row)[3]);
        id.namesIgnoreCase = integerOf((*row)[4]) != 0;
        // MySQL has a server UUID; MariaDB refuses the variable, and then has none.
        auto uuid = firstRow(c, "SELECT @@server_uuid", {});
        if (uuid.ok() && !uuid->empty())
            id.serverUuid = textOf((*uuid)[0]);
        else if (!uuid.ok() && c.broken())
            return uuid.error();
        return id;
    });
}

bool sameDatabase(const ServerIdentity& a, const ServerIdentity& b) {
    if (a.hostname != b.hostname || a.port != b.port || a.serverId != b.serverId ||
        a.serverUuid != b.serverUuid)
        return false;
    if (!a.database || !b.database) return false;
    if (!(a.namesIgnoreCase || b.namesIgnoreCase)) return *a.database == *b.database;
    const std::string& x = *a.database;
    const std::string& y = *b.database;
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(x[i])) !=
            std::tolower(static_cast<unsigned char>(y[i])))
            return false;
    return true;
}

Result<std::optional<int64_t>> holdNamedLock(DbHandle& h, const std::string& name) {
    struct First {
        std::optional<int64_t> otherHolder;
        int64_t ownId = -1;
    };
    auto first = onPooledConnection(h, [&](Connection& c) -> Result<First> {
        auto taken = tryLock(c, name);
        if (!taken.ok()) return taken.error();
        if (taken->has_value()) return First{*taken, -1};
        return First{std::nullopt, connectionIdOf(c)};
    });
    if (!first.ok()) return first.error();
    if (first->otherHolder) return first->otherHolder;
    // The session that holds the lock for the handle. A connection opened while that one is
    // still alive and busy (in a transaction, say) finds the lock held by it, which is ours.
    auto holder = std::make_shared<int64_t>(first->ownId);
    h.pool().setOnOpen([name, holder](Connection& c) -> Status {
        auto again = tryLock(c, name);
        if (!again.ok()) return again.error();
        if (!again->has_value()) {
            *holder = connectionIdOf(c);
            return {};
        }
        if (**again == *holder) return {};
        return makeError(fmt::format(
            "the lock {:?} is held by connection {}: it was taken while this run's connection "
            "was lost",
            name, **again));
    });
    return std::optional<int64_t>();
}

}  // namespace mig
