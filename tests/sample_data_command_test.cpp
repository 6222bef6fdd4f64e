// scripts/sample-data as an operator runs it against a database of his own: it fills empty
// tables with the generator's users, refuses anything else before writing, and hands the
// password to the client in a private option file, never on a command line.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/generator.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTables = {
    "user",        "user_auth_methods", "user_device",
    "order",       "user_subscribe",    "apple_iap_transactions",
    "system_logs", "subscribe",         "payment",
    "system",      "user_family",       "user_family_member"};

std::string script() {
    return (fs::path(MIG_SCHEMA_DIR).parent_path() / "scripts" / "sample-data").string();
}

// The DSN of `db` as an operator writes it for this command: no password, which then comes
// from MIGRATE_SRC_PASSWORD.
std::string dsnWithoutPassword(const TempDatabase& db, const std::string& user = serverUser()) {
    return fmt::format("{}@tcp({}:{})/{}", user, serverHost(), serverPort(), db.name());
}

EnvVars passwordFromEnvironment(const std::string& password = serverPassword()) {
    return {{"MIGRATE_SRC_PASSWORD", password}};
}

RunResult sampleData(const std::vector<std::string>& args, const EnvVars& env = {}) {
    return runProgram(script(), args, env, std::chrono::seconds(120));
}

long rows(TempDatabase& db, const std::string& table) {
    std::optional<std::string> n = db.scalar(fmt::format("SELECT COUNT(*) FROM `{}`", table));
    return n ? std::stol(*n) : -1;
}

// Every table with its rows, "table=n" joined by blanks: a failure shows what was written.
std::string rowCounts(TempDatabase& db) {
    std::string out;
    for (const std::string& t : kTables) out += fmt::format("{}={} ", t, rows(db, t));
    return out;
}

std::string emptyCounts() {
    std::string out;
    for (const std::string& t : kTables) out += t + "=0 ";
    return out;
}

// A folder of the test's own, removed when the object goes away.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "mig-sample-data-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        else
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The first of these clients found on PATH.
std::string realClient() {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::vector<std::string> dirs;
    for (std::string dir; std::getline(path, dir, ':');) dirs.push_back(dir);
    for (const char* name : {"mariadb", "mysql"})
        for (const std::string& dir : dirs)
            if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
    return "";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SampleDataCommand, FillsEmptyTablesWithTheGeneratorsUsersAndNoPasswordOnACommandLine) {
    constexpr int users = 120;
    TempDatabase db;
    TempDatabase reference;
    std::map<std::string, long> made;
    ASSERT_NO_FATAL_FAILURE(made = generateSource(reference, users));

    // A client in front of the real one writes down every command line the script gives it;
    // TMPDIR shows whether the option file outlives the run.
    const std::string client = realClient();
    ASSERT_FALSE(client.empty()) << "no mariadb or mysql client on PATH";
    TempFolder shims, tmp;
    const fs::path log = shims.path() / "command-lines";
    {
        std::ofstream shim(shims.path() / "mariadb");
        shim << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" << log.string() << "'\nexec '" << client
             << "' \"$@\"\n";
    }
    fs::permissions(shims.path() / "mariadb", fs::perms::owner_all);
    const EnvVars env = {{"MIGRATE_SRC_PASSWORD", serverPassword()},
                         {"PATH", shims.path().string() + ":" + std::getenv("PATH")},
                         {"TMPDIR", tmp.path().string()}};

    RunResult r = sampleData({dsnWithoutPassword(db), "--users", std::to_string(users)}, env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The same rows as the generator gives the tests, table by table.
    for (const std::string& t : kTables) EXPECT_EQ(db.dumpTable(t), reference.dumpTable(t)) << t;
    EXPECT_EQ(rows(db, "user"), users);
    EXPECT_NE(r.out.find(fmt::format("with {} generated users", users)), std::string::npos)
        << r.out;
    // What the generator made and the rows per table, each a line "  name  n".
    auto line = [](std::string_view what, long n) {
        return fmt::format("  {:<30} {:>10}\n", what, n);
    };
    EXPECT_NE(r.out.find(line("paying users", made["paying users"])), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(line("splits", made["splits"])), std::string::npos) << r.out;
    for (const std::string& t : kTables)
        EXPECT_NE(r.out.find(line(t, rows(db, t))), std::string::npos) << t << "\n" << r.out;

    const std::string commandLines = readFile(log);
    EXPECT_NE(commandLines.find("--defaults-file="), std::string::npos) << commandLines;
    EXPECT_EQ(commandLines.find(serverPassword()), std::string::npos) << commandLines;
    EXPECT_EQ(r.out.find(serverPassword()), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(serverPassword()), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the option file was left in " << tmp.path();
}

// Quotes, backslashes (before letters an option file reads as escapes, and before a quote), a
// comment sign, blanks at both ends, a tab and a line break: an option file reads them as
// something else unless they are written with its escapes.
TEST(SampleDataCommand, APasswordOfAnyCharactersReachesTheServerWhole) {
    TempDatabase db;
    const std::string user = "sd_" + db.name().substr(std::string("mig_test_").size());
    const std::string password = " a \"b\" \\c \\n\\\" #d 'e;f $g/h@i\tj\nk ";
    std::string quoted;
    for (char c : password) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c == '\n'   ? std::string("\\n")
                  : c == '\t' ? std::string("\\t")
                              : std::string(1, c);
    }
    for (const char* host : {"localhost", "127.0.0.1"}) {
        db.exec(fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY '{}'", user, host, quoted));
        db.exec(fmt::format("GRANT ALL ON `{}`.* TO '{}'@'{}'", db.name(), user, host));
    }
    RunResult r = sampleData({dsnWithoutPassword(db, user), "--users", "3"},
                             passwordFromEnvironment(password));
    RunResult wrong = sampleData({dsnWithoutPassword(db, user), "--users", "3"},
                                 passwordFromEnvironment(password + "x"));
    for (const char* host : {"localhost", "127.0.0.1"})
        db.exec(fmt::format("DROP USER '{}'@'{}'", user, host));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(rows(db, "user"), 3);
    EXPECT_EQ(wrong.exitCode, 1) << wrong.out << wrong.err;
    EXPECT_NE(wrong.err.find("Access denied"), std::string::npos) << wrong.err;
}

// Every byte but letters and digits as %XX, for a path in a DSN parameter.
std::string percentEncoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s)
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
}

