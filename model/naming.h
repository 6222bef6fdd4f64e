#pragma once
// The one rule by which a field name becomes a column name. Column lists are computed from it,
// never written by hand, so a field and its column cannot drift apart.

#include <array>
#include <string>
#include <string_view>

namespace mig {

// Initialisms that the rule writes as one word, in the order in which they are tried. The
// first entry that matches wins, not the longest: "HTTPSPort" takes HTTP.
inline constexpr std::array<std::string_view, 33> columnInitialisms = {
    "API", "ASCII", "CPU", "CSS",  "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS",  "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

// "OwnerUserId" -> "owner_user_id", "UUID" -> "uuid", "JWSHash" -> "jws_hash". The name is
// ASCII letters and digits.
std::string columnNameFor(std::string_view fieldName);

}  // namespace mig
