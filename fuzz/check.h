#pragma once
// A broken invariant in a fuzz target: say which and with what, then abort, so that libFuzzer
// keeps the input as a crash file and the run fails.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mig::fuzz {

// The bytes of `s` with anything unprintable escaped, for the failure message.
inline std::string shown(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        }
    }
    return out + "\"";
}

[[noreturn]] inline void broken(const char* file, int line, const char* what,
                                const std::string& detail) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, what, detail.c_str());
    std::abort();
}

}  // namespace mig::fuzz

#define MIG_FUZZ_CHECK(cond, detail)                                           \
    do {                                                                       \
        if (!(cond)) ::mig::fuzz::broken(__FILE__, __LINE__, #cond, (detail)); \
    } while (0)
