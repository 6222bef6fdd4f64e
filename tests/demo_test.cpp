// The core of scripts/demo: the sample generators of scripts/lib, then a dry run and a run
// with -clean of the real binary, checked against what the source says should arrive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

namespace mig::test {
namespace {

constexpr int sampleUsers = 300;

std::string readSample(const char* name) {
    std::filesystem::path path =
        std::filesystem::path(MIG_SCHEMA_DIR).parent_path() / "scripts" / "lib" / name;
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void fillSource(TempDatabase& db) {
    db.exec(fmt::format("SET @sample_users = {}", sampleUsers));
    db.execScript(readSample("sample_data.sql"));
}

long count(TempDatabase& db, const std::string& sql) {
    std::optional<std::string> v = db.scalar(sql);
    return v ? std::stol(*v) : -1;
}

// The paying users as the tool defines them, as a derived table.
const std::string paid =
    "(SELECT DISTINCT t.uid FROM (SELECT user_id AS uid FROM `order` WHERE status = 3 AND "
    "user_id > 0 UNION SELECT user_id FROM apple_iap_transactions WHERE user_id > 0) t "
    "JOIN `user` u ON u.id = t.uid)";

const std::vector<std::string> allTables = {
    "user",        "user_auth_methods", "user_device",
    "order",       "user_subscribe",    "apple_iap_transactions",
    "system_logs", "subscribe",         "payment",
    "system",      "user_family",       "user_family_member"};

TEST(SampleData, HoldsEveryCaseThatTheMigrationTellsApart) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(fillSource(src));
    const std::string p = paid;
    struct Case {
        const char* what;
        std::string sql;
    };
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
    long paidUsers = count(src, "SELECT COUNT(*) FROM " + p + " x");
    EXPECT_GT(paidUsers, sampleUsers * 2 / 5);
    EXPECT_LT(paidUsers, sampleUsers * 3 / 5);
}

TEST(Demo, ADryRunLeavesTheTargetAndACleanRunMigratesThePaidUsers) {
    TempDatabase src;
    TempDatabase dst;
    ASSERT_NO_FATAL_FAILURE(fillSource(src));
    ASSERT_NO_FATAL_FAILURE(dst.execScript(readSample("sample_target.sql")));
    auto dumpAll = [&] {
        std::string all;
        for (const std::string& t : allTables) all += dst.dumpTable(t);
        return all;
    };
    const std::string before = dumpAll();

    RunResult dry = runBinary({"-src", src.dsn(), "-dst", dst.dsn(), "-dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("[DRY-RUN]"), std::string::npos) << dry.out;
    EXPECT_EQ(dumpAll(), before) << "the dry run changed the target";

    RunResult run = runBinary({"-src", src.dsn(), "-dst", dst.dsn(), "-clean"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    const std::string p = paid;
    const long paidUsers = count(src, "SELECT COUNT(*) FROM " + p + " x");
    const long liveUsers =
        count(src, "SELECT COUNT(*) FROM `user` WHERE deleted_at IS NULL AND id IN " + p);
    const long splits = count(src,
                              "SELECT COUNT(*) - COUNT(DISTINCT user_id) FROM user_device "
                              "WHERE user_id IN " +
                                  p);
    ASSERT_GT(splits, 0);
    EXPECT_NE(run.out.find(fmt::format("{} 个付费用户", paidUsers)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(fmt::format("用户:     {} (原始) + {} (拆分) = {}", liveUsers, splits,
                                       liveUsers + splits)),
              std::string::npos)
        << run.out;

    struct Expected {
        const char* table;
        std::string sourceCount;  // on the source: how many rows the target must hold
    };
    const Expected expected[] = {
        {"user", fmt::format("SELECT {} + {}", liveUsers, splits)},
        {"user_auth_methods",
         "SELECT COUNT(*) FROM user_auth_methods WHERE deleted_at IS NULL AND user_id IN " + p},
        {"user_device", "SELECT COUNT(*) FROM user_device WHERE user_id IN " + p},
        {"order", "SELECT COUNT(*) FROM `order` WHERE user_id IN " + p},
        {"user_subscribe", "SELECT COUNT(*) FROM user_subscribe WHERE user_id IN " + p},
        {"apple_iap_transactions",
         "SELECT COUNT(*) FROM apple_iap_transactions WHERE user_id IN " + p},
        {"system_logs", "SELECT COUNT(*) FROM system_logs WHERE object_id IN " + p},
        {"subscribe", "SELECT COUNT(*) FROM subscribe"},
        {"payment", "SELECT COUNT(*) FROM payment"},
        {"system", "SELECT COUNT(*) FROM `system`"},
        {"user_family", fmt::format("SELECT {}", paidUsers)},
        {"user_family_member", fmt::format("SELECT {} + {}", paidUsers, splits)},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(count(dst, fmt::format("SELECT COUNT(*) FROM `{}`", e.table)),
                  count(src, e.sourceCount))
            << "rows in target table " << e.table;
    }

    const std::string s = src.name();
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
              count(src, "SELECT COUNT(DISTINCT user_id) FROM user_device WHERE user_id IN " + p));
    EXPECT_EQ(count(dst, fmt::format("SELECT COUNT(*) FROM user_device d JOIN `{}`.user_device o "
                                     "ON o.id = d.id JOIN user_family_member m ON m.user_id = "
                                     "d.user_id AND m.role = 2 JOIN user_family f ON f.id = "
                                     "m.family_id AND f.owner_user_id = o.user_id",
                                     s)),
              splits);
    EXPECT_EQ(count(dst, "SELECT COUNT(*) FROM user_auth_methods WHERE deleted_at IS NOT NULL"), 0);
}

}  // namespace
}  // namespace mig::test
