// Opening a connection: the network, time-outs, TLS as the DSN asks for it (the server's
// greeting read first, so that no credentials go out where TLS is required and not offered),
// the charset and the session setup.

#include <errmsg.h>
#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "db/connection.h"
#include "db/link_timeouts.h"
#include "db/packet_size.h"
#include "db/tls_probe.h"

namespace mig {

namespace {

// The charset the handshake asks for; the session keeps it unless the DSN names another.
constexpr const char* handshakeCharset = "utf8mb4";

// Two names of one character set: "utf8" is utf8mb3 or utf8mb4 as the server's old_mode has it.
bool sameCharset(std::string_view actual, std::string_view expected) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    };
    const std::string a = lower(actual), e = lower(expected);
    if (a == e) return true;
    return e == "utf8" && (a == "utf8mb3" || a == "utf8mb4");
}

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

    unsigned long maxPacket = clientCommandBytes;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
    unsigned int noLocalInfile = 0;  // never let a server read local files
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, handshakeCharset);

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
    c->beginOperation();
    if (!mysql_real_connect(m, c->host_.c_str(), dsn.user.c_str(), dsn.password.c_str(), db,
                            c->port_, socket, 0)) {
        return c->connError("connect");
    }
    // The greeting offered TLS, yet the library went on without it (another server answered
    // the second time): refused, though only after logging in.
    if ((dsn.tls == Dsn::Tls::SkipVerify || dsn.tls == Dsn::Tls::Verify) &&
        !mysql_get_ssl_cipher(m))
        return refusedWithoutTls(dsn);
    if (dsn.net == "tcp") applyKeepAlive(static_cast<int>(mysql_get_socket(m)));

    // The first charset the server accepts wins; none accepted fails the connection.
    std::optional<Error> last;
    std::string charset = handshakeCharset;
    for (const auto& cs : dsn.charsets) {
        Status st = c->control("SET NAMES " + cs);
        if (st.ok()) {
            last.reset();
            charset = cs;
            break;
        }
        last = st.error();
    }
    if (last) return *last;
    if (settings.sessionSetup) {
        const std::string setup = settings.sessionSetup(mysql_get_server_info(m));
        if (!setup.empty())
            if (Status st = c->control(setup); !st.ok()) return st.error();
    }
    if (Status st = c->checkSessionCharsets(charset); !st.ok()) return st.error();
    return c;
}

// A server started with skip-character-set-client-handshake ignores the handshake's charset:
// texts would then be stored as mojibake without an error. So the session's own view is read.
Status Connection::checkSessionCharsets(std::string_view expected) {
    std::vector<std::optional<std::string>> names;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        for (const Value& v : row) {
            const auto* s = v.get<std::string>();
            names.push_back(s ? std::optional<std::string>(*s) : std::nullopt);
        }
        return {};
    };
    ExecInfo info;
    if (Status st = execute(
            "SELECT @@character_set_client, @@character_set_connection, @@character_set_results",
            {}, &h, info);
        !st.ok())
        return st;
    const char* roles[] = {"client", "connection", "results"};
    std::string wrong;
    for (size_t i = 0; i < names.size() && i < 3; ++i) {
        if (names[i] && sameCharset(*names[i], expected)) continue;
        wrong += fmt::format("{}{} {}", wrong.empty() ? "" : ", ", roles[i],
                             names[i] ? *names[i] : std::string("NULL"));
    }
    if (names.size() < 3 && wrong.empty()) wrong = "unreadable";
    if (wrong.empty()) return {};
    return makeError(fmt::format(
        "the session's character sets are not the {} that the tool sends and reads ({}): the "
        "server ignores the charset of the client's handshake (skip-character-set-client-"
        "handshake?); {}",
        expected, wrong,
        dsn_.charsets.empty() ? "add charset=utf8mb4 to the DSN"
                              : "texts would not arrive as they are sent"));
}

}  // namespace mig
