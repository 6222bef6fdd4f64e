#include "db/redact.h"

#include <cctype>
#include <vector>

#include "db/text_escape.h"

namespace mig {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t shortSecret = 4;

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool isPrintableAscii(char c) { return c >= 0x20 && c <= 0x7E; }

// [at, at + len) shows a whole secret of `secretSize` bytes: it counts when both are long
// enough, or when it stands apart from the words around it.
bool countsAt(std::string_view text, size_t at, size_t len, size_t secretSize) {
    if (len >= shortSecret && secretSize >= shortSecret) return true;
    const bool before = at > 0 && isWordChar(text[at - 1]);
    const bool after = at + len < text.size() && isWordChar(text[at + len]);
    return !before && !after;
}

// The character of `secret` at byte `s`; a byte alone where the secret is not UTF-8.
std::string_view charAt(std::string_view secret, size_t s) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(secret, s, cp);
    return secret.substr(s, len == 0 ? 1 : len);
}

char upperHex(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

bool sameHexDigit(char c, unsigned v) {
    return std::toupper(static_cast<unsigned char>(c)) == upperHex(v);
}

// Whether text[at, at + len) is the first `len` characters of `ch` written byte by byte as
// "\xHH", as the server quotes bytes.
bool byteEscapesMatch(std::string_view text, size_t at, std::string_view ch, size_t len) {
    if (len > 4 * ch.size() || at + len > text.size()) return false;
    for (size_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(ch[i / 4]);
        const char c = text[at + i];
        const bool same = i % 4 == 0   ? c == '\\'
                          : i % 4 == 1 ? c == 'x'
                          : i % 4 == 2 ? sameHexDigit(c, b >> 4)
                                       : sameHexDigit(c, b);
        if (!same) return false;
    }
    return true;
}

// Whether text[at] begins "\HHHH", the code point `cp` as the server writes a character that
// the character set of its results lacks.
bool codePointMatch(std::string_view text, size_t at, char32_t cp) {
    if (cp > 0xFFFF || at + 5 > text.size() || text[at] != '\\') return false;
    for (size_t i = 0; i < 4; ++i)
        if (!sameHexDigit(text[at + 1 + i], static_cast<unsigned>(cp >> (12 - 4 * i))))
            return false;
    return true;
}

// How many bytes of `text` from `at` show the secret's character `ch` in a form the server
// writes; 0 when none does. Printable ASCII always stands as it is. Any other character may
// read "?" where the message's character set cannot show it (a message in utf8mb3 cannot
// show a character beyond the basic multilingual plane, such as an emoji; a narrower
// character set of results more), "\xHH" byte by byte where the server quotes bytes (a
// binary column, a value that a column could not store), or "\HHHH" where the message was
// converted to a character set of results that lacks it.
size_t shownLength(std::string_view text, size_t at, std::string_view ch) {
    if (text.compare(at, ch.size(), ch) == 0) return ch.size();
    if (isPrintableAscii(ch[0])) return 0;
    const bool ascii = static_cast<unsigned char>(ch[0]) < 0x80;
    if (!ascii && at < text.size() && text[at] == '?') return 1;
    if (byteEscapesMatch(text, at, ch, 4 * ch.size())) return 4 * ch.size();
    char32_t cp = 0;
    if (!ascii && decodeUtf8(ch, 0, cp) != 0 && codePointMatch(text, at, cp)) return 5;
    return 0;
}

// Where the server cut a quoted value short, at `at` or within the "\xHH" escapes of `ch`
// begun there (its cut counts an escape as four characters): the position of the "..." or
// of the closing quote; npos when there is none.
size_t cutAt(std::string_view text, size_t at, std::string_view ch) {
    if (at < text.size() && (text[at] == '\'' || text.compare(at, 3, "...") == 0)) return at;
    if (ch.empty() || isPrintableAscii(ch[0])) return npos;
    for (size_t len = 1; len < 4 * ch.size(); ++len)
        if (byteEscapesMatch(text, at, ch, len) && text.compare(at + len, 3, "...") == 0)
            return at + len;
    return npos;
}

// The length of the text from `at` that shows `secret` from its byte `first` on: to its end,
// or, from 4 bytes on (as written and as shown), to where the server cut it short. 0 when it
// does not show there.
size_t shownPart(std::string_view text, size_t at, std::string_view secret, size_t first) {
    size_t t = at;
    size_t s = first;
    while (s < secret.size()) {
        const size_t n = shownLength(text, t, charAt(secret, s));
        if (n == 0) break;
        t += n;
        s += charAt(secret, s).size();
    }
    if (first == 0 && s == secret.size())
        return countsAt(text, at, t - at, secret.size()) ? t - at : 0;
    if (s - first < shortSecret || t - at < shortSecret) return 0;
    const size_t cut = cutAt(text, t, s < secret.size() ? charAt(secret, s) : std::string_view());
    return cut == npos ? 0 : cut - at;
}

}  // namespace

void redactSecret(std::string& text, std::string_view secret, size_t from) {
    if (secret.empty() || from >= text.size()) return;
    const std::string_view view(text);
    std::vector<bool> hide(text.size(), false);
    bool any = false;
    auto mark = [&](size_t at, size_t len) {
        for (size_t i = at; i < at + len; ++i) hide[i] = true;
        any = any || len > 0;
    };
    for (size_t at = from; at < view.size(); ++at) {
        mark(at, shownPart(view, at, secret, 0));
        // "Incorrect string value" quotes a value from the first character that the column
        // could not store on, byte by byte.
        if (at == 0 || view[at - 1] != '\'' || view.compare(at, 2, "\\x") != 0) continue;
        for (size_t s = charAt(secret, 0).size(); s < secret.size(); s += charAt(secret, s).size())
            if (!isPrintableAscii(secret[s])) mark(at, shownPart(view, at, secret, s));
    }
    if (!any) return;
    std::string out(text.substr(0, from));
    for (size_t i = from; i < text.size(); ++i) {
        if (!hide[i]) {
            out += text[i];
        } else if (i == from || !hide[i - 1]) {
            out += "***";
        }
    }
    text = std::move(out);
}

void redactSecret(Error& error, std::string_view secret) {
    size_t from = 0;
    if (error.code != 0 && error.message.starts_with("Error ")) {
        const size_t colon = error.message.find(": ");
        if (colon != std::string::npos) from = colon + 2;
    }
    redactSecret(error.message, secret, from);
}

void redactSecrets(Status& st, const Values& params) {
    if (st.ok()) return;
    for (const Value& v : params) {
        const std::string* secret = v.isSecret() ? v.get<std::string>() : nullptr;
        if (secret) redactSecret(st.error(), *secret);
    }
}

}  // namespace mig
