#pragma once
// Quoting for messages and the percent-encoding of DSN parts.

#include <string>
#include <string_view>

namespace mig {

// Between double quotes, with a backslash before '"' and '\\', and escapes for control
// characters, invalid UTF-8 and other unprintable characters.
std::string quoted(std::string_view s);

// `s` with the escapes of `quoted` for its unprintable characters only: a text from the data
// shown on the operator's terminal can then neither move the cursor nor start a line of its
// own. Quotes and backslashes stand as they are.
std::string escapedUnprintable(std::string_view s);

// Decodes one UTF-8 sequence at s[i] into `cp`; returns its length, or 0 when the bytes there
// are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

struct Decoded {
    std::string text;
    size_t badAt = std::string_view::npos;  // index of the "%" of the first bad escape
};

// Decodes "%XX"; in a query value "+" stands for a blank as well, in a path segment it is
// itself.
Decoded percentDecode(std::string_view in, bool plusIsBlank);

// "%XX" for every byte but ASCII letters, digits, "-._~" and those in `keep`.
std::string percentEncode(std::string_view s, std::string_view keep);

}  // namespace mig
