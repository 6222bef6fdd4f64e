/*
 * Finds the test server and gives a test a database of its own on it. testServer is the single
 * source of the address and the login: it returns the override set by useServer, or else
 * MIG_TEST_SERVER as parsed on first need, and the accessors and serverDsnBase ask it anew on each
 * call. TempDatabase creates its database in the constructor, passes statements on to its
 * connection and drops the database in the destructor. A missing or malformed setting ends the
 * process through die.
 */
#include "tests/support/test_server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace mig::test {
namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "test support: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Gives names such as mig_test_4711_1_00ab3f: the counter separates databases within a process,
// the id separates processes running together, and 24 random bits guard against a leftover from an
// earlier process with the same id.
std::string uniqueDatabaseName() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return fmt::format("mig_test_{}_{}_{:06x}", static_cast<long>(getpid()), ++counter,
                       rd() & 0xffffffu);
}

}  // namespace

std::optional<ServerInfo> parseServerVariable(std::string_view text) {
    // user:password@tcp(host:port)/
    size_t colon = text.find(':');
    // The first ':' ends the user and the last `@tcp(` ends the password, so
    // `u:a:b@c@tcp(db:3307)/` gives user `u` and password `a:b@c`. A user name therefore cannot
    // contain ':'.
    size_t at = text.rfind("@tcp(");
    if (colon == std::string_view::npos || at == std::string_view::npos || colon > at)
        return std::nullopt;
    std::string_view rest = text.substr(at + 5);
    if (rest.size() < 2 || rest.substr(rest.size() - 2) != ")/") return std::nullopt;
    std::string_view addr = rest.substr(0, rest.size() - 2);
    size_t portColon = addr.rfind(':');
    if (portColon == std::string_view::npos || portColon == 0) return std::nullopt;
    std::string_view portText = addr.substr(portColon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is not a digit, so `33x` parses as 33 and only
    // the check of `end` rejects it.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
        return std::nullopt;
    ServerInfo info;
    info.user = std::string(text.substr(0, colon));
    info.password = std::string(text.substr(colon + 1, at - colon - 1));
    info.host = std::string(addr.substr(0, portColon));
    info.port = port;
    if (info.user.empty()) return std::nullopt;
    return info;
}

namespace {
// Not owned: the ServerInfo must live until useServer is given another pointer or nullptr.
const ServerInfo* serverInUse = nullptr;
}  // namespace

void useServer(const ServerInfo* server) { serverInUse = server; }

const ServerInfo& testServer() {
    if (serverInUse) return *serverInUse;
    static const ServerInfo info = [] {
        const char* env = std::getenv("MIG_TEST_SERVER");
        if (env == nullptr || *env == '\0')
            die("MIG_TEST_SERVER is not set. Run the tests with scripts/test, which starts a "
                "throwaway MariaDB server and sets it to user:password@tcp(127.0.0.1:PORT)/");
        std::optional<ServerInfo> parsed = parseServerVariable(env);
        if (!parsed)
            die(
                fmt::format("MIG_TEST_SERVER={:?} is not of the form "
                            "user:password@tcp(host:port)/",
                            env));
        return *parsed;
    }();
    return info;
}

const std::string& serverUser() { return testServer().user; }
const std::string& serverPassword() { return testServer().password; }
const std::string& serverHost() { return testServer().host; }
unsigned serverPort() { return testServer().port; }

std::string serverDsnBase() {
    const ServerInfo& s = testServer();
    return fmt::format("{}:{}@tcp({}:{})/", s.user, s.password, s.host, s.port);
}

std::string schemaScript() {
    std::string path = std::string(MIG_SCHEMA_DIR) + "/tables.sql";
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read the schema file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TempDatabase::TempDatabase(Schema schema) : name_(uniqueDatabaseName()) {
    conn_.exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
    conn_.selectDatabase(name_);
    if (schema == Schema::Load) conn_.execScript(schemaScript());
}

TempDatabase::~TempDatabase() {
    // tryExec hands back the error text, so a failed drop is reported and the destructor goes on;
    // IF EXISTS covers a test that dropped the database itself.
    std::string err = conn_.tryExec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    if (!err.empty())
        std::fprintf(stderr, "test support: dropping %s: %s\n", name_.c_str(), err.c_str());
}

std::string TempDatabase::dsn(std::string_view params) const {
    // The base is built from the server in use at this call, which must still be the one the
    // database was created on.
    std::string out = serverDsnBase() + name_;
    if (!params.empty()) out += fmt::format("?{}", params);
    return out;
}

void TempDatabase::exec(std::string_view sql, std::source_location loc) { conn_.exec(sql, loc); }

std::string TempDatabase::tryExec(std::string_view sql) { return conn_.tryExec(sql); }

void TempDatabase::execScript(std::string_view script, std::source_location loc) {
    conn_.execScript(script, loc);
}

std::vector<Row> TempDatabase::queryRows(std::string_view sql, std::source_location loc) {
    return conn_.queryRows(sql, loc);
}

std::optional<std::string> TempDatabase::scalar(std::string_view sql, std::source_location loc) {
    return conn_.scalar(sql, loc);
}

std::string TempDatabase::dumpTable(std::string_view table, std::string_view orderBy,
                                    std::string_view columns, std::source_location loc) {
    // Only the table name is quoted; columns and orderBy go in as SQL text, so `id DESC` works.
    // With the defaults, table `users` gives SELECT * FROM `users` ORDER BY id.
    std::string sql = fmt::format("SELECT {} FROM `{}`", columns, table);
    if (!orderBy.empty()) sql += fmt::format(" ORDER BY {}", orderBy);
    return dumpQuery(sql, loc);
}

std::string TempDatabase::dumpQuery(std::string_view sql, std::source_location loc) {
    return renderRows(conn_.query(sql, loc));
}

}  // namespace mig::test
