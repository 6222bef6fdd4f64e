// The DSN parser: grammar, parameters, defaults, and the exact texts of refused DSNs.

#include "db/dsn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mig {
namespace {

// Feeds DSN texts to parseDsn and compares either the exact error message or the parsed fields
// with a table row. The expected fields start from what the parser gives for a bare "/", so a row
// names only what its text changes. Further tests send parsed DSNs through formatDsnForDisplay and
// parse the result again, which ties the two functions together, and check how splitTcpAddr takes
// an address apart. The tests share only constant tables, so they can run in any order.
struct Parts {
    // Initialised here so that designated initialisers may leave any of them out.
    std::string user{};
    std::string password{};
    // Tells "app@/x" from "app:@/x": the password is empty in both, but only the second has one
    // set.
    bool hasPassword = false;
    std::string net = "tcp";
    // The parser fills in whatever the address lacks: "tcp()" gives this whole value, and
    // "tcp(db.internal)" gets only the port. Under another protocol a row must set addr itself, as
    // "unix()" gives a socket path and "udp(db)" stays "db".
    std::string addr = "127.0.0.1:3306";
    std::string dbName;
    // Stays empty when no charset is given or when the last charset parameter is empty; the order
    // of the list counts in the comparison.
    std::vector<std::string> charsets{};
    bool parseTime = false;
    // Has to be a name that loadZone accepts, because the test loads it to check the parsed zone
    // as well.
    std::string locName = "UTC";
};

// A row describes one outcome, either a refusal or a set of fields. When error is filled, want is
// never looked at, so refused rows leave it as {}.
struct Case {
    const char* name;
    std::string dsn;
    std::string error{};  // empty: the DSN is accepted and gives `want`
    Parts want{};
};

// The names are in alphabetical order and the whole text is compared, so a parameter added to the
// parser's message must be added here too. It must stay above kCases, whose rows append it:
// objects in one file are initialised from top to bottom.
const std::string kUnknownParamTail =
    " (supported: charset, loc, parseTime, readTimeout, timeout, tls, tls-ca, writeTimeout)";

// The results follow from splitting at the last slash, then at the last at sign before it, then at
// the first colon. "bob:a:b@c/d@tcp(db:1)/shop" thus gives dbname "shop", address "db:1", user
// "bob" and password "a:b@c/d". The same rule explains the misread rows: in
// "u:p@tcp/shop?loc=Asia/Shanghai" the last slash is inside the zone, so "tcp/shop?loc=Asia" is
// taken for the protocol. In "app:pa/ss@tcp(db:1)" the protocol becomes "app:pa", which the
// message must show as "app:***".
const std::vector<Case> kCases = {
    // Shape and user part.
    {"only slash", "/", "", {}},
    {"no slash",
     "app:pw@tcp(db:3306)",
     "invalid DSN: missing the slash separating the database name",
     {}},
    {"empty text", "", "invalid DSN: missing the slash separating the database name", {}},
    {"full form",
     "app:s3cret@tcp(db.internal:3307)/shop",
     "",
     {.user = "app",
      .password = "s3cret",
      .hasPassword = true,
      .addr = "db.internal:3307",
      .dbName = "shop"}},
    {"user without password",
     "app@tcp(db:1)/x",
     "",
     {.user = "app", .addr = "db:1", .dbName = "x"}},
    {"empty password", "app:@/x", "", {.user = "app", .hasPassword = true, .dbName = "x"}},
    {"password with colon, at and slash",
     "bob:a:b@c/d@tcp(db:1)/shop",
     "",
     {.user = "bob", .password = "a:b@c/d", .hasPassword = true, .addr = "db:1", .dbName = "shop"}},
    {"password with query characters",
     "bob:p?x=1&y@tcp(db:1)/shop",
     "",
     {.user = "bob", .password = "p?x=1&y", .hasPassword = true, .addr = "db:1", .dbName = "shop"}},

    // Protocol and address.
    {"address without port",
     "tcp(db.internal)/shop",
     "",
     {.addr = "db.internal:3306", .dbName = "shop"}},
    {"empty address", "tcp()/shop", "", {.dbName = "shop"}},
    {"protocol without parentheses", "tcp/shop", "", {.dbName = "shop"}},
    {"bare IPv6 loopback", "tcp(::1)/x", "", {.addr = "[::1]:3306", .dbName = "x"}},
    {"bare IPv6 link-local", "tcp(fe80::1)/x", "", {.addr = "[fe80::1]:3306", .dbName = "x"}},
    {"bracketed IPv6 with port", "tcp([::1]:3307)/x", "", {.addr = "[::1]:3307", .dbName = "x"}},
    {"bracketed IPv6 without port", "tcp([::1])/x", "", {.addr = "[::1]:3306", .dbName = "x"}},
    {"missing closing parenthesis",
     "tcp(db:3306/shop",
     "invalid DSN: network address not terminated (missing closing brace)",
     {}},
    {"unix with address",
     "unix(/var/run/mysqld/mysqld.sock)/shop",
     "",
     {.net = "unix", .addr = "/var/run/mysqld/mysqld.sock", .dbName = "shop"}},
    {"unix address gets no port",
     "unix(sock)/x",
     "",
     {.net = "unix", .addr = "sock", .dbName = "x"}},
    {"unix without address",
     "unix()/shop",
     "",
     {.net = "unix", .addr = "/tmp/mysql.sock", .dbName = "shop"}},
    {"other protocol without address", "udp()/x", "default addr for network 'udp' unknown", {}},
    {"other protocol with address", "udp(db)/x", "", {.net = "udp", .addr = "db", .dbName = "x"}},

    // Database name: a path segment, "+" is itself.
    {"percent-encoded dbname", "/my%20shop%2Fv2", "", {.dbName = "my shop/v2"}},
    {"plus in dbname", "/a+b", "", {.dbName = "a+b"}},
    {"bad escape in dbname",
     "/shop%zz",
     R"(invalid dbname "shop%zz": invalid URL escape "%zz")",
     {}},
    {"short escape in dbname",
     "/shop%4",
     R"(invalid dbname "shop%4": invalid URL escape "%4")",
     {}},
    {"lone percent in dbname", "/shop%", R"(invalid dbname "shop%": invalid URL escape "%")", {}},
    {"quote in bad dbname",
     R"(/a"b%g1)",
     R"(invalid dbname "a\"b%g1": invalid URL escape "%g1")",
     {}},

    // loc: a query value, "+" is a blank.
    {"loc escaped after address",
     "u:p@tcp(db:3306)/shop?loc=Asia%2FShanghai",
     "",
     {.user = "u",
      .password = "p",
      .hasPassword = true,
      .addr = "db:3306",
      .dbName = "shop",
      .locName = "Asia/Shanghai"}},
    {"loc unescaped after address",
     "u:p@tcp(db:3306)/shop?loc=Asia/Shanghai",
     "invalid DSN: did you forget to escape a param value?",
     {}},
    {"loc unescaped without address misreads",
     "u:p@tcp/shop?loc=Asia/Shanghai",
     "default addr for network 'tcp/shop?loc=Asia' unknown",
     {}},
    {"loc Local", "/x?loc=Local", "", {.dbName = "x", .locName = "Local"}},
    {"loc empty is UTC", "/x?loc=", "", {.dbName = "x"}},
    {"unknown zone", "/x?loc=Mars%2FOlympus", "unknown time zone Mars/Olympus", {}},
    {"escaped plus in loc", "/x?loc=Etc%2FGMT%2B8", "", {.dbName = "x", .locName = "Etc/GMT+8"}},
    {"plus in loc is a blank", "/x?loc=Etc%2FGMT+8", "unknown time zone Etc/GMT 8", {}},
    {"bad escape in loc",
     "/x?loc=Asia%2",
     R"(invalid value "Asia%2" for DSN parameter loc: invalid URL escape "%2")",
     {}},

    // charset: a query value split at ",".
    {"charset list",
     "/x?charset=utf8mb4,utf8",
     "",
     {.dbName = "x", .charsets = {"utf8mb4", "utf8"}}},
    {"plus in charset is a blank",
     "/x?charset=utf8+mb4",
     "",
     {.dbName = "x", .charsets = {"utf8 mb4"}}},
    {"empty charset clears an earlier one", "/x?charset=utf8&charset=", "", {.dbName = "x"}},

    // parseTime: taken as written.
    {"parseTime True", "/x?parseTime=True", "", {.dbName = "x", .parseTime = true}},
    {"parseTime yes", "/x?parseTime=yes", "invalid bool value: yes", {}},
    {"parseTime odd case", "/x?parseTime=tRUE", "invalid bool value: tRUE", {}},
    {"parseTime empty", "/x?parseTime=", "invalid bool value: ", {}},
    {"last occurrence wins", "/x?parseTime=1&parseTime=False", "", {.dbName = "x"}},

    // Parameter list.
    {"parameter without equals ignored",
     "/x?parseTime&charset=utf8",
     "",
     {.dbName = "x", .charsets = {"utf8"}}},
    {"unknown name without equals ignored", "/x?verbose&&", "", {.dbName = "x"}},
    {"the usage example",
     "app:pw@tcp(db:3306)/shop?charset=utf8mb4&parseTime=True&loc=Local",
     "",
     {.user = "app",
      .password = "pw",
      .hasPassword = true,
      .addr = "db:3306",
      .dbName = "shop",
      .charsets = {"utf8mb4"},
      .parseTime = true,
      .locName = "Local"}},
    {"unknown parameter", "/x?foo=1", R"(unknown DSN parameter "foo")" + kUnknownParamTail, {}},
    {"names are case-sensitive",
     "/x?parsetime=true",
     R"(unknown DSN parameter "parsetime")" + kUnknownParamTail,
     {}},
    {"first bad parameter decides",
     "/x?foo=1&parseTime=yes",
     R"(unknown DSN parameter "foo")" + kUnknownParamTail,
     {}},
    {"bad value before unknown name", "/x?parseTime=yes&foo=1", "invalid bool value: yes", {}},

    // A malformed DSN that moves part of the password elsewhere never shows it.
    {"slash in password, no dbname",
     "app:pa/ss@tcp(db:1)",
     "default addr for network 'app:***' unknown",
     {}},
    {"password without at sign",
     "app:secret/shop",
     "default addr for network 'app:***' unknown",
     {}},
    {"password in a bad dbname",
     "app:pa/s%zz@tcp(db)",
     R"x(invalid dbname "***@tcp(db)": invalid URL escape "***")x",
     {}},
    {"password in a parameter",
     "app:pa/ss?parseTime=q@tcp(db)",
     "invalid bool value: ***@tcp(db)",
     {}},
};

