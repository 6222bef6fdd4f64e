/*
 * Tells from the version text alone what a server can do: the product name selects the threshold,
 * and versionAtLeast compares the dotted parts with it from the left.
 */
#include "db/server_version.h"

namespace mig {

bool isMariaDb(std::string_view version) {
    return version.find("MariaDB") != std::string_view::npos;
}

namespace {

bool versionAtLeast(std::string_view version, std::initializer_list<uint64_t> want) {
    // The leading digits of a part ("8-MariaDB-log" is 8).
    auto lead = [](std::string_view p) {
        uint64_t n = 0;
        for (char c : p) {
            if (c < '0' || c > '9') break;
            n = n * 10 + static_cast<uint64_t>(c - '0');
            // Stopping past a billion keeps a long run of digits from overflowing n.
            if (n > 1'000'000'000) break;
        }
        return n;
    };
    size_t start = 0;
    for (uint64_t w : want) {
        if (start > version.size()) return false;  // the parts ran out while equal
        const size_t dot = version.find('.', start);
        const uint64_t part = lead(version.substr(start, dot - start));
        // As numbers, 10.11.6 beats 10.5.2 at the second part, where comparing text would put it
        // lower.
        if (part != w) return part > w;
        // One past the end means no part is left, so the next wanted part returns false; after a
        // trailing dot, an empty part still reads as 0.
        start = dot == std::string_view::npos ? version.size() + 1 : dot + 1;
    }
    return true;
}

}  // namespace

bool isMariaDbAtLeast(std::string_view version, std::initializer_list<uint64_t> want) {
    return isMariaDb(version) && versionAtLeast(version, want);
}

bool preparedBranchesOutliveSessions(std::string_view version) {
    return isMariaDb(version) ? versionAtLeast(version, {10, 5, 2})
                              : versionAtLeast(version, {5, 7, 7});
}

bool isMariaDb105OrLater(const std::string& version) {
    return isMariaDbAtLeast(version, {10, 5, 0});
}

}  // namespace mig
