// Secrets hidden in the texts of server errors, wherever the server quotes them and however
// it cuts them short, without blotting out the words and numbers around them.

#include "db/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace mig {
namespace {

TEST(Redact, SecretsAnywhereWholeOrCutShort) {
    const struct {
        const char* what;
        const char* text;
        const char* secret;
        const char* shown;
    } cases[] = {
        {"the whole quoted value", "Duplicate entry 'tok-17f72c' for key 'u'", "tok-17f72c",
         "Duplicate entry '***' for key 'u'"},
        {"in the middle of a quoted value", "Duplicate entry '1183-tok-17f72c' for key 'u'",
         "tok-17f72c", "Duplicate entry '1183-***' for key 'u'"},
        {"before another column's value", "Duplicate entry 'tok-17f72c-1183' for key 'u'",
         "tok-17f72c", "Duplicate entry '***-1183' for key 'u'"},
        {"every occurrence", "'ab12cd' and 'x-ab12cd-y'", "ab12cd", "'***' and 'x-***-y'"},
        {"not quoted at all", "Data for ab12cd refused", "ab12cd", "Data for *** refused"},
        {"cut short with ...", "Duplicate entry '1183-tok-17f72c...' for key 'u'",
         "tok-17f72c9e4b1d0a", "Duplicate entry '1183-***...' for key 'u'"},
        {"cut short at the closing quote", "Duplicate entry '1183-tok-17f7' for key 'u'",
         "tok-17f72c9e4b1d0a", "Duplicate entry '1183-***' for key 'u'"},
        {"a short secret standing apart", "Duplicate entry '5-ab' for key 'u'", "ab",
         "Duplicate entry '5-***' for key 'u'"},
        {"a short secret inside a word stays", "Duplicate entry 'cabin' for key 'u'", "ab",
         "Duplicate entry 'cabin' for key 'u'"},
        {"a short secret inside a number stays", "Duplicate entry '1062' for key 'u'", "06",
         "Duplicate entry '1062' for key 'u'"},
        {"a short leading part after a letter stays", "Duplicate entry 'xto...' for key 'u'",
         "tok-17f72c", "Duplicate entry 'xto...' for key 'u'"},
        {"a leading part under 4 bytes stays", "Duplicate entry '9' for key 'u'", "9b14ca",
         "Duplicate entry '9' for key 'u'"},
        {"a leading part of 4 bytes goes", "Duplicate entry '7-9b14' for key 'u'", "9b14ca",
         "Duplicate entry '7-***' for key 'u'"},
        {"a text without it", "Deadlock found", "tok-17f72c", "Deadlock found"},
        {"an empty secret", "Duplicate entry '' for key 'u'", "", "Duplicate entry '' for key 'u'"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        redactSecret(text, c.secret);
        EXPECT_EQ(text, c.shown) << c.what;
    }
}

TEST(Redact, TheErrorNumberAndStateStay) {
    Error e;
    e.code = 1062;
    e.sqlState = "23000";
    e.message = "Error 1062 (23000): Duplicate entry '1062' for key 'u'";
    redactSecret(e, "1062");
    EXPECT_EQ(e.message, "Error 1062 (23000): Duplicate entry '***' for key 'u'");

    Status st = e;
    redactSecrets(st, {Value("23000"), Value(std::string("u")).secret()});
    EXPECT_EQ(st.error().message, "Error 1062 (23000): Duplicate entry '***' for key '***'");
}

}  // namespace
}  // namespace mig