TEST(ParseDsn, Cases) {
    for (const Case& c : kCases) {
        // Adds the row's name to any failure in this pass of the loop; without it a mismatch would
        // not tell which DSN caused it.
        SCOPED_TRACE(c.name);
        auto got = parseDsn(c.dsn);
        if (!c.error.empty()) {
            // ASSERT is needed because the next line reads the error, which exists only for a
            // refused DSN. It also ends the whole test, so later rows are not tried.
            ASSERT_FALSE(got.ok()) << "accepted: " << c.dsn;
            EXPECT_EQ(got.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().message;
        const Dsn& d = got.value();
        const Parts& w = c.want;
        EXPECT_EQ(d.user, w.user);
        EXPECT_EQ(d.password, w.password);
        EXPECT_EQ(d.hasPassword, w.hasPassword);
        EXPECT_EQ(d.net, w.net);
        EXPECT_EQ(d.addr, w.addr);
        EXPECT_EQ(d.dbName, w.dbName);
        EXPECT_EQ(d.charsets, w.charsets);
        EXPECT_EQ(d.parseTime, w.parseTime);
        EXPECT_EQ(d.locName, w.locName);
        // Loads the zone again from the expected name, so a parser that stored the right name with
        // another zone would still fail.
        auto zone = loadZone(w.locName);
        ASSERT_TRUE(zone.ok());
        EXPECT_EQ(d.loc, zone.value());
    }
}

// These eight spellings are the accepted ones tested; mixed forms such as "tRUE" are refused in
// kCases. Each text is given after its opposite, as in "/x?parseTime=1&parseTime=False", which
// relies on the last occurrence winning.
TEST(ParseDsn, EverySwitchSpelling) {
    const std::vector<std::pair<std::string, bool>> spellings = {
        {"1", true},  {"true", true},   {"TRUE", true},   {"True", true},
        {"0", false}, {"false", false}, {"FALSE", false}, {"False", false},
    };
    for (const auto& [text, on] : spellings) {
        // Start from the other state so that "off" is really set, not just left alone.
        auto got = parseDsn("/x?parseTime=" + std::string(on ? "0" : "1") + "&parseTime=" + text);
        ASSERT_TRUE(got.ok()) << text << ": " << got.error().message;
        EXPECT_EQ(got.value().parseTime, on) << text;
    }
}

TEST(FormatDsnForDisplay, HidesPasswordAndShowsWhatWasSet) {
    struct Row {
        std::string dsn, shown;
    };
    const std::vector<Row> rows = {
        {"app:s3cret@tcp(db:3307)/shop?charset=utf8mb4,utf8&parseTime=True&loc=Local",
         "app:***@tcp(db:3307)/shop?charset=utf8mb4,utf8&parseTime=true&loc=Local"},
        {"/", "tcp(127.0.0.1:3306)/"},
        {"app@unix()/x", "app@unix(/tmp/mysql.sock)/x"},
        {":@/x", ":***@tcp(127.0.0.1:3306)/x"},
        {"tcp(::1)/my%20shop%3F?loc=Asia%2FShanghai",
         "tcp([::1]:3306)/my%20shop%3F?loc=Asia%2FShanghai"},
    };
    for (const Row& r : rows) {
        auto d = parseDsn(r.dsn);
        ASSERT_TRUE(d.ok()) << r.dsn << ": " << d.error().message;
        const std::string shown = formatDsnForDisplay(d.value());
        EXPECT_EQ(shown, r.shown) << r.dsn;
        // What is shown parses back to the same DSN, the password aside.
        auto again = parseDsn(shown);
        ASSERT_TRUE(again.ok()) << shown << ": " << again.error().message;
        // Compares the display texts and not the DSNs: the second parse takes "***" as the
        // password itself, and that is again shown as "***".
        EXPECT_EQ(formatDsnForDisplay(again.value()), shown);
    }
}

// Here the port is required, from 1 to 65535, while an empty host becomes 127.0.0.1. "db" is
// refused although parseDsn accepts "tcp(db.internal)", because parseDsn has added ":3306" before
// the address gets this far. Brackets are taken off the host, and an IPv6 address without them is
// refused, since its last colon could be part of the address or start a port.
TEST(SplitTcpAddr, HostAndPort) {
    struct Row {
        std::string addr, host;
        unsigned port;  // 0: refused
    };
    const std::vector<Row> rows = {
        {"db.internal:3306", "db.internal", 3306},
        {"[::1]:3307", "::1", 3307},
        {":3306", "127.0.0.1", 3306},
        {"10.0.0.5:65535", "10.0.0.5", 65535},
        {"db:", "", 0},
        {"db:abc", "", 0},
        {"db:0", "", 0},
        {"db:65536", "", 0},
        {"db", "", 0},
        {"::1", "", 0},
    };
    for (const Row& r : rows) {
        auto got = splitTcpAddr(r.addr);
        // Zero can mark a refusal because it is not a valid port itself, as the "db:0" row shows.
        if (r.port == 0) {
            EXPECT_FALSE(got.ok()) << r.addr;
            continue;
        }
        ASSERT_TRUE(got.ok()) << r.addr << ": " << got.error().message;
        EXPECT_EQ(got.value().host, r.host) << r.addr;
        EXPECT_EQ(got.value().port, r.port) << r.addr;
    }
}

// Encryption and time-out parameters: accepted spellings, durations, and refusals.
TEST(ParseDsn, TlsAndTimeouts) {
    using std::chrono::milliseconds;
    // Rows are filled by position, so a later field needs all those before it: a row for the write
    // timeout alone must spell out tls, ca and two zero durations. Fields left out keep the values
    // a DSN without these parameters has.
    struct Row {
        std::string params;
        std::string error;  // empty: accepted
        Dsn::Tls tls = Dsn::Tls::Off;
        std::string ca{};
        // Zero is what the parser gives for a time-out that was not set.
        milliseconds connect{0}, read{0}, write{0};
    };
    // Durations may join several units or use a fraction: "1m30s" is 60000 + 30000 = 90000 ms and
    // "1.5s" is 1500 ms. The long one, 50077777 s, is 50077777000 ms and does not fit in 32 bits.
    // A number without a unit, such as "10", is refused, and so is an unknown unit. The tls-ca
    // value is percent-decoded, so "%2F" becomes a slash and "%20" a blank.
    const std::vector<Row> rows = {
        {"tls=true", "", Dsn::Tls::Verify},
        {"tls=skip-verify", "", Dsn::Tls::SkipVerify},
        {"tls=preferred", "", Dsn::Tls::Preferred},
        {"tls=false", "", Dsn::Tls::Off},
        {"tls=true&tls-ca=%2Fetc%2Fssl%2Fca%20file.pem", "", Dsn::Tls::Verify,
         "/etc/ssl/ca file.pem"},
        {"tls=maybe",
         "invalid value \"maybe\" for DSN parameter tls (want true, skip-verify, preferred or "
         "false)"},
        {"timeout=30s&readTimeout=500ms&writeTimeout=1m30s", "", Dsn::Tls::Off, "",
         milliseconds(30000), milliseconds(500), milliseconds(90000)},
        {"timeout=1.5s", "", Dsn::Tls::Off, "", milliseconds(1500)},
        // Long durations stay exact to the millisecond.
        {"writeTimeout=50077777s", "", Dsn::Tls::Off, "", milliseconds(0), milliseconds(0),
         milliseconds(50077777000)},
        {"timeout=10", "invalid duration \"10\" for DSN parameter timeout"},
        {"readTimeout=5x", "invalid duration \"5x\" for DSN parameter readTimeout"},
    };
    for (const Row& r : rows) {
        // The part before "?" is the same valid text for each row, so a refusal can come only from
        // the parameters.
        auto got = parseDsn("u:p@tcp(db:1)/x?" + r.params);
        if (!r.error.empty()) {
            // Stops the test if the DSN was accepted, as there would be no error message to
            // compare.
            ASSERT_FALSE(got.ok()) << r.params;
            EXPECT_EQ(got.error().message, r.error) << r.params;
            continue;
        }
        ASSERT_TRUE(got.ok()) << r.params << ": " << got.error().message;
        EXPECT_EQ(got->tls, r.tls) << r.params;
        EXPECT_EQ(got->tlsCa, r.ca) << r.params;
        EXPECT_EQ(got->connectTimeout, r.connect) << r.params;
        EXPECT_EQ(got->readTimeout, r.read) << r.params;
        EXPECT_EQ(got->writeTimeout, r.write) << r.params;
        // The display form parses back to the same settings.
        auto again = parseDsn(formatDsnForDisplay(*got));
        // This holds only if the display form escapes the tls-ca path: a bare slash in
        // "/etc/ssl/ca file.pem" would be taken as the one before the database name.
        ASSERT_TRUE(again.ok()) << formatDsnForDisplay(*got);
        EXPECT_EQ(again->tls, got->tls);
        EXPECT_EQ(again->tlsCa, got->tlsCa);
        // Durations are compared as values, so the display form may write 500 ms in any spelling
        // that parses back to the same length.
        EXPECT_EQ(again->readTimeout, got->readTimeout);
    }
}

}  // namespace
}  // namespace mig
