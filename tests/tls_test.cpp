// The tls and tls-ca DSN parameters against the test server, which offers TLS with a
// certificate of a private CA (MIG_TEST_TLS_CA) and also takes plain connections.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "tests/support/db_helpers.h"
#include "tests/support/private_server.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

namespace fs = std::filesystem;

const std::string& serverCa() {
    static const std::string path = [] {
        const char* ca = std::getenv("MIG_TEST_TLS_CA");
        if (!ca || !*ca || !fs::exists(ca)) {
            std::fprintf(stderr,
                         "MIG_TEST_TLS_CA does not name the test server's CA file; start the "
                         "server with scripts/lib/server.sh (scripts/test does)\n");
            std::abort();
        }
        return std::string(ca);
    }();
    return path;
}

// Every byte but letters and digits as %XX, so that a path with "/", "&" or "=" survives the
// query part of a DSN.
std::string percentEncode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A directory of the test's own, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "mig-tls-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
            return;
        }
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// A CA of its own that signed nothing the server has.
std::string makeForeignCa(const fs::path& dir) {
    const std::string ca = (dir / "foreign-ca.pem").string();
    RunResult r =
        runProgram("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                        "2", "-subj", "/CN=foreign CA", "-keyout",
                                        (dir / "foreign-ca-key.pem").string(), "-out", ca});
    EXPECT_EQ(r.exitCode, 0) << "openssl: " << r.err;
    return ca;
}

// Ssl_cipher of the session the handle's connection runs; empty for a plain connection.
std::string sessionCipher(DbHandle& h) {
    auto rows = fetchRows(h, "SHOW STATUS LIKE 'Ssl_cipher'");
    if (!rows.ok()) return "error: " + rows.error().message;
    if (rows->size() != 1 || (*rows)[0].size() != 2) return "error: unexpected rows";
    const std::string* v = (*rows)[0][1].get<std::string>();
    return v ? *v : "error: not a text";
}

TEST(Tls, EachModeConnectsAsItPromises) {
    TempDatabase db(TempDatabase::Schema::Empty);
    TempDir dir;
    // A CA path with characters that mean something in a DSN's query.
    const fs::path oddCa = dir.path / "ca & x=1 ü.pem";
    fs::copy_file(serverCa(), oddCa);
    const std::string foreignCa = makeForeignCa(dir.path);

    struct Case {
        const char* name;
        std::string params;
        bool encrypted;
    };
    const Case cases[] = {
        {"no tls parameter", "", false},
        {"tls=false", "tls=false", false},
        {"tls=true with the CA", "tls=true&tls-ca=" + percentEncode(serverCa()), true},
        {"tls=true with a CA path needing escapes",
         "tls=true&tls-ca=" + percentEncode(oddCa.string()), true},
        {"tls=skip-verify", "tls=skip-verify", true},
        {"tls=skip-verify with a CA that did not sign the certificate",
         "tls=skip-verify&tls-ca=" + percentEncode(foreignCa), true},
        {"tls=preferred", "tls=preferred", true},
    };
    for (const Case& c : cases) {
        Recorder rec;
        auto h = openDb(db.dsn(c.params), rec.settings());
        if (!h.ok()) {
            ADD_FAILURE() << c.name << ": " << h.error().message;
            continue;
        }
        const std::string cipher = sessionCipher(**h);
        EXPECT_EQ(cipher.rfind("error: ", 0), std::string::npos) << c.name << ": " << cipher;
        if (c.encrypted) {
            EXPECT_NE(cipher, "") << c.name << ": the session is not encrypted";
        } else {
            EXPECT_EQ(cipher, "") << c.name << ": the session is encrypted";
        }
    }
}

TEST(Tls, VerificationRefusesACertificateOfAnUnknownCa) {
    TempDatabase db(TempDatabase::Schema::Empty);
    TempDir dir;
    const std::string foreignCa = makeForeignCa(dir.path);
    struct Case {
        const char* name;
        std::string params;
    };
    const Case cases[] = {
        {"tls=true, system CAs only", "tls=true"},
        {"tls=true with a CA that did not sign the certificate",
         "tls=true&tls-ca=" + percentEncode(foreignCa)},
    };
    for (const Case& c : cases) {
        Recorder rec;
        auto h = openDb(db.dsn(c.params), rec.settings());
        ASSERT_FALSE(h.ok()) << c.name << ": connected";
        const std::string& msg = h.error().message;
        EXPECT_EQ(
            msg.rfind(fmt::format("connect tcp {}:{}: TLS/SSL error: ", serverHost(), serverPort()),
                      0),
            0u)
            << c.name << ": " << msg;
        EXPECT_NE(msg.find("certificate"), std::string::npos) << c.name << ": " << msg;
    }
}

// The operator sees the refusal as the failure of the step that connects.
TEST(Tls, TheToolConnectsVerifiedWithTheCaAndStopsWithoutIt) {
    TempDatabase src, dst(TempDatabase::Schema::Empty);
    RunResult r = runBinary({"-src", src.dsn("tls=true&tls-ca=" + percentEncode(serverCa())),
                             "-dst", dst.dsn("tls=true&parseTime=True"), "-dry-run"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[1/9] 连接源数据库... OK\n[2/9] 连接目标数据库... "), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(fmt::format("目标库连接失败: connect tcp {}:{}: TLS/SSL error: ",
                                     serverHost(), serverPort())),
              std::string::npos)
        << r.err;
}

// A server that offers no TLS: skip-verify and true refuse it before they log in (a wrong
// password would otherwise be refused by the server, after the credentials went out in the
// clear); only preferred goes on, and then without encryption.
TEST(Tls, OnlyPreferredConnectsToAServerWithoutTls) {
    PrivateServer server("--skip-ssl");
    ASSERT_EQ(server.startError(), "");
    TempDatabase db(TempDatabase::Schema::Empty);
    const std::string addr = fmt::format("{}:{}", server.info().host, server.info().port);
    const std::string wrongPassword =
        fmt::format("{}:wrong-pw@tcp({})/{}", server.info().user, addr, db.name());
    for (const char* mode : {"skip-verify", "true"}) {
        for (const std::string& dsn :
             {db.dsn(fmt::format("tls={}", mode)), fmt::format("{}?tls={}", wrongPassword, mode)}) {
            Recorder rec;
            auto h = openDb(dsn, rec.settings());
            ASSERT_FALSE(h.ok()) << mode << ": connected without TLS";
            EXPECT_EQ(h.error().message,
                      fmt::format("tls={}: the server at tcp {} offers no TLS; refused before "
                                  "logging in (only tls=preferred may fall back to a plain "
                                  "connection)",
                                  mode, addr))
                << dsn;
        }
    }
    Recorder rec;
    auto h = openDb(db.dsn("tls=preferred"), rec.settings());
    ASSERT_TRUE(h.ok()) << h.error().message;
    EXPECT_EQ(sessionCipher(**h), "");
}

}  // namespace
}  // namespace mig::test
