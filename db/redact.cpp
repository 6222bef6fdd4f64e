#include "db/redact.h"

#include <cctype>
#include <vector>

namespace mig {

namespace {

constexpr size_t shortSecret = 4;

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// [at, at + len) stands apart from the words around it, or is long enough to count anyway.
bool countsAt(std::string_view text, size_t at, size_t len) {
    if (len >= shortSecret) return true;
    const bool before = at > 0 && isWordChar(text[at - 1]);
    const bool after = at + len < text.size() && isWordChar(text[at + len]);
    return !before && !after;
}

// The longest leading part of `secret`, shorter than it and at least shortSecret long, that
// ends at `end` in `text`; 0 when there is none. A shorter part would be found by chance (a
// digit before a quote), and so little of a secret tells nothing.
size_t leadingPartEndingAt(std::string_view text, size_t from, size_t end,
                           std::string_view secret) {
    for (size_t len = std::min(secret.size() - 1, end - from); len > 0; --len) {
        const size_t at = end - len;
        if (len < shortSecret) break;
        if (text.substr(at, len) == secret.substr(0, len)) return len;
    }
    return 0;
}

}  // namespace

void redactSecret(std::string& text, std::string_view secret, size_t from) {
    if (secret.empty() || from >= text.size()) return;
    const std::string_view view(text);
    std::vector<bool> hide(text.size(), false);
    bool any = false;
    auto mark = [&](size_t at, size_t len) {
        for (size_t i = at; i < at + len; ++i) hide[i] = true;
        any = true;
    };
    for (size_t at = view.find(secret, from); at != std::string_view::npos;
         at = view.find(secret, at + 1))
        if (countsAt(view, at, secret.size())) mark(at, secret.size());
    // Where the server cut a value short: before its "..." or before the closing quote.
    for (size_t i = from; i < view.size(); ++i) {
        const bool cut = view[i] == '\'' || view.substr(i, 3) == "...";
        if (!cut || i == from) continue;
        if (size_t len = leadingPartEndingAt(view, from, i, secret)) mark(i - len, len);
    }
    if (!any) return;
    std::string out(text.substr(0, from));
    for (size_t i = from; i < text.size(); ++i) {
        if (!hide[i]) {
            out += text[i];
        } else if (i == from || !hide[i - 1]) {
            out += "***";
        }
    }
    text = std::move(out);
}

void redactSecret(Error& error, std::string_view secret) {
    size_t from = 0;
    if (error.code != 0 && error.message.starts_with("Error ")) {
        const size_t colon = error.message.find(": ");
        if (colon != std::string::npos) from = colon + 2;
    }
    redactSecret(error.message, secret, from);
}

void redactSecrets(Status& st, const Values& params) {
    if (st.ok()) return;
    for (const Value& v : params) {
        const std::string* secret = v.isSecret() ? v.get<std::string>() : nullptr;
        if (secret) redactSecret(st.error(), *secret);
    }
}

}  // namespace mig
