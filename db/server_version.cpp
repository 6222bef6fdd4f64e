/*
 * Decides from the version text alone whether a server is MariaDB 10.5 or later, comparing its
 * dotted parts with 10 and 5 as numbers, from left to right.
 */
#include "db/server_version.h"

#include <string_view>
#include <vector>

namespace mig {

bool isMariaDb105OrLater(const std::string& version) {
    if (version.find("MariaDB") == std::string::npos) return false;
    if (version == "10.5") return true;
    auto split = [](std::string_view s) {
        std::vector<std::string_view> parts;
        size_t start = 0;
        while (true) {
            size_t dot = s.find('.', start);
            parts.push_back(s.substr(start, dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        return parts;
    };
    // Reads the leading digits only, so "5-MariaDB" gives 5, and a part without any gives 0.
    auto lead = [](std::string_view p) {
        uint64_t n = 0;
        for (char c : p) {
            if (c < '0' || c > '9') break;
            n = n * 10 + static_cast<uint64_t>(c - '0');
            if (n > 1'000'000'000) break;
        }
        return n;
    };
    auto have = split(version);
    static const std::vector<std::string_view> want = {"10", "5"};
    for (size_t i = 0; i < have.size(); ++i) {
        // "10.5.8-MariaDB" matches 10 and 5 and has a third part left, which makes it later.
        if (i >= want.size()) return true;
        auto a = lead(have[i]), b = lead(want[i]);
        if (a != b) return a > b;
    }
    return false;
}

}  // namespace mig
