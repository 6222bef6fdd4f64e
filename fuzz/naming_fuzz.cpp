// The naming rule over field names (ASCII letters and digits): the column name is the field
// name in lower case with underscores put between words, never two in a row nor at either
// end, and a name already in lower case is its own column name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "model/naming.h"

namespace {

using mig::fuzz::shown;

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside the rule's alphabet are mapped onto it, so every input is a field name and
// letters the fuzzer inserts (initialisms, say) stay as they are.
std::string fieldNameOf(std::string_view data) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (const char c : data)
        out += isAlnum(c) ? c : kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string field =
        fieldNameOf(std::string_view(reinterpret_cast<const char*>(bytes), size));
    const std::string column = mig::columnNameFor(field);
    const std::string what = shown(field) + " -> " + shown(column);

    MIG_FUZZ_CHECK(mig::columnNameFor(field) == column, "not deterministic: " + what);
    std::string lowered, withoutUnderscores;
    size_t capitals = 0, underscores = 0;
    for (const char c : field) {
        lowered += lower(c);
        capitals += c >= 'A' && c <= 'Z';
    }
    for (size_t i = 0; i < column.size(); ++i) {
        const char c = column[i];
        MIG_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_',
                       "a character outside [a-z0-9_]: " + what);
        if (c != '_') {
            withoutUnderscores += c;
            continue;
        }
        ++underscores;
        MIG_FUZZ_CHECK(i > 0 && i + 1 < column.size() && column[i + 1] != '_',
                       "an underscore at an end or doubled: " + what);
    }
    MIG_FUZZ_CHECK(withoutUnderscores == lowered, "letters changed: " + what);
    // An underscore only ever comes before a word that starts with a capital.
    MIG_FUZZ_CHECK(underscores <= capitals, "more underscores than capitals: " + what);
    MIG_FUZZ_CHECK(mig::columnNameFor(lowered) == lowered,
                   "a lower-case name is not its own column name: " + shown(lowered));
    return 0;
}
