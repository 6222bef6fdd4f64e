#include "db/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "db/client_errors.h"
#include "db/param_binding.h"
#include "db/row_decode.h"
#include "db/sql_walker.h"

namespace mig {

namespace {

// The client refuses commands larger than this before sending them.
constexpr size_t maxCommandBytes = 64u << 20;

// The client counts time-outs in whole seconds: a part of a second becomes a whole one.
void applyTimeouts(MYSQL* m, const Dsn& dsn) {
    auto seconds = [](std::chrono::milliseconds d) {
        return static_cast<unsigned int>((d.count() + 999) / 1000);
    };
    if (dsn.connectTimeout.count() > 0) {
        unsigned int s = seconds(dsn.connectTimeout);
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (dsn.readTimeout.count() > 0) {
        unsigned int s = seconds(dsn.readTimeout);
        mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (dsn.writeTimeout.count() > 0) {
        unsigned int s = seconds(dsn.writeTimeout);
        mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
}

// `mode` is the DSN's, except that `preferred` is first tried as skip-verify.
void applyTls(MYSQL* m, const Dsn& dsn, Dsn::Tls mode) {
    my_bool enforce = mode != Dsn::Tls::Off;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    my_bool verify = mode == Dsn::Tls::Verify;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // The client checks the chain whenever it has a CA, so only verification gets one.
    if (mode == Dsn::Tls::Verify && !dsn.tlsCa.empty())
        mysql_ssl_set(m, nullptr, nullptr, dsn.tlsCa.c_str(), nullptr, nullptr);
}

// A group is refused unsent above maxGroupBytes.
Status groupFits(size_t bytes) {
    if (bytes <= maxGroupBytes) return {};
    return makeError(
        fmt::format("group of {} bytes is larger than {} bytes", bytes, maxGroupBytes));
}

}  // namespace

Connection::Connection(const Dsn& dsn, const DbSettings& settings)
    : dsn_(dsn), settings_(settings) {}

Connection::~Connection() {
    for (auto& [sql, c] : cache_) mysql_stmt_close(c.stmt);
    if (mysql_) mysql_close(mysql_);
}

Error Connection::clientError(const char* op, unsigned code, const char* sqlstate,
                              const char* msg) {
    if (isLostConnection(code)) broken_ = true;
    return describeClientError(op, code, sqlstate, msg, dsn_.net, dsn_.addr, host_, port_);
}

Error Connection::connError(const char* op) {
    return clientError(op, mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Connection::stmtError(MYSQL_STMT* st, const char* op) {
    // A statement that returns rows (INSERT ... RETURNING) reports the server's refusal at the
    // first fetch, where the client leaves it on the connection, not on the statement.
    if (mysql_stmt_errno(st) == 0 && mysql_errno(mysql_) != 0) return connError(op);
    return clientError(op, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

Result<std::unique_ptr<Connection>> Connection::open(const Dsn& dsn, const DbSettings& settings) {
    if (dsn.tls != Dsn::Tls::Preferred) return openWith(dsn, settings, dsn.tls);
    // Encrypted when the server offers it: a server that cannot do TLS gets a plain try.
    auto c = openWith(dsn, settings, Dsn::Tls::SkipVerify);
    if (!c.ok() && c.error().code == CR_SSL_CONNECTION_ERROR)
        return openWith(dsn, settings, Dsn::Tls::Off);
    return c;
}

Result<std::unique_ptr<Connection>> Connection::openWith(const Dsn& dsn, const DbSettings& settings,
                                                         Dsn::Tls tls) {
    std::unique_ptr<Connection> c(new Connection(dsn, settings));
    c->mysql_ = mysql_init(nullptr);
    if (!c->mysql_) return makeError("out of memory creating a client connection");
    MYSQL* m = c->mysql_;

    unsigned long maxPacket = maxCommandBytes;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
    unsigned int noLocalInfile = 0;  // never let a server read local files
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    const char* socket = nullptr;
    unsigned int protocol;
    if (dsn.net == "tcp") {
        protocol = MYSQL_PROTOCOL_TCP;
        auto hp = splitTcpAddr(dsn.addr);
        if (!hp.ok()) return hp.error();
        c->host_ = hp->host;
        c->port_ = hp->port;
    } else if (dsn.net == "unix") {
        protocol = MYSQL_PROTOCOL_SOCKET;
        c->host_ = "localhost";
        socket = dsn.addr.c_str();
    } else {
        return makeError(fmt::format("unsupported network {:?}", dsn.net));
    }
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    applyTimeouts(m, dsn);
    applyTls(m, dsn, tls);

    const char* db = dsn.dbName.empty() ? nullptr : dsn.dbName.c_str();
    if (!mysql_real_connect(m, c->host_.c_str(), dsn.user.c_str(), dsn.password.c_str(), db,
                            c->port_, socket, 0)) {
        return c->connError("connect");
    }
    if (dsn.net == "tcp") {
        int on = 1;
        setsockopt(static_cast<int>(mysql_get_socket(m)), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }

    // The first charset the server accepts wins; none accepted fails the connection.
    std::optional<Error> last;
    for (const auto& cs : dsn.charsets) {
        Status st = c->control("SET NAMES " + cs);
        if (st.ok()) {
            last.reset();
            break;
        }
        last = st.error();
    }
    if (last) return *last;
    return c;
}

bool Connection::looksDead() const {
    if (broken_ || !mysql_) return true;
    int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) return true;
    if (r == 0) return false;
    // Readable while idle: either the peer closed it (EOF) or sent an unasked packet (such as
    // the notice of a killed connection). Neither can carry a new statement.
    return true;
}

Status Connection::ping() {
    if (broken_) return makeError("invalid connection");
    if (mysql_ping(mysql_) != 0) return connError("ping");
    return {};
}

Result<std::string> Connection::queryText(std::string_view sql) {
    std::string out;
    bool got = false;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        if (!got && !row.empty()) {
            if (auto s = row[0].get<std::string>()) out = *s;
            got = true;
        }
        return {};
    };
    ExecInfo info;
    Status st = execute(sql, {}, &h, info);
    if (!st.ok()) return st.error();
    return out;
}

Status Connection::execute(std::string_view sql, const Values& params, const RowHandler* rows,
                           ExecInfo& info) {
    if (broken_) return makeError("invalid connection");
    size_t bytes = sql.size();
    for (const auto& v : params)
        if (auto s = v.get<std::string>())
            bytes += s->size() + 9;
        else
            bytes += 9;
    if (bytes > maxCommandBytes)
        return makeError(fmt::format(
            "packet for query is too large: {} bytes exceed the client's limit of {} bytes", bytes,
            maxCommandBytes));
    if (params.empty()) {
        if (settings_.wireObserver) settings_.wireObserver(sql);
        return plainQuery(sql, rows, info);
    }
    return prepared(sql, params, rows, info);
}

Status Connection::plainQuery(std::string_view sql, const RowHandler* rows, ExecInfo& info) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return connError("query");
    if (mysql_field_count(mysql_) == 0) {
        info.affectedRows = static_cast<int64_t>(mysql_affected_rows(mysql_));
        info.lastInsertId = mysql_insert_id(mysql_);
        return {};
    }
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (!res) return connError("query");
    info.returnedRows = true;
    TextRowDecoder decoder(res, dsn_);
    Status sinkStatus = decoder.begin(rows);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
        ++info.rowsRead;
        if (!sinkStatus.ok()) continue;  // drain the rest so the connection stays usable
        sinkStatus = decoder.row(r, mysql_fetch_lengths(res), rows);
    }
    unsigned code = mysql_errno(mysql_);
    Status fetchStatus;
    if (code != 0) fetchStatus = connError("read");
    mysql_free_result(res);
    if (!fetchStatus.ok()) return fetchStatus;
    if (!sinkStatus.ok()) return sinkStatus;
    if (rows && rows->end) return rows->end(info.rowsRead);
    return {};
}

Status Connection::prepared(std::string_view sql, const Values& params, const RowHandler* rows,
                            ExecInfo& info) {
    for (const auto& v : params)
        if (v.isList()) return makeError("internal: list value reached the wire unexpanded");
    ParamBinding binding;
    // Values the server could not take (a year out of range) stop the statement unsent.
    if (Status st = bindParams(params, dsn_.loc, binding); !st.ok()) return st;
    if (settings_.wireObserver) settings_.wireObserver(sql);

    auto prep = preparedFor(std::string(sql), sql);
    if (!prep.ok()) return prep.error();
    MYSQL_STMT* st = *prep;
    // A statement that failed in any way is not kept for reuse.
    PreparedUse release{*this, st};
    Status result = runPrepared(st, params, binding, rows, info);
    release.ok = result.ok();
    return result;
}

Result<MYSQL_STMT*> Connection::preparedFor(const std::string& key, std::string_view sql) {
    if (settings_.reusePreparedStatements) {
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            it->second.lastUse = ++useCounter_;
            return it->second.stmt;
        }
    }
    MYSQL_STMT* st = mysql_stmt_init(mysql_);
    if (!st) return connError("prepare");
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        Error e = stmtError(st, "prepare");
        mysql_stmt_close(st);
        return e;
    }
    const bool keep =
        settings_.reusePreparedStatements && mysql_stmt_param_count(st) <= preparedCacheMaxParams;
    if (keep) {
        if (cache_.size() >= preparedCacheSize) {
            auto oldest = cache_.begin();
            for (auto i = cache_.begin(); i != cache_.end(); ++i)
                if (i->second.lastUse < oldest->second.lastUse) oldest = i;
            mysql_stmt_close(oldest->second.stmt);
            cache_.erase(oldest);
        }
        cache_.emplace(key, CachedStatement{st, ++useCounter_});
    }
    return st;
}

void Connection::releasePrepared(MYSQL_STMT* st, bool ok) {
    auto kept = std::find_if(cache_.begin(), cache_.end(),
                             [st](const auto& entry) { return entry.second.stmt == st; });
    if (ok && kept != cache_.end()) {
        mysql_stmt_free_result(st);
        return;
    }
    if (kept != cache_.end()) cache_.erase(kept);
    mysql_stmt_close(st);
}

Status Connection::runPrepared(MYSQL_STMT* st, const Values& params, ParamBinding& binding,
                               const RowHandler* rows, ExecInfo& info) {
    unsigned long want = mysql_stmt_param_count(st);
    if (want != params.size())
        return makeError(
            fmt::format("statement expects {} arguments, got {}", want, params.size()));
    if (mysql_stmt_bind_param(st, binding.binds.data()) != 0) return stmtError(st, "bind");
    if (mysql_stmt_execute(st) != 0) return stmtError(st, "execute");

    if (mysql_stmt_field_count(st) == 0) {
        info.affectedRows = static_cast<int64_t>(mysql_stmt_affected_rows(st));
        info.lastInsertId = mysql_stmt_insert_id(st);
        return {};
    }
    return fetchRows(st, rows, info);
}

Status Connection::fetchRows(MYSQL_STMT* st, const RowHandler* rows, ExecInfo& info) {
    info.returnedRows = true;
    BinaryRowDecoder decoder(st, dsn_);
    Status setup = decoder.bind();
    if (!setup.ok()) return setup;
    Status sinkStatus = decoder.begin(rows);
    Status fetchStatus;
    while (true) {
        int r = mysql_stmt_fetch(st);
        if (r == MYSQL_NO_DATA) break;
        if (r == 1) {
            fetchStatus = stmtError(st, "read");
            break;
        }
        ++info.rowsRead;
        if (!sinkStatus.ok()) continue;  // drain the rest so the connection stays usable
        sinkStatus = decoder.row(rows);
    }
    info.affectedRows = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    if (!fetchStatus.ok()) return fetchStatus;
    if (!sinkStatus.ok()) return sinkStatus;
    if (rows && rows->end) return rows->end(info.rowsRead);
    return {};
}

bool Connection::bulkSupported() const {
    if (broken_ || !mysql_) return false;
    unsigned long long caps = 0;
    if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps) != 0)
        return false;
    return (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

Status Connection::executeBulk(std::string_view sql, const std::vector<Values>& sets,
                               const RowHandler* rows, ExecInfo& info) {
    if (sets.empty()) return {};
    ParamArrays arrays;
    if (Status st = bindParamArrays(sets, dsn_.loc, arrays); !st.ok()) return st;
    return executeBulk(sql, arrays, sets.size(), rows, info, {});
}

Status Connection::executeBulk(std::string_view sql, ParamArrays& arrays, size_t count,
                               const RowHandler* rows, ExecInfo& info,
                               const std::function<void()>& meanwhile) {
    if (broken_) return makeError("invalid connection");
    if (count == 0) return {};
    if (Status st = groupFits(sql.size() + arrays.bytes); !st.ok()) return st;
    if (settings_.wireObserver) settings_.wireObserver(sql);

    // Kept apart from the one-row statement of the same text, whose array size stays unset.
    auto prep = preparedFor("bulk\n" + std::string(sql), sql);
    if (!prep.ok()) return prep.error();
    MYSQL_STMT* st = *prep;
    PreparedUse release{*this, st};
    const size_t width = arrays.binds.size();
    if (mysql_stmt_param_count(st) != width)
        return makeError(fmt::format("statement expects {} arguments, got {}",
                                     mysql_stmt_param_count(st), width));
    unsigned int size = static_cast<unsigned int>(count);
    if (mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size) != 0) return stmtError(st, "bind");
    if (mysql_stmt_bind_param(st, arrays.binds.data()) != 0) return stmtError(st, "bind");
    if (executeOverlapped(st, meanwhile) != 0) return stmtError(st, "execute");
    Status result;
    if (mysql_stmt_field_count(st) == 0) {
        info.affectedRows = static_cast<int64_t>(mysql_stmt_affected_rows(st));
        info.lastInsertId = mysql_stmt_insert_id(st);
    } else {
        result = fetchRows(st, rows, info);
    }
    release.ok = result.ok();
    return result;
}

int Connection::executeOverlapped(MYSQL_STMT* st, const std::function<void()>& meanwhile) {
    if (!meanwhile) return mysql_stmt_execute(st);
    if (!nonBlocking_) {
        if (mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
            meanwhile();
            return mysql_stmt_execute(st);
        }
        nonBlocking_ = true;
    }
    int ret = 0;
    int waitFor = mysql_stmt_execute_start(&ret, st);
    bool ran = false;
    std::exception_ptr thrown;
    while (waitFor != 0) {
        // Waiting to read means the request is out and the server is at work. What
        // `meanwhile` throws waits until the answer is read: the connection stays in step.
        if (!ran && !(waitFor & MYSQL_WAIT_WRITE)) {
            ran = true;
            try {
                meanwhile();
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        waitFor = mysql_stmt_execute_cont(&ret, st, awaitSocket(waitFor));
    }
    if (thrown) std::rethrow_exception(thrown);
    if (!ran) meanwhile();
    return ret;
}

int Connection::awaitSocket(int waitFor) {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql_));
    if (waitFor & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (waitFor & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (waitFor & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    const int timeout = (waitFor & MYSQL_WAIT_TIMEOUT)
                            ? static_cast<int>(mysql_get_timeout_value_ms(mysql_))
                            : -1;
    int r;
    do {
        r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return MYSQL_WAIT_TIMEOUT;
    int happened = 0;
    if (p.revents & POLLIN) happened |= MYSQL_WAIT_READ;
    // A closed or failed socket is ready for whatever was awaited: the client then finds out.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        happened |= waitFor & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    if (p.revents & POLLOUT) happened |= MYSQL_WAIT_WRITE;
    if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
    return happened;
}

namespace {

// `sql` with every placeholder outside quotes replaced by the next value, in decimal. Only
// integers are taken: a text value written into a statement could change what it does.
Status appendWithValues(std::string& out, std::string_view sql, const Values& values) {
    size_t next = 0;
    SqlWalker w(sql);
    for (; !w.done(); w.advance()) {
        if (w.kind() != SqlWalker::Kind::Placeholder) {
            out += w.piece();
            continue;
        }
        if (next == values.size()) {
            next = values.size() + 1;  // more placeholders than values
            break;
        }
        const Value& v = values[next++];
        if (auto i64 = v.get<int64_t>()) out += std::to_string(*i64);
        else if (auto u64 = v.get<uint64_t>()) out += std::to_string(*u64);
        else return makeError("internal: only integers can be written into a statement");
    }
    if (next != values.size() || w.unterminated())
        return makeError(fmt::format("statement expects another number of arguments than {}",
                                     values.size()));
    return {};
}

}  // namespace

Status Connection::queryEach(std::string_view sql, const std::vector<Values>& sets,
                             const std::function<const RowHandler*(size_t)>& rowsFor,
                             ExecInfo& info) {
    if (broken_) return makeError("invalid connection");
    if (sets.empty()) return {};
    std::string text;
    text.reserve((sql.size() + 8) * sets.size());
    for (const Values& set : sets) {
        if (!text.empty()) text += ';';
        if (Status st = appendWithValues(text, sql, set); !st.ok()) return st;
    }
    if (Status st = groupFits(text.size()); !st.ok()) return st;
    if (settings_.wireObserver) settings_.wireObserver(sql);

    // Several statements in one text are taken only for this query: none of the others is
    // split at a ";".
    if (mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0)
        return connError("query");
    Status result = mysql_real_query(mysql_, text.data(), text.size()) != 0
                        ? connError("query")
                        : readResults(sets.size(), rowsFor, info);
    if (broken_) return result;
    if (mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0 && result.ok())
        result = connError("query");
    return result;
}

// The results of a query of `count` statements, one after another; all of them are read, so
// that the connection stays usable, also after a handler's error (the first is returned).
Status Connection::readResults(size_t count,
                               const std::function<const RowHandler*(size_t)>& rowsFor,
                               ExecInfo& info) {
    Status sinkStatus;
    for (size_t i = 0;; ++i) {
        if (i > 0) {
            const int next = mysql_next_result(mysql_);
            if (next > 0) return connError("query");
            if (next < 0) {
                if (i == count) break;
                return makeError(fmt::format("{} results for {} statements", i, count));
            }
        }
        if (i >= count && sinkStatus.ok())
            sinkStatus = makeError(fmt::format("more results than {} statements", count));
        if (mysql_field_count(mysql_) == 0) {
            info.affectedRows += static_cast<int64_t>(mysql_affected_rows(mysql_));
            continue;
        }
        MYSQL_RES* res = mysql_store_result(mysql_);
        if (!res) return connError("read");
        info.returnedRows = true;
        const RowHandler* rows = i < count ? rowsFor(i) : nullptr;
        TextRowDecoder decoder(res, dsn_);
        Status st = decoder.begin(rows);
        int64_t read = 0;
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            ++read;
            if (st.ok()) st = decoder.row(r, mysql_fetch_lengths(res), rows);
        }
        mysql_free_result(res);
        info.rowsRead += read;
        if (st.ok() && rows && rows->end) st = rows->end(read);
        if (sinkStatus.ok()) sinkStatus = st;
    }
    return sinkStatus;
}

Result<std::unique_ptr<Connection>> ConnectionPool::acquire() {
    while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->looksDead()) return c;
        // Found dead before anything was sent on it: drop it and try the next.
    }
    auto c = Connection::open(dsn_, settings_);
    if (c.ok() && onOpen_) {
        if (Status st = onOpen_(**c); !st.ok()) return st.error();
    }
    return c;
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    if (conn && !conn->broken()) idle_.push_back(std::move(conn));
}

}  // namespace mig