// The test server's certificate is signed by a CA of its own, which nothing trusts unless told.
TEST(SampleDataCommand, TlsTrueVerifiesTheServerAgainstTheCaOfTheDsn) {
    const char* ca = std::getenv("MIG_TEST_TLS_CA");
    ASSERT_TRUE(ca && *ca) << "MIG_TEST_TLS_CA does not name the test server's CA file";
    TempDatabase verified, unverified;
    RunResult r = sampleData(
        {dsnWithoutPassword(verified) + "?tls=true&tls-ca=" + percentEncoded(ca), "--users", "3"},
        passwordFromEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(", TLS "), std::string::npos) << r.out;
    EXPECT_EQ(rows(verified, "user"), 3);

    r = sampleData({dsnWithoutPassword(unverified) + "?tls=true", "--users", "3"},
                   passwordFromEnvironment());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
    EXPECT_EQ(rowCounts(unverified), emptyCounts());
}

TEST(SampleDataCommand, RefusesTablesThatHoldRowsAndWritesNothing) {
    struct Case {
        const char* table;
        const char* row;
    };
    const Case cases[] = {
        {"system", "INSERT INTO `system` (id) VALUES (99)"},
        {"user_family_member", "INSERT INTO user_family_member (id) VALUES (7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        TempDatabase db;
        db.exec(c.row);
        const std::string before = db.dumpTable(c.table);
        RunResult r =
            sampleData({dsnWithoutPassword(db), "--users", "10"}, passwordFromEnvironment());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(fmt::format("is not empty: {} hold rows", c.table)), std::string::npos)
            << r.err;
        EXPECT_EQ(db.dumpTable(c.table), before);
        std::string expected = emptyCounts();
        const std::string empty = fmt::format("{}=0 ", c.table);
        expected.replace(expected.find(empty), empty.size(), fmt::format("{}=1 ", c.table));
        EXPECT_EQ(rowCounts(db), expected);
    }
}

TEST(SampleDataCommand, RefusesMissingTablesAndCreatesNone) {
    TempDatabase none(TempDatabase::Schema::Empty);
    RunResult r =
        sampleData({dsnWithoutPassword(none), "--users", "10"}, passwordFromEnvironment());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lacks 12 of the twelve tables"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("schema/tables.sql"), std::string::npos) << r.err;
    EXPECT_EQ(none.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                          "DATABASE()"),
              "0");

    TempDatabase eleven;
    eleven.exec("DROP TABLE user_family");
    r = sampleData({dsnWithoutPassword(eleven), "--users", "10"}, passwordFromEnvironment());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lacks 1 of the twelve tables: user_family;"), std::string::npos) << r.err;
    EXPECT_EQ(rows(eleven, "user"), 0);
}

// A failure half way (a column the generator writes is missing) leaves every table empty:
// the rows written before it were in the one transaction.
TEST(SampleDataCommand, AFailingGeneratorLeavesTheTablesEmpty) {
    TempDatabase db;
    db.exec("ALTER TABLE `system` DROP COLUMN `desc`");
    RunResult r = sampleData({dsnWithoutPassword(db), "--users", "50"}, passwordFromEnvironment());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(rowCounts(db), emptyCounts());
}

TEST(SampleDataCommand, RefusesABadUserCountBeforeConnecting) {
    TempDatabase db;
    const std::vector<std::vector<std::string>> cases = {
        {"--users", "0"},
        {"--users", "-5"},
        {"--users", "12abc"},
        {"--users", "1e3"},
        {"--users", "007"},
        {"--users", ""},
        {"--users=2.5"},
        {"--users", "1000000001"},
        {"--users", "99999999999999999999"},
        {"--users"},
        {},
    };
    for (const std::vector<std::string>& c : cases) {
        std::vector<std::string> args = {dsnWithoutPassword(db)};
        args.insert(args.end(), c.begin(), c.end());
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        RunResult r = sampleData(args, passwordFromEnvironment());
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("--users"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(rowCounts(db), emptyCounts());
}

}  // namespace
}  // namespace mig::test
