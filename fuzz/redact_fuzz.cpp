// Secrets in server messages: a secret put into any text in a form the server writes (every
// character beyond ASCII as "?", as a utf8mb3 message shows an emoji) is gone from the text
// once redacted, and what comes before the redaction's start stays as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/redact.h"
#include "db/text_escape.h"
#include "fuzz/check.h"

namespace {

using mig::fuzz::shown;

// `secret` with each character beyond ASCII (a byte that starts no UTF-8 character too)
// written "?".
std::string withQuestionMarks(std::string_view secret) {
    std::string out;
    for (size_t i = 0; i < secret.size();) {
        char32_t cp = 0;
        size_t len = mig::decodeUtf8(secret, i, cp);
        if (len == 0) len = 1;
        out += static_cast<unsigned char>(secret[i]) < 0x80 ? secret.substr(i, len) : "?";
        i += len;
    }
    return out;
}

}  // namespace

// The first byte gives the secret's length, the next one where the secret goes into the text,
// the rest is the secret and then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const size_t secretLength = std::min<size_t>(bytes[0] % 64, size - 2);
    const std::string secret(data.substr(2, secretLength));
    const std::string rest(data.substr(2 + secretLength));
    const size_t at = rest.empty() ? 0 : bytes[1] % (rest.size() + 1);

    // The whole secret as itself and in its "?" form: from 4 bytes on, and without a "*" of
    // its own (which the *** put in its place could complete), neither may stay.
    for (const std::string& form : {secret, withQuestionMarks(secret)}) {
        if (form.size() < 4 || secret.size() < 4 || secret.find('*') != std::string::npos) continue;
        std::string text = rest.substr(0, at) + "'" + form + "'" + rest.substr(at);
        const std::string before = text;
        mig::redactSecret(text, secret);
        MIG_FUZZ_CHECK(text.find(form) == std::string::npos,
                       shown(secret) + " in " + shown(before) + " -> " + shown(text));
    }

    // Nothing before `from` changes.
    std::string text = rest;
    mig::redactSecret(text, secret, at);
    MIG_FUZZ_CHECK(text.substr(0, at) == rest.substr(0, at),
                   shown(secret) + " from " + std::to_string(at) + " in " + shown(rest));
    return 0;
}
