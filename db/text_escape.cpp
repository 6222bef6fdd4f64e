#include "db/text_escape.h"

#include <fmt/format.h>

#include <cctype>

namespace mig {

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

namespace {

constexpr size_t npos = std::string_view::npos;

// Whether a non-ASCII code point is shown as it is. Without full Unicode tables this keeps
// letters, marks, symbols and punctuation (Chinese text, for one) and escapes the characters
// that would hide in a terminal: C1 controls, spaces other than ' ', format characters, line
// and paragraph separators, private use and noncharacters.
bool printableNonAscii(char32_t cp) {
    if (cp < 0xA0 || cp == 0xAD) return false;
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
    if (cp >= 0x2028 && cp <= 0x202F) return false;
    if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xF0000) return false;  // supplementary private use planes
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends `s` with every unprintable character escaped, and with a backslash before '"' and
// '\\' too when `quotes` (the double-quoted form; elsewhere they stand as they are).
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (!quotes && (cp == '"' || cp == '\\')) {
            out += static_cast<char>(cp);
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F)
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                else if (cp < 0x80 || printableNonAscii(cp))
                    out.append(s.substr(i, len));
                else if (cp < 0x10000)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                else
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
        i += len;
    }
}

}  // namespace

// Double-quoted with backslash escapes, so that blanks, quotes and stray bytes in a name are
// visible in a message; printable UTF-8 stays as it is.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    appendEscaped(out, s, true);
    out += '"';
    return out;
}

std::string escapedUnprintable(std::string_view s) {
    std::string out;
    appendEscaped(out, s, false);
    return out;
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
