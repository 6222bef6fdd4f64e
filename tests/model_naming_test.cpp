// Column names are computed from field names by one rule; its corners are checked here.

#include <gtest/gtest.h>

#include <string>

#include "model/naming.h"

namespace mig {
namespace {

// Most rows stay on one side of a word boundary rule: a run of capitals is one word (ABC gives
// abc), a digit stays with the word before it (AB1 gives ab1, Step2Go gives step2_go), and empty
// or already lower-case input comes back unchanged.
TEST(ColumnNameFor, Cases) {
    struct Case {
        const char* field;
        const char* column;
    };
    const Case cases[] = {
        {"OwnerUserId", "owner_user_id"},
        {"UUID", "uuid"},
        {"JWSHash", "jws_hash"},
        {"OriginalTransactionId", "original_transaction_id"},
        {"IsNew", "is_new"},
        {"AppAccountToken", "app_account_token"},
        {"Ip", "ip"},
        // The first matching initialism wins, not the longest: HTTP before HTTPS.
        {"HTTPSPort", "http_s_port"},
        {"ObjectID", "object_id"},
        {"Id", "id"},
        {"ID", "id"},
        {"UserID", "user_id"},
        {"UTF8Name", "utf8_name"},
        {"APIKey", "api_key"},
        {"CreatedAt", "created_at"},
        {"ShowOriginalPrice", "show_original_price"},
        {"FeeMode", "fee_mode"},
        {"Desc", "desc"},
        {"A", "a"},
        {"NameA", "name_a"},
        {"ABC", "abc"},
        {"AB1", "ab1"},
        {"Step2Go", "step2_go"},
        {"already_lower", "already_lower"},
        {"", ""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // names the field that failed.
    for (const Case& c : cases) EXPECT_EQ(columnNameFor(c.field), c.column) << "field " << c.field;
}

TEST(ColumnInitialisms, ListIsInItsDocumentedOrder) {
    // Since the first match wins, reordering the list changes column names: HTTP at 8 ahead of
    // HTTPS at 9 is what turns HTTPSPort into http_s_port.
    EXPECT_EQ(columnInitialisms.front(), "API");
    EXPECT_EQ(columnInitialisms[8], "HTTP");
    EXPECT_EQ(columnInitialisms[9], "HTTPS");
    EXPECT_EQ(columnInitialisms[25], "UUID");
    EXPECT_EQ(columnInitialisms.back(), "XSS");
}

}  // namespace
}  // namespace mig
