// The core of scripts/demo: the generator of scripts/lib, then a dry run and a run with
// -clean of the real binary, checked against what the generator says it made; and the demo's
// refusal of a port it cannot use.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/generator.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// Builds a sample source database with the generator and runs the real binary on it, checking the
// result against the figures the generator returns. One test looks only at the source and proves
// that the situations the migration has to tell apart occur in it. The next seeds a target, does a
// dry run that must change nothing, then a real run with the same options; the order matters,
// since the real run rewrites the target. The last starts the demo script with unusable ports and
// expects it to give up at once.
constexpr int sampleUsers = 300;

// MIG_SCHEMA_DIR must not end in a slash: parent_path would then strip only the slash and the path
// would lead into the schema directory. A file that cannot be opened marks the test as failed, yet
// the function returns an empty text and the caller goes on, because the ASSERT macros cannot be
// used in a function that returns a value.
std::string readSample(const char* name) {
    std::filesystem::path path =
        std::filesystem::path(MIG_SCHEMA_DIR).parent_path() / "scripts" / "lib" / name;
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without a value the result is -1, which no COUNT can give, so a check for "more than 0" and a
// comparison with an expected 0 both fail instead of passing as an empty table.
long count(TempDatabase& db, const std::string& sql) {
    std::optional<std::string> v = db.scalar(sql);
    return v ? std::stol(*v) : -1;
}

// The paying users as the generator made them.
const std::string paid = generatedPayingUsers;

// The dry run is judged by these tables alone: a change to a table that is not listed would go
// unnoticed.
const std::vector<std::string> allTables = {
    "user",        "user_auth_methods", "user_device",
    "order",       "user_subscribe",    "apple_iap_transactions",
    "system_logs", "subscribe",         "payment",
    "system",      "user_family",       "user_family_member"};

TEST(SampleData, HoldsEveryCaseThatTheMigrationTellsApart) {
    TempDatabase src;
    std::map<std::string, long> made;
    // A fatal failure inside generateSource ends only that function; the macro ends the test too,
    // so the queries do not run on a half-filled source.
    ASSERT_NO_FATAL_FAILURE(made = generateSource(src, sampleUsers));
    // Spliced in both after FROM, with the alias x, and after IN, so it has to be a parenthesised
    // subquery with the single column uid.
    const std::string p = paid;
    struct Case {
        const char* what;
        std::string sql;
    };
    // Each query must give a number above 0 when its case is present. COUNT(DISTINCT status) = 5
    // gives 1 or 0, and the catalogue product drops to 0 as soon as one of its tables has no
    // fitting row. BINARY compares bytes, so 'device' does not count as 'Device', and a.id < b.id
    // counts a pair of devices once and never a device with itself.
    const Case cases[] = {
        {"paid users", "SELECT COUNT(*) FROM " + p + " x"},
        {"unpaid users with orders",
         "SELECT COUNT(DISTINCT user_id) FROM `order` WHERE user_id NOT IN " + p},
        {"users paid by in-app purchase only",
         "SELECT COUNT(DISTINCT i.user_id) FROM apple_iap_transactions i WHERE i.user_id > 0 "
         "AND NOT EXISTS (SELECT 1 FROM `order` o WHERE o.user_id = i.user_id AND o.status = 3)"},
        {"soft-deleted paid users",
         "SELECT COUNT(*) FROM `user` WHERE deleted_at IS NOT NULL AND id IN " + p},
        {"completed orders of no existing user",
         "SELECT COUNT(*) FROM `order` o WHERE status = 3 AND NOT EXISTS "
         "(SELECT 1 FROM `user` u WHERE u.id = o.user_id)"},
        {"paid users without a device",
         "SELECT COUNT(*) FROM " + p + " x WHERE uid NOT IN (SELECT user_id FROM user_device)"},
        {"paid users with one device",
         "SELECT COUNT(*) FROM (SELECT user_id FROM user_device WHERE user_id IN " + p +
             " GROUP BY user_id HAVING COUNT(*) = 1) x"},
        {"paid users with three to five devices",
         "SELECT COUNT(*) FROM (SELECT user_id FROM user_device WHERE user_id IN " + p +
             " GROUP BY user_id HAVING COUNT(*) BETWEEN 3 AND 5) x"},
        {"two devices of one user sharing an identifier",
         "SELECT COUNT(*) FROM user_device a JOIN user_device b ON a.user_id = b.user_id AND "
         "a.identifier = b.identifier AND a.id < b.id"},
        {"device logins matching a device",
         "SELECT COUNT(*) FROM user_auth_methods a JOIN user_device d ON d.user_id = a.user_id "
         "AND d.identifier = a.auth_identifier WHERE a.auth_type = 'device'"},
        {"devices without a device login",
         "SELECT COUNT(*) FROM user_device d WHERE NOT EXISTS (SELECT 1 FROM user_auth_methods "
         "a WHERE a.user_id = d.user_id AND a.auth_identifier = d.identifier AND "
         "a.auth_type = 'device' AND a.deleted_at IS NULL)"},
        {"'Device' logins in another letter case",
         "SELECT COUNT(*) FROM user_auth_methods WHERE auth_type = BINARY 'Device'"},
        {"soft-deleted device logins",
         "SELECT COUNT(*) FROM user_auth_methods WHERE auth_type = 'device' AND deleted_at IS "
         "NOT NULL"},
        {"soft-deleted email logins",
         "SELECT COUNT(*) FROM user_auth_methods WHERE auth_type = 'email' AND deleted_at IS "
         "NOT NULL"},
        {"live mobile logins",
         "SELECT COUNT(*) FROM user_auth_methods WHERE auth_type = 'mobile' AND deleted_at IS "
         "NULL"},
        {"order statuses", "SELECT COUNT(DISTINCT status) = 5 FROM `order`"},
        {"revoked purchases",
         "SELECT COUNT(*) FROM apple_iap_transactions WHERE revocation_at IS NOT NULL"},
        {"subscriptions of paid users",
         "SELECT COUNT(*) FROM user_subscribe WHERE user_id IN " + p},
        {"log entries about paid users",
         "SELECT COUNT(*) FROM system_logs WHERE object_id IN " + p},
        {"log entries about nobody", "SELECT COUNT(*) FROM system_logs WHERE object_id = 0"},
        {"zero created times",
         "SELECT (SELECT COUNT(*) FROM `user` WHERE created_at = '0000-00-00') + "
         "(SELECT COUNT(*) FROM `order` WHERE created_at = '0000-00-00')"},
        {"NULL flags", "SELECT COUNT(*) FROM `user` WHERE enable_login_notify IS NULL"},
        {"texts needing utf8mb4", "SELECT COUNT(*) FROM `user` WHERE remark LIKE '%🎉%'"},
        {"catalogue rows",
         "SELECT (SELECT COUNT(*) FROM subscribe) * (SELECT COUNT(*) FROM payment) * "
         "(SELECT COUNT(*) FROM `system` WHERE `desc` IS NOT NULL)"},
    };
    for (const Case& c : cases) {
        EXPECT_GT(count(src, c.sql), 0) << "no " << c.what << " in " << sampleUsers << " users";
    }
    const long paidUsers = made["paying users"];
    // Multiplying before dividing keeps the integer arithmetic exact: 300 * 2 / 5 is 120 and 300 *
    // 3 / 5 is 180, so 121 to 179 paying users pass.
    EXPECT_GT(paidUsers, sampleUsers * 2 / 5);
    EXPECT_LT(paidUsers, sampleUsers * 3 / 5);
}

TEST(Demo, ADryRunLeavesTheTargetAndACleanRunMigratesThePaidUsers) {
    TempDatabase src;
    TempDatabase dst;
    std::map<std::string, long> made;
    ASSERT_NO_FATAL_FAILURE(made = generateSource(src, sampleUsers));
    ASSERT_NO_FATAL_FAILURE(dst.execScript(readSample("sample_target.sql")));
    // Reads the target afresh at each call, so comparing two results shows any difference in the
    // dumped rows.
    auto dumpAll = [&] {
        std::string all;
        for (const std::string& t : allTables) all += dst.dumpTable(t);
        return all;
    };
    const std::string before = dumpAll();

    // Passing -clean as well checks that -dry-run also holds back the deleting. The exit code is
    // asserted first because a binary that failed at once would leave the target unchanged too.
    RunResult dry = runBinary({"-src", src.dsn(), "-dst", dst.dsn(), "-clean", "-dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("[DRY-RUN]"), std::string::npos) << dry.out;
    EXPECT_EQ(dumpAll(), before) << "the dry run changed the target";

    RunResult run = runBinary({"-src", src.dsn(), "-dst", dst.dsn(), "-clean"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    // A label that the generator did not fill reads as 0 here, since operator[] adds missing keys.
    const long paidUsers = made["paying users"];
    const long liveUsers = made["live paying users"];
    const long splits = made["splits"];
    // With no splits the sums below would hold even if devices were never split off.
    ASSERT_GT(splits, 0);
    EXPECT_NE(run.out.find(fmt::format("{} 个付费用户", paidUsers)), std::string::npos) << run.out;
    // The report is matched to the letter, spaces included, so a change of its wording or
    // alignment must be repeated here.
    EXPECT_NE(run.out.find(fmt::format("用户:     {} (原始) + {} (拆分) = {}", liveUsers, splits,
                                       liveUsers + splits)),
              std::string::npos)
        << run.out;

    struct Expected {
        const char* table;
        long rows;  // how many rows the target must hold
    };
    // Counted in the source without a filter: these tables are expected whole, not cut down to
    // paying users.
    const long catalogue[] = {count(src, "SELECT COUNT(*) FROM subscribe"),
                              count(src, "SELECT COUNT(*) FROM payment"),
                              count(src, "SELECT COUNT(*) FROM `system`")};
    // A split adds one user and one family member but no family. With 150 paying users, 145 of
    // them live, and 80 splits, the target must hold 225 users, 150 families and 230 members.
    const Expected expected[] = {
        {"user", liveUsers + splits},
        {"user_auth_methods", made["paying user_auth_methods"]},
        {"user_device", made["paying user_device"]},
        {"order", made["paying order"]},
        {"user_subscribe", made["paying user_subscribe"]},
        {"apple_iap_transactions", made["paying apple_iap_transactions"]},
        {"system_logs", made["paying system_logs"]},
        {"subscribe", catalogue[0]},
        {"payment", catalogue[1]},
        {"system", catalogue[2]},
        {"user_family", paidUsers},
        {"user_family_member", paidUsers + splits},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(count(dst, fmt::format("SELECT COUNT(*) FROM `{}`", e.table)), e.rows)
            << "rows in target table " << e.table;
    }

    // The queries below join target and source by qualifying the source tables with this name,
    // which works only while both databases are on one server.
    const std::string s = src.name();
    // Counts cannot be negative, so the sum is 0 only if each of them is.
    EXPECT_EQ(count(dst,
                    "SELECT (SELECT COUNT(*) FROM `user` WHERE remark = 'target-only') + "
                    "(SELECT COUNT(*) FROM subscribe WHERE id = 99) + "
                    "(SELECT COUNT(*) FROM payment WHERE id = 99) + "
                    "(SELECT COUNT(*) FROM `system` WHERE id = 99) + "
                    "(SELECT COUNT(*) FROM user_family_member WHERE "
                    "join_source = 'target-only')"),
              0)
        << "rows of the target's own are left";
    // Each paid user keeps his device with the smallest id; each other device now belongs to
    // a user of its own who is a plain member of the original owner's family group.
    EXPECT_EQ(count(dst, fmt::format("SELECT COUNT(*) FROM user_device d JOIN `{0}`.user_device "
                                     "o ON o.id = d.id WHERE d.user_id = o.user_id AND d.id = "
                                     "(SELECT MIN(id) FROM `{0}`.user_device x WHERE x.user_id "
                                     "= o.user_id)",
                                     s)),
              made["paying users with a device"]);
    // Device ids survive the migration, so o is the same device under its original owner. If a
    // user has devices 1, 2 and 3, the query above counts device 1 and this one counts 2 and 3. A
    // second matching membership would count a device twice and break the equality.
    EXPECT_EQ(count(dst, fmt::format("SELECT COUNT(*) FROM user_device d JOIN `{}`.user_device o "
                                     "ON o.id = d.id JOIN user_family_member m ON m.user_id = "
                                     "d.user_id AND m.role = 2 JOIN user_family f ON f.id = "
                                     "m.family_id AND f.owner_user_id = o.user_id",
                                     s)),
              splits);
    EXPECT_EQ(count(dst, "SELECT COUNT(*) FROM user_auth_methods WHERE deleted_at IS NOT NULL"), 0);
}

// Refused before anything is installed, built or started: a whole demo takes minutes.
TEST(Demo, RefusesAPortItCannotUseBeforeItBuildsAnything) {
    const std::string demo =
        (std::filesystem::path(MIG_SCHEMA_DIR).parent_path() / "scripts" / "demo").string();
    // 0 and 65536 lie just outside the valid range of 1 to 65535. The last port is a valid number
    // and is refused only because the test server is listening on it.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"},  {"--port", "65536"},
        {"--port", "ab"}, {"--port", ""},
        {"--port"},       {"--keep", "--port", std::to_string(serverPort())},  // in use
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        RunResult r = runProgram(demo, args);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("--port"), std::string::npos) << r.err;
        // Silence on standard output is the sign that the script stopped at the port check.
        EXPECT_EQ(r.out, "") << "the demo went on";
    }
}

}  // namespace
}  // namespace mig::test
