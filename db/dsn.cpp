/*
 * Turns one DSN string into a Dsn, prints a Dsn back for messages, and splits a tcp address into
 * host and port. parseDsn cuts the text at its last slash: user, password, protocol and address
 * come from the left, the database name and parameters from the right, and applyParams looks each
 * parameter up in kParams. The functions listed there fill one shared Dsn and mask what they quote
 * through one shared Redactor. The Redactor places a piece by its position in the DSN text, so
 * pieces must stay views into that text until an error is built. Defaults for protocol and address
 * are filled in last.
 */
#include "db/dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

#include "db/text_escape.h"

namespace mig {
namespace {

constexpr size_t npos = std::string_view::npos;

// Where a password might sit in the DSN text, so that errors quoting pieces of the text can
// hide it. Read by the grammar it lies between the first ":" and the last "@" before the
// slash; but a malformed DSN (a "/" in the password and no slash after it, say) moves the
// pieces around, so this takes the widest reading: from the first ":" to the last "@"
// anywhere, or, without any "@", to the last "/".
class Redactor {
  public:
    explicit Redactor(std::string_view text) : text_(text) {
        const size_t colon = text.find(':');
        size_t end = text.rfind('@');
        if (end == npos) end = text.rfind('/');
        // Without a ":" before the end mark both bounds stay 0, and touches() then answers false
        // for every piece. In "root:pw@tcp(h)/db" the colon is at 4 and the "@" at 7, so the span
        // is [5, 7), the two characters "pw".
        if (colon != npos && end != npos && colon < end) begin_ = colon + 1, end_ = end;
    }
    // `part` views into the DSN text; the characters it shares with the span read "***".
    std::string show(std::string_view part) const {
        if (!touches(part)) return std::string(part);
        const size_t b = part.data() - text_.data();
        std::string out(part.substr(0, begin_ > b ? begin_ - b : 0));
        out += "***";
        if (b + part.size() > end_) out += part.substr(end_ - b);
        return out;
    }
    // Overlap of two half-open ranges: a piece that ends exactly where the span begins, or starts
    // exactly where it ends, is shown whole.
    bool touches(std::string_view part) const {
        const size_t b = part.data() - text_.data();
        return b < end_ && b + part.size() > begin_;
    }

