#include "db/redact.h"

#include <algorithm>
#include <string>

namespace mig {

// The server cuts quoted values short, so a long secret's leading part is looked for too.
void redactSecrets(Status& st, const Values& params) {
    if (st.ok()) return;
    std::string& text = st.error().message;
    for (const Value& v : params) {
        const std::string* secret = v.isSecret() ? v.get<std::string>() : nullptr;
        if (!secret || secret->empty()) continue;
        // Only where it stands quoted, as the server quotes values, and only the whole value
        // or a long leading part of it, so that a short secret never blots out other words.
        for (size_t len = std::min<size_t>(secret->size(), 512); len > 0; --len) {
            if (len < secret->size() && len < 16) break;
            const std::string quotedPart = "'" + secret->substr(0, len);
            size_t at = text.find(quotedPart);
            if (at == std::string::npos) continue;
            while (at != std::string::npos) {
                text.replace(at + 1, len, "***");
                at = text.find(quotedPart, at + 4);
            }
            break;
        }
    }
}

}  // namespace mig
