// The DSN parser. A DSN that parses prints back (password shown as "***") to a text that parses
// to the same parts; and the password never shows in an error: changing its letters and
// digits changes nothing in the outcome but the password itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/dsn.h"
#include "fuzz/check.h"

namespace {

using mig::fuzz::shown;

// Every part but the password (and, when `withAddr` is false, the address).
bool samePartsButPassword(const mig::Dsn& a, const mig::Dsn& b, bool withAddr = true) {
    return a.user == b.user && a.hasPassword == b.hasPassword && a.net == b.net &&
           (!withAddr || a.addr == b.addr) && a.dbName == b.dbName && a.charsets == b.charsets &&
           a.parseTime == b.parseTime && a.locName == b.locName && a.loc == b.loc &&
           a.tls == b.tls && a.tlsCa == b.tlsCa && a.connectTimeout == b.connectTimeout &&
           a.readTimeout == b.readTimeout && a.writeTimeout == b.writeTimeout;
}

// Where the grammar puts the password: after the first ":" of the user part, which ends at
// the last "@" before the last "/". Empty when the text has none.
struct Span {
    size_t begin = 0, end = 0;
};
Span passwordSpan(std::string_view text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return {};
    const size_t at = text.substr(0, slash).rfind('@');
    if (at == std::string_view::npos) return {};
    const size_t colon = text.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {};
    return {colon + 1, at};
}

char rotated(char c) {
    if (c >= 'a' && c <= 'z') return c == 'z' ? 'a' : static_cast<char>(c + 1);
    if (c >= 'A' && c <= 'Z') return c == 'Z' ? 'A' : static_cast<char>(c + 1);
    if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
    return c;
}

void checkRoundTrip(const std::string& text, const mig::Dsn& d) {
    const std::string display = mig::formatDsnForDisplay(d);
    if (d.hasPassword)
        MIG_FUZZ_CHECK(display.starts_with(d.user + ":***@"),
                       "display " + shown(display) + " of " + shown(text));
    auto back = mig::parseDsn(display);
    MIG_FUZZ_CHECK(back.ok(), "display " + shown(display) + " of " + shown(text) +
                                  " does not parse: " + back.error().message);
    // A tcp address that is no host and port (a stray "[", say) is bracketed again each time
    // a port is added, as the grammar says; the tool refuses it before connecting.
    const bool usableAddr = d.net != "tcp" || mig::splitTcpAddr(d.addr).ok();
    MIG_FUZZ_CHECK(
        samePartsButPassword(d, *back, usableAddr),
        "display " + shown(display) + " of " + shown(text) +
            " parses to other parts; printed again: " + shown(mig::formatDsnForDisplay(*back)));
    MIG_FUZZ_CHECK(back->password == (d.hasPassword ? "***" : ""), shown(display));
}

void checkPasswordHidden(const std::string& text, const mig::Result<mig::Dsn>& first) {
    const Span span = passwordSpan(text);
    std::string other = text;
    for (size_t i = span.begin; i < span.end; ++i) other[i] = rotated(other[i]);
    if (other == text) return;
    auto second = mig::parseDsn(other);
    MIG_FUZZ_CHECK(first.ok() == second.ok(), shown(text) + " against " + shown(other));
    if (!first.ok()) {
        MIG_FUZZ_CHECK(first.error().message == second.error().message,
                       "an error shows the password: " + shown(first.error().message) +
                           " against " + shown(second.error().message));
        return;
    }
    MIG_FUZZ_CHECK(samePartsButPassword(first.value(), *second),
                   shown(text) + " against " + shown(other));
    MIG_FUZZ_CHECK(second->password == other.substr(span.begin, span.end - span.begin),
                   shown(text));
    MIG_FUZZ_CHECK(mig::formatDsnForDisplay(first.value()) == mig::formatDsnForDisplay(*second),
                   "the display shows the password: " + shown(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    const auto parsed = mig::parseDsn(text);
    if (parsed.ok()) checkRoundTrip(text, parsed.value());
    checkPasswordHidden(text, parsed);
    return 0;
}
