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
#include "db/redact.h"
#include "db/row_decode.h"
#include "db/tls_probe.h"

namespace mig {

namespace {

// The server's "Can't create more than max_prepared_stmt_count statements".
constexpr unsigned errMaxPreparedStmtCount = 1461;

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

Error unsupportedNetwork(const Dsn& dsn) {
    return makeError(
        fmt::format("unsupported network {:?}", dsn.netShown.empty() ? dsn.net : dsn.netShown));
}

std::string_view tlsName(Dsn::Tls tls) {
    switch (tls) {
        case Dsn::Tls::Off:
            return "false";
        case Dsn::Tls::Preferred:
            return "preferred";
        case Dsn::Tls::SkipVerify:
            return "skip-verify";
        case Dsn::Tls::Verify:
            return "true";
    }
    return "?";
}

Error refusedWithoutTls(const Dsn& dsn) {
    return makeError(
        fmt::format("tls={}: the server at {} {} offers no TLS; refused before logging in (only "
                    "tls=preferred may fall back to a plain connection)",
                    tlsName(dsn.tls), dsn.net, dsn.addr));
}

// What the server's greeting says of TLS; nullopt when it could not be read.
std::optional<bool> serverOffersTls(const Dsn& dsn) {
    const std::chrono::milliseconds timeout =
        dsn.connectTimeout.count() > 0 ? dsn.connectTimeout : std::chrono::seconds(30);
    if (dsn.net == "unix") return mig::serverOffersTls({}, 0, dsn.addr, timeout);
    auto hp = splitTcpAddr(dsn.addr);
    if (!hp.ok()) return std::nullopt;
    return mig::serverOffersTls(hp->host, hp->port, {}, timeout);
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
    Error e = describeClientError(op, code, sqlstate, msg, dsn_.net, dsn_.addr, host_, port_);
    redactSecret(e, dsn_.password);
    return e;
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
    if (dsn.net != "tcp" && dsn.net != "unix") return unsupportedNetwork(dsn);
    // The client library replaces an empty user with the operating system's login name, and
    // the server would then see a user the operator never named.
    if (dsn.user.empty())
        return makeError(
            "the DSN names no user: the client library cannot send an empty user name and would "
            "log in as this machine's login name instead; write the user before \"@\"");
    if (dsn.tls == Dsn::Tls::Off) return openWith(dsn, settings, dsn.tls);
    // Whether the server offers TLS is read from its greeting, before any credentials go out:
    // only `preferred` may then go on without encryption.
    if (serverOffersTls(dsn) == false) {
        if (dsn.tls == Dsn::Tls::Preferred) return openWith(dsn, settings, Dsn::Tls::Off);
        return refusedWithoutTls(dsn);
    }
    if (dsn.tls != Dsn::Tls::Preferred) return openWith(dsn, settings, dsn.tls);
    // Encrypted when the server offers it: a server whose TLS fails gets a plain try.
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
        return unsupportedNetwork(dsn);
    }
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    applyTimeouts(m, dsn);
    applyTls(m, dsn, tls);

    const char* db = dsn.dbName.empty() ? nullptr : dsn.dbName.c_str();
    if (!mysql_real_connect(m, c->host_.c_str(), dsn.user.c_str(), dsn.password.c_str(), db,
                            c->port_, socket, 0)) {
        return c->connError("connect");
    }
    // The greeting offered TLS, yet the library went on without it (another server answered
    // the second time): refused, though only after logging in.
    if ((dsn.tls == Dsn::Tls::SkipVerify || dsn.tls == Dsn::Tls::Verify) &&
        !mysql_get_ssl_cipher(m))
        return refusedWithoutTls(dsn);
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
    if (!settings.sessionSetup.empty())
        if (Status st = c->control(settings.sessionSetup); !st.ok()) return st.error();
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
    MYSQL_STMT* st = nullptr;
    for (int attempt = 0;; ++attempt) {
        st = mysql_stmt_init(mysql_);
        if (!st) return connError("prepare");
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) == 0) break;
        Error e = stmtError(st, "prepare");
        mysql_stmt_close(st);
        // The server's statement slots ran out (max_prepared_stmt_count counts all sessions):
        // ours kept for reuse give theirs back, fewer are kept from now on, and the prepare is
        // tried once more. Nothing was executed, so nothing is sent twice.
        if (e.code != errMaxPreparedStmtCount || cache_.empty() || attempt > 0) return e;
        limitPreparedCache(0);
        cacheLimit_ = std::max<size_t>(1, cacheLimit_ / 2);
    }
    const bool keep = settings_.reusePreparedStatements && cacheLimit_ > 0 &&
                      mysql_stmt_param_count(st) <= preparedCacheMaxParams;
    if (keep) {
        if (cache_.size() >= cacheLimit_) {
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

void Connection::limitPreparedCache(size_t n) {
    cacheLimit_ = n;
    while (cache_.size() > n) {
        auto oldest = cache_.begin();
        for (auto i = cache_.begin(); i != cache_.end(); ++i)
            if (i->second.lastUse < oldest->second.lastUse) oldest = i;
        mysql_stmt_close(oldest->second.stmt);
        cache_.erase(oldest);
    }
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

Result<std::unique_ptr<Connection>> ConnectionPool::acquire() {
    while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->looksDead()) return c;
        // Found dead before anything was sent on it: drop it and try the next.
    }
    auto c = Connection::open(dsn_, settings_);
    if (c.ok()) (*c)->limitPreparedCache(cacheLimit_);
    if (c.ok() && onOpen_) {
        if (Status st = onOpen_(**c); !st.ok()) return st.error();
    }
    return c;
}

void ConnectionPool::limitPreparedCache(size_t n) {
    cacheLimit_ = n;
    for (auto& c : idle_) c->limitPreparedCache(n);
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    if (conn && !conn->broken()) idle_.push_back(std::move(conn));
}

}  // namespace mig
