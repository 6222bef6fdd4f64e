/*
 * Renders ids as a parenthesised decimal list and cuts long id lists into slices whose rendered
 * text stays within a byte limit. The slices are views into the caller's ids, so those must
 * outlive them.
 */
#include "db/id_list_text.h"

#include <fmt/format.h>

#include <charconv>

namespace mig {

namespace {

size_t digitsOf(int64_t id) {
    // The longest 64-bit id takes 20 characters with its sign, so to_chars cannot run out of room.
    char buf[24];
    return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, id).ptr - buf);
}

}  // namespace

std::string idListText(std::span<const int64_t> ids) {
    if (ids.empty()) return "(NULL)";
    std::string out;
    out.reserve(ids.size() * 8 + 2);
    out += '(';
    char buf[24];
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        auto end = std::to_chars(buf, buf + sizeof buf, ids[i]).ptr;
        out.append(buf, end);
    }
    out += ')';
    return out;
}

Result<std::vector<std::span<const int64_t>>> sliceIdsByText(std::span<const int64_t> ids,
                                                             size_t maxBytes) {
    std::vector<std::span<const int64_t>> slices;
    size_t start = 0;
    size_t bytes = 2;  // the parentheses
    for (size_t i = 0; i < ids.size(); ++i) {
        const size_t digits = digitsOf(ids[i]);
        // With ids 1, 22, 333 and maxBytes 6, "(1,22)" fills the limit exactly; 333 would make it
        // 10 bytes, so it starts a slice of its own.
        if (i > start && bytes + 1 + digits > maxBytes) {
            slices.push_back(ids.subspan(start, i - start));
            start = i;
            bytes = 2;
        }
        bytes += (i > start ? 1 : 0) + digits;
        if (bytes > maxBytes)
            return makeError(
                fmt::format("a list of ids does not fit in a statement of {} bytes", maxBytes));
    }
    // No ids still give one empty slice, which idListText writes as "(NULL)".
    if (start < ids.size() || ids.empty()) slices.push_back(ids.subspan(start));
    return slices;
}

}  // namespace mig