  private:
    // A view, not a copy: the DSN text has to outlive the Redactor.
    std::string_view text_;
    size_t begin_ = 0, end_ = 0;
};

// `from` starts at the bad escape and runs to the end of its piece; three characters are the
// length of one "%XX", and substr gives fewer when the text ends sooner.
std::string escapeError(std::string_view from, const Redactor& r) {
    return "invalid URL escape " + quoted(r.show(from.substr(0, 3)));
}

// badAt is an index into the encoded value, so the error is cut from `value` and not from the
// decoded text, which the Redactor could not place.
Result<std::string> decodeParamValue(std::string_view name, std::string_view value,
                                     const Redactor& r) {
    Decoded dec = percentDecode(value, true);
    if (dec.badAt == npos) return std::move(dec.text);
    return makeError(fmt::format("invalid value {} for DSN parameter {}: {}", quoted(r.show(value)),
                                 name, escapeError(value.substr(dec.badAt), r)));
}

Status applyCharset(Dsn& d, std::string_view value, const Redactor& r) {
    auto names = decodeParamValue("charset", value, r);
    if (!names) return names.error();
    // Cleared only after the value has decoded, so a repeated charset replaces the earlier list
    // instead of adding to it.
    d.charsets.clear();
    std::string_view rest = *names;
    while (!rest.empty()) {  // empty names would only make "SET NAMES " fail
        const size_t comma = rest.find(',');
        // With "utf8mb4,,utf8" the first pass stores "utf8mb4", the second finds a comma at 0 and
        // stores nothing, the third finds none and stores "utf8". `rest` views into `names`, so
        // the names are copied out here.
        if (comma != 0) d.charsets.emplace_back(rest.substr(0, comma));
        rest = comma == npos ? std::string_view() : rest.substr(comma + 1);
    }
    return okStatus();
}

Status applyLoc(Dsn& d, std::string_view value, const Redactor& r) {
    auto name = decodeParamValue("loc", value, r);
    if (!name) return name.error();
    auto zone = loadZone(*name);
    if (!zone) {
        // loadZone was given the decoded name, and its error text cannot be masked by position.
        // When the raw value overlaps the password span, the message is therefore built anew from
        // the raw value.
        if (r.touches(value)) return makeError("unknown time zone " + r.show(value));
        return zone.error();
    }
    // An empty name is recorded as "UTC", the value formatDsnForDisplay compares with to leave loc
    // out.
    d.locName = name->empty() ? "UTC" : *name;
    d.loc = *zone;
    return okStatus();
}

// Compares the raw value with fixed spellings, without percent-decoding: "tRUE" and an empty value
// are both refused.
Status applyParseTime(Dsn& d, std::string_view value, const Redactor& r) {
    static constexpr std::array<std::string_view, 4> kOn{"1", "true", "TRUE", "True"};
    static constexpr std::array<std::string_view, 4> kOff{"0", "false", "FALSE", "False"};
    if (std::find(kOn.begin(), kOn.end(), value) != kOn.end()) {
        d.parseTime = true;
    } else if (std::find(kOff.begin(), kOff.end(), value) != kOff.end()) {
        d.parseTime = false;
    } else {
        return makeError("invalid bool value: " + r.show(value));
    }
    return okStatus();
}

Status applyTls(Dsn& d, std::string_view value, const Redactor& r) {
    static constexpr std::array<std::pair<std::string_view, Dsn::Tls>, 10> kModes{
        {{"true", Dsn::Tls::Verify},
         {"TRUE", Dsn::Tls::Verify},
         {"True", Dsn::Tls::Verify},
         {"1", Dsn::Tls::Verify},
         {"skip-verify", Dsn::Tls::SkipVerify},
         {"preferred", Dsn::Tls::Preferred},
         {"false", Dsn::Tls::Off},
         {"FALSE", Dsn::Tls::Off},
         {"False", Dsn::Tls::Off},
         {"0", Dsn::Tls::Off}}};
    // Exact match on the undecoded value. Only true and false have case variants, so "Preferred"
    // is refused.
    for (const auto& [name, mode] : kModes) {
        if (value == name) {
            d.tls = mode;
            return okStatus();
        }
    }
    return makeError(fmt::format(
        "invalid value {} for DSN parameter tls (want true, skip-verify, preferred or false)",
        quoted(r.show(value))));
}

// Only the path is stored; whether the file exists is not looked at here.
Status applyTlsCa(Dsn& d, std::string_view value, const Redactor& r) {
    auto path = decodeParamValue("tls-ca", value, r);
    if (!path) return path.error();
    d.tlsCa = *path;
    return okStatus();
}

// Durations as "30s", "500ms", "1m30s", "1.5s": numbers with units ns, us, µs, ms, s, m, h.
// Counted in long double, whose 64-bit mantissa holds every whole number of nanoseconds up to
// the limit, so that a whole number of milliseconds reads back exactly.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // Zero is the one number accepted without a unit; "30" ends with an empty unit below and is
    // refused.
    if (s == "0") return std::chrono::milliseconds(0);
    long double totalNs = 0;
    while (!s.empty()) {
        size_t i = 0;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
        // A sign or a leading unit stops here, so durations are never negative.
        if (i == 0) return std::nullopt;
        long double number = 0;
        try {
            // stold throws on a lone "." and on a number too large for long double; both become a
            // refusal.
            number = std::stold(std::string(s.substr(0, i)));
        } catch (...) {
            return std::nullopt;
        }
        s.remove_prefix(i);
        // The unit runs up to the next digit or dot, so "ms" is matched whole and not as "m"
        // followed by "s".
        size_t u = 0;
        while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
        const std::string_view unit = s.substr(0, u);
        s.remove_prefix(u);
        long double scale = 0;
        // Microseconds have two non-ASCII spellings, the micro sign (U+00B5) and the Greek mu
        // (U+03BC), which look alike but differ in bytes.
        if (unit == "ns")
            scale = 1;
        else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
            scale = 1e3;
        else if (unit == "ms")
            scale = 1e6;
        else if (unit == "s")
            scale = 1e9;
        else if (unit == "m")
            scale = 60e9;
        else if (unit == "h")
            scale = 3600e9;
        else
            return std::nullopt;
        totalNs += number * scale;
    }
    // Tested before the cast, so that the result fits int64_t. The limit is 1e9 seconds, a little
    // under 32 years.
    if (totalNs > 1e18) return std::nullopt;
    // Rounds up to whole milliseconds, since zero would mean the client's default: "1ns" gives (1
    // + 999999) / 1e6 = 1 ms. "1m30s" sums to 90e9 ns and gives 90000 ms, the surplus being cut by
    // the cast.
    return std::chrono::milliseconds(static_cast<int64_t>((totalNs + 999'999) / 1e6));
}

// The field is a template argument, so one body serves the three timeouts, while the wrappers
// below keep the three-argument signature that ParamRule::apply needs.
template <std::chrono::milliseconds Dsn::*Field>
Status applyDuration(Dsn& d, std::string_view value, const Redactor& r, std::string_view name) {
    auto dur = parseDuration(value);
    if (!dur)
        return makeError(
            fmt::format("invalid duration {} for DSN parameter {}", quoted(r.show(value)), name));
    d.*Field = *dur;
    return okStatus();
}

// The parameter is called `timeout`, but it sets connectTimeout alone.
Status applyTimeout(Dsn& d, std::string_view value, const Redactor& r) {
    return applyDuration<&Dsn::connectTimeout>(d, value, r, "timeout");
}
Status applyReadTimeout(Dsn& d, std::string_view value, const Redactor& r) {
    return applyDuration<&Dsn::readTimeout>(d, value, r, "readTimeout");
}
Status applyWriteTimeout(Dsn& d, std::string_view value, const Redactor& r) {
    return applyDuration<&Dsn::writeTimeout>(d, value, r, "writeTimeout");
}

// `name` is matched exactly, case included, against the undecoded text before "=". `apply` changes
// the Dsn only once it has accepted the value.
struct ParamRule {
    std::string_view name;
    Status (*apply)(Dsn&, std::string_view value, const Redactor&);
};

// Every parameter the tool accepts, in the order the unknown-parameter error lists them. A
// new parameter needs a row here and nothing else in this file.
constexpr std::array kParams{
    ParamRule{"charset", applyCharset},     ParamRule{"loc", applyLoc},
    ParamRule{"parseTime", applyParseTime}, ParamRule{"readTimeout", applyReadTimeout},
    ParamRule{"timeout", applyTimeout},     ParamRule{"tls", applyTls},
    ParamRule{"tls-ca", applyTlsCa},        ParamRule{"writeTimeout", applyWriteTimeout},
};

// The name is masked too, because a password can reach this far: in "user:pa/x?ss=1@tcp(h)" the
// last slash lies inside the password, and "ss" arrives as a parameter name.
Error unknownParam(std::string_view name, const Redactor& r) {
    std::string names;
    for (const ParamRule& p : kParams) names += (names.empty() ? "" : ", ") + std::string(p.name);
    return makeError(
        fmt::format("unknown DSN parameter {} (supported: {})", quoted(r.show(name)), names));
}

// Each occurrence is checked and applied in order, so the last one of a name wins.
Status applyParams(Dsn& d, std::string_view params, const Redactor& r) {
    for (;;) {
        const size_t amp = params.find('&');
        const std::string_view item = params.substr(0, amp);
        // Split at the first "=", so a value may hold more of them. An item without "=" is passed
        // over: a doubled or trailing "&" does no harm, and a bare "parseTime" sets nothing.
        if (const size_t eq = item.find('='); eq != npos) {
            const std::string_view name = item.substr(0, eq);
            auto rule = std::find_if(kParams.begin(), kParams.end(),
                                     [&](const ParamRule& p) { return p.name == name; });
            if (rule == kParams.end()) return unknownParam(name, r);
            if (Status s = rule->apply(d, item.substr(eq + 1), r); !s.ok()) return s;
        }
        if (amp == npos) return okStatus();
        params.remove_prefix(amp + 1);
    }
}

// The structure of "host:port" or "[host]:port"; the port itself is not looked at.
bool isHostPort(std::string_view s) {
    // The last colon is the port's. In "[::1]:3306" the bracket closes at 4, right before the
    // colon at 5. A bare "::1" fails because another colon stands before its last one. An empty
    // host or port still passes.
    const size_t colon = s.rfind(':');
    if (colon == npos) return false;
    if (s.front() == '[') {
        const size_t close = s.find(']');
        if (close == npos || close + 1 != colon) return false;
        return s.find('[', 1) == npos && s.find(']', close + 1) == npos;
    }
    return s.substr(0, colon).find(':') == npos && s.find_first_of("[]") == npos;
}

std::string withDefaultPort(const std::string& addr) {
    // The order of the tests matters: "db1" has no colon and gets the port, "db1:3307" is already
    // complete, and only what is left can be an IPv6 address without a port.
    if (addr.find(':') == npos) return addr + ":3306";
    if (isHostPort(addr)) return addr;
    // "[::1]" already has its brackets and lacks only the port.
    if (addr.front() == '[' && addr.find(']') == addr.size() - 1) return addr + ":3306";
    return "[" + addr + "]:3306";  // a bare IPv6 address such as ::1
}

// The text between the user part and the slash: protocol, then the address in parentheses.
Status splitNetAddr(std::string_view head, Dsn& d, std::string_view& net) {
    // The first "(" opens the address. For "tcp(db1:3306)", 13 characters with the bracket at 3,
    // the address is the 13 - 3 - 2 = 8 characters from position 4.
    const size_t open = head.find('(');
    if (open == npos) {
        net = head;
    } else if (head.back() != ')') {
        // A ")" followed by more text suggests that the last slash belonged to a parameter:
        // "tcp(h:1)/db?loc=Europe/Berlin" is cut inside the zone name, which should have been
        // escaped.
        if (head.find(')', open) != npos)
            return makeError("invalid DSN: did you forget to escape a param value?");
        return makeError("invalid DSN: network address not terminated (missing closing brace)");
    } else {
        net = head.substr(0, open);
        d.addr = head.substr(open + 1, head.size() - open - 2);
    }
    d.net = net;
    return okStatus();
}

}  // namespace

Result<Dsn> parseDsn(std::string_view text) {
    const Redactor redact(text);
    // The last slash, since a unix socket path has slashes of its own, as in
    // "unix(/tmp/a.sock)/db".
    const size_t slash = text.rfind('/');
    if (slash == npos)
        return makeError("invalid DSN: missing the slash separating the database name");

    Dsn d;
    std::string_view head = text.substr(0, slash);
    // Last "@" here and first ":" below, so a password may contain both: "u:a:b@c@tcp(h)/db" gives
    // user "u" and password "a:b@c". Neither is percent-decoded.
    if (const size_t at = head.rfind('@'); at != npos) {
        const std::string_view userPart = head.substr(0, at);
        const size_t colon = userPart.find(':');
        d.user = userPart.substr(0, colon);
        if (colon != npos) {
            d.password = userPart.substr(colon + 1);
            d.hasPassword = true;
        }
        head.remove_prefix(at + 1);
    }
    // Kept as a view beside the copy in d.net, because redact.show needs the position in the text.
    std::string_view net;
    if (Status s = splitNetAddr(head, d, net); !s.ok()) return s.error();

    const std::string_view tail = text.substr(slash + 1);
    const size_t question = tail.find('?');
    const std::string_view rawName = tail.substr(0, question);
    Decoded name = percentDecode(rawName, false);
    if (name.badAt != npos) {
        return makeError(fmt::format("invalid dbname {}: {}", quoted(redact.show(rawName)),
                                     escapeError(rawName.substr(name.badAt), redact)));
    }
    d.dbName = std::move(name.text);
    if (question != npos) {
        if (Status s = applyParams(d, tail.substr(question + 1), redact); !s.ok()) return s.error();
    }

    // The default goes into d.net only; `net` stays as written, so netShown is empty when no
    // protocol was given.
    if (d.net.empty()) d.net = "tcp";
    if (d.addr.empty()) {
        if (d.net == "tcp") {
            d.addr = "127.0.0.1:3306";
        } else if (d.net == "unix") {
            d.addr = "/tmp/mysql.sock";
        } else {
            return makeError("default addr for network '" + redact.show(net) + "' unknown");
        }
    } else if (d.net == "tcp") {
        // Only tcp addresses get a port; for other protocols the address stays as written.
        d.addr = withDefaultPort(d.addr);
    }
    // Without an "@", a password may stand in the protocol ("root:Secret(127.0.0.1:3306)/db").
    d.netShown = redact.show(net);
    return d;
}

Status checkTargetDsn(const Dsn& dsn) {
    if (dsn.parseTime) return okStatus();
    return makeError(
        "invalid DSN for the target: parseTime must be true (it is false or left out): the run "
        "reads date-times back from the target, which parseTime off would give as text");
}

std::string formatDsnForDisplay(const Dsn& dsn) {
    std::string out;
    // Goes by hasPassword, not by the password's text: an empty password, as in "root:@", shows as
    // "root:***@" too.
    if (!dsn.user.empty() || dsn.hasPassword)
        out += dsn.user + (dsn.hasPassword ? ":***" : "") + "@";
    out += dsn.net + "(" + dsn.addr + ")/" + percentEncode(dsn.dbName, "!$&'()*+,;=:@");
    std::vector<std::string> params;
    if (!dsn.charsets.empty()) {
        std::string names;
        for (const auto& c : dsn.charsets) names += (names.empty() ? "" : ",") + c;
        params.push_back("charset=" + percentEncode(names, ","));
    }
    if (dsn.parseTime) params.emplace_back("parseTime=true");
    if (dsn.locName != "UTC") params.push_back("loc=" + percentEncode(dsn.locName, ""));
    // Written in milliseconds, a form parseDuration reads back to the same value: "30s" shows as
    // "30000ms".
    auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; };
    if (dsn.connectTimeout.count()) params.push_back("timeout=" + ms(dsn.connectTimeout));
    if (dsn.readTimeout.count()) params.push_back("readTimeout=" + ms(dsn.readTimeout));
    if (dsn.writeTimeout.count()) params.push_back("writeTimeout=" + ms(dsn.writeTimeout));
    // Indexed by the numeric value of Dsn::Tls, Off = 0 to Verify = 3; reordering that enum
    // without this table would show the wrong mode.
    static constexpr std::array<const char*, 4> kTlsNames{"false", "preferred", "skip-verify",
                                                          "true"};
    if (dsn.tls != Dsn::Tls::Off)
        params.push_back(std::string("tls=") + kTlsNames[static_cast<size_t>(dsn.tls)]);
    if (!dsn.tlsCa.empty()) params.push_back("tls-ca=" + percentEncode(dsn.tlsCa, ""));
    for (size_t i = 0; i < params.size(); ++i) out += (i == 0 ? "?" : "&") + params[i];
    return out;
}

Result<HostPort> splitTcpAddr(std::string_view addr) {
    auto refuse = [&](std::string_view why) {
        return makeError(fmt::format("invalid tcp address {}: {}", quoted(addr), why));
    };
    // Passing this check guarantees the colon searched for next and, when the host opens with "[",
    // a matching "]" at its end, which the bracket stripping relies on.
    if (!isHostPort(addr)) return refuse("expected host:port or [host]:port");
    const size_t colon = addr.rfind(':');
    std::string_view host = addr.substr(0, colon);
    const std::string_view port = addr.substr(colon + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    unsigned number = 0;
    // At most five digits, so stoul cannot overflow; "99999" gets through to the range test below,
    // while a missing port or "003306" is refused for its length.
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) number = static_cast<unsigned>(std::stoul(std::string(port)));
    if (!digits || number < 1 || number > 65535)
        return refuse("the port must be a number from 1 to 65535");
    // An empty host means this machine; the client library would take it for its local
    // socket instead of TCP.
    return HostPort{host.empty() ? "127.0.0.1" : std::string(host), number};
}

}  // namespace mig
