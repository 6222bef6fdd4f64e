#include "db/text_escape.h"

#include <fmt/format.h>

#include <cctype>

namespace mig {

namespace {

constexpr size_t npos = std::string_view::npos;

// Decodes one UTF-8 sequence at s[i] into `cp`; 0 when the bytes there are not valid UTF-8.
size_t utf8Length(std::string_view s, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t n = 0;
    char32_t least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    return c != 0xAD && c != 0x2028 && c != 0x2029 && c != 0xFEFF;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Double-quoted with backslash escapes, so that blanks, quotes and stray bytes in a name are
// visible in a message; printable UTF-8 stays as it is.
std::string quoted(std::string_view s) {
    static constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
    static constexpr std::string_view kLetters = "abfnrtv";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const size_t n = utf8Length(s, i, c);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (printable(c)) {
            out += s.substr(i, n);
        } else if (size_t k = c < 0x80 ? kControls.find(static_cast<char>(c)) : npos; k != npos) {
            out += '\\';
            out += kLetters[k];
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));  // no such rune >0xFFFF
        }
        i += n;
    }
    return out + "\"";
}

// Decodes "%XX"; in a query value "+" stands for a blank as well, in a path segment it is
// itself.
Decoded percentDecode(std::string_view in, bool plusIsBlank) {
    Decoded d;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            const int hi = i + 1 < in.size() ? hexDigit(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hexDigit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) return Decoded{{}, i};
            d.text += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            d.text += plusIsBlank && in[i] == '+' ? ' ' : in[i];
        }
    }
    return d;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x80 && std::isalnum(u)) || std::string_view("-._~").find(c) != npos ||
            keep.find(c) != npos) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

}  // namespace mig
