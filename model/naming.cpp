/*
 * Turns a field name into a column name in two passes: known initialisms are first reduced to
 * capitalised words, then capitals become small letters with underscores at word starts.
 */
#include "model/naming.h"

namespace mig {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Every initialism at a scanned position becomes its capitalised form: UUID -> Uuid.
std::string capitaliseInitialisms(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        std::string_view rest = name.substr(i);
        std::string_view hit;
        for (std::string_view entry : columnInitialisms) {
            // Matching respects case and table order: in "HTTPSPort" HTTP wins and the S is left
            // over, giving http_s_port.
            if (rest.starts_with(entry)) {
                hit = entry;
                break;
            }
        }
        if (hit.empty()) {
            out += name[i++];
            continue;
        }
        out += hit[0];
        for (char c : hit.substr(1)) out += toLower(c);
        i += hit.size();
    }
    return out;
}

}  // namespace

std::string columnNameFor(std::string_view fieldName) {
    const std::string s = capitaliseInitialisms(fieldName);
    std::string out;
    out.reserve(s.size() + 4);
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (!isUpper(c)) {
            out += c;
            continue;
        }
        const bool prevUpper = i > 0 && isUpper(s[i - 1]);
        if (i + 1 < n) {
            // Inside a run of capitals ("JWSHash") no underscore separates the letters.
            const bool nextUpperOrDigit = isUpper(s[i + 1]) || isDigit(s[i + 1]);
            // A capital after another capital starts a word only if a small letter follows: in
            // "JWSHash" only H gets an underscore. A following digit keeps the run whole, so
            // "SHA256" gives sha256.
            if (i > 0 && !(prevUpper && nextUpperOrDigit)) out += '_';
        } else if (i > 0 && !prevUpper) {
            // A final capital is split off only after a non-capital: "PlanB" gives plan_b, "AB"
            // gives ab.
            out += '_';
        }
        out += toLower(c);
    }
    return out;
}

}  // namespace mig
