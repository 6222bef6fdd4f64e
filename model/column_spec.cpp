/*
 * Turns a column declaration written as one text, with tags separated by semicolons, into a
 * ColumnTags value. A declaration that cannot be understood counts as a programming error: the
 * reason goes to stderr and the process aborts, so a caller never sees a half-parsed result.
 */
#include "model/column_spec.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace mig {

namespace {

[[noreturn]] void badTag(std::string_view tags, std::string_view why) {
    std::fprintf(stderr, "column declaration \"%.*s\": %.*s\n", static_cast<int>(tags.size()),
                 tags.data(), static_cast<int>(why.size()), why.data());
    std::abort();
}

}  // namespace

// For "type:int;default:3" the loop takes "type:int" into declared, then 3 into defaultValue. One
// trailing semicolon is accepted, but a leading or doubled one gives an empty tag and aborts. A
// repeated default keeps the last value.
ColumnTags parseColumnTags(std::string_view tags) {
    ColumnTags out;
    std::string_view rest = tags;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view tag = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (tag.empty()) badTag(tags, "empty tag");
        if (tag == "primaryKey") {
            out.primaryKey = true;
        } else if (tag.starts_with("column:")) {
            out.column = tag.substr(7);
            if (out.column.empty()) badTag(tags, "empty column name");
        } else if (tag.starts_with("default:")) {
            std::string_view num = tag.substr(8);
            int64_t n = 0;
            auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
            // from_chars stops at the first character that is no digit, so "3x" is caught only by
            // comparing end.
            if (ec != std::errc() || end != num.data() + num.size() || num.empty())
                badTag(tags, "default is not an integer");
            out.defaultValue = n;
        } else if (tag.starts_with("type:") || tag == "index" || tag == "uniqueIndex") {
            if (!out.declared.empty()) out.declared += ';';
            out.declared += tag;
        } else {
            badTag(tags, "unknown tag");
        }
    }
    return out;
}

}  // namespace mig
