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

std::string times(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The texts are as MariaDB 10.11 writes them. Its duplicate-entry message is utf8mb3 and
// cut to 64 characters: an emoji there reads "?". It quotes a binary column's bytes as
// "\xHH" (and may cut one short), a character that the results' character set lacks as
// "\HHHH", and a value that a column could not store from that character on, byte by byte.
TEST(Redact, SecretsInTheFormsTheServerWritesThem) {
    const std::string emoji = "\U0001F600";  // beyond the basic multilingual plane
    const std::string cjk = "\u5BC6";        // U+5BC6, which latin1 lacks
    const struct {
        const char* what;
        std::string text;
        std::string secret;
        std::string shown;
    } cases[] = {
        {"an emoji as ?", "Duplicate entry 'ab?cd-tok-secret-1234' for key 'k'",
         "ab" + emoji + "cd-tok-secret-1234", "Duplicate entry '***' for key 'k'"},
        {"emoji as ?, cut short with ...",
         "Duplicate entry '1-ab" + times("?", 57) + "...' for key 'k'",
         "ab" + times(emoji, 90) + "x", "Duplicate entry '1-***...' for key 'k'"},
        {"emoji as ?, cut short by a prefix key",
         R"(Duplicate entry 'cfg-??-abcdefghijklm' for key 'kp')",
         "cfg-" + emoji + emoji + "-abcdefghijklmnopqrstuvwxyz",
         "Duplicate entry '***' for key 'kp'"},
        {"a secret of one emoji, quoted", "Duplicate entry '5-?' for key 'u'", emoji,
         "Duplicate entry '5-***' for key 'u'"},
        {"a secret of one emoji: a ? inside a word stays", "Duplicate entry 'x?y' for key 'u'",
         emoji, "Duplicate entry 'x?y' for key 'u'"},
        {"? stands for no ASCII character", "Duplicate entry 'ab?cd' for key 'u'", "abXcd",
         "Duplicate entry 'ab?cd' for key 'u'"},
        {"a leading part shown in under 4 bytes stays", "Duplicate entry '1-???...' for key 'u'",
         times(emoji, 5) + "x", "Duplicate entry '1-???...' for key 'u'"},
        {"a leading part shown in 4 bytes goes", "Duplicate entry '1-????...' for key 'u'",
         times(emoji, 5) + "x", "Duplicate entry '1-***...' for key 'u'"},
        {"a binary column's bytes",
         R"(Duplicate entry 'bin-\xF0\x9F\x98\x80-\xC3\xA9-tok' for key 'kb')",
         "bin-" + emoji + "-\u00E9-tok", "Duplicate entry '***' for key 'kb'"},
        {"a binary column's bytes, cut inside an escape",
         R"(Duplicate entry 'ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x9...' for key 'kb')",
         "ab" + times(emoji, 50) + "x", "Duplicate entry '***...' for key 'kb'"},
        {"characters that the results lack", R"(Duplicate entry '\0100\0436-?' for key 'k')",
         "\u0100\u0436-" + emoji, "Duplicate entry '***' for key 'k'"},
        {"characters that the results lack, cut short",
         R"(Duplicate entry 'ab\5BC6\5BC6\5BC6...' for key 'k')", "ab" + times(cjk, 90) + "x",
         "Duplicate entry '***...' for key 'k'"},
        {"a value the column could not store, from its first such character",
         R"(Incorrect string value: '\xF0\x9F\x98\x80-a...' for column `d`.`t`.`v` at row 1)",
         "pw-secret-" + emoji + "-abcdefghij-q7Zx",
         "Incorrect string value: '***...' for column `d`.`t`.`v` at row 1"},
        {"a value the column could not store, to its end",
         R"(Incorrect string value: '\xF0\x9F\x98\x80' for column `d`.`t`.`v` at row 1)",
         "pw-" + emoji, "Incorrect string value: '***' for column `d`.`t`.`v` at row 1"},
        {"a value the column could not store: under 4 bytes of it stay",
         R"(Incorrect string value: '\xE5\xAF\x86' for column `d`.`t`.`v` at row 1)",
         "pw-\u00E9" + cjk,
         R"(Incorrect string value: '\xE5\xAF\x86' for column `d`.`t`.`v` at row 1)"},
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
