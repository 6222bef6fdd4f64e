// The stages' own statements (TRUNCATE, DELETE) name a table bare, and back-quote only a
// name the server reserves; the texts are promised byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "model/records.h"
#include "model/table_name.h"

namespace mig {
namespace {

TEST(StatementTableName, TheTwelveTablesAsTheStatementsNameThem) {
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {statementTableName<User>(), "user"},
        {statementTableName<AuthMethod>(), "user_auth_methods"},
        {statementTableName<Device>(), "user_device"},
        {statementTableName<Order>(), "`order`"},
        {statementTableName<UserSubscribe>(), "user_subscribe"},
        {statementTableName<IAPTransaction>(), "apple_iap_transactions"},
        {statementTableName<SystemLog>(), "system_logs"},
        {statementTableName<Subscribe>(), "subscribe"},
        {statementTableName<Payment>(), "payment"},
        // Reserved by MySQL 8, not by MariaDB: back-quoted for both.
        {statementTableName<System>(), "`system`"},
        {statementTableName<UserFamily>(), "user_family"},
        {statementTableName<UserFamilyMember>(), "user_family_member"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatementTableName, ReservedWordsInAnyCaseAndOnlyWholeWords) {
    struct Case {
        const char* table;
        const char* want;
    };
    const Case cases[] = {
        {"Order", "`Order`"},
        {"GROUP", "`GROUP`"},
        {"offset", "`offset`"},    // MariaDB only
        {"lateral", "`lateral`"},  // MySQL only
        {"orders", "orders"},
        {"system_logs", "system_logs"},
        // The first and the last word of the list.
        {"accessible", "`accessible`"},
        {"zerofill", "`zerofill`"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(statementTableName(c.table), c.want) << c.table;
}

}  // namespace
}  // namespace mig
