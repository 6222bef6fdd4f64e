#include "db/datetime.h"

#include <fmt/format.h>

#include <chrono>

namespace mig {

namespace {
using Seconds = cctz::time_point<cctz::seconds>;
Seconds toPoint(int64_t s) { return Seconds(cctz::seconds(s)); }
}  // namespace

DateTime DateTime::fromCivil(const cctz::civil_second& cs, uint32_t nanos, const Zone& zone) {
    Seconds tp = cctz::convert(cs, zone);
    return fromUnix(tp.time_since_epoch().count(), nanos);
}

cctz::civil_second DateTime::civil(const Zone& zone) const {
    return cctz::convert(toPoint(seconds_), zone);
}

DateTime DateTime::roundedToMillis() const {
    if (zero_) return *this;
    uint32_t ms = (nanos_ + 500'000) / 1'000'000;
    int64_t s = seconds_;
    if (ms == 1000) {
        ms = 0;
        ++s;
    }
    return fromUnix(s, ms * 1'000'000);
}

DateTime clockNow() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    int64_t s = ns / 1'000'000'000;
    int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --s;
    }
    return DateTime::fromUnix(s, static_cast<uint32_t>(rest));
}

const Zone& localZone() {
    static const Zone z = cctz::local_time_zone();
    return z;
}

const Zone& utcZone() {
    static const Zone z = cctz::utc_time_zone();
    return z;
}

Result<Zone> loadZone(const std::string& name) {
    if (name == "Local") return localZone();
    if (name == "UTC" || name.empty()) return utcZone();
    Zone z;
    if (!cctz::load_time_zone(name, &z)) return makeError("unknown time zone " + name);
    return z;
}

namespace {
// `v` in exactly `width` decimal digits, zero-padded, at `p`.
char* putDigits(char* p, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}
}  // namespace

// Written by hand: every date-time parameter of millions of rows passes here.
Result<std::string> formatWireDateTime(const DateTime& d, const Zone& zone) {
    if (d.isZero()) return std::string("0000-00-00");
    auto cs = d.civil(zone);
    if (cs.year() < 1 || cs.year() > 9999)
        return makeError(fmt::format("year is not in the range [1, 9999]: {}", cs.year()));
    char buf[32];
    char* p = putDigits(buf, static_cast<uint32_t>(cs.year()), 4);
    *p++ = '-';
    p = putDigits(p, static_cast<uint32_t>(cs.month()), 2);
    *p++ = '-';
    p = putDigits(p, static_cast<uint32_t>(cs.day()), 2);
    if (cs.hour() != 0 || cs.minute() != 0 || cs.second() != 0 || d.nanos() != 0) {
        *p++ = ' ';
        p = putDigits(p, static_cast<uint32_t>(cs.hour()), 2);
        *p++ = ':';
        p = putDigits(p, static_cast<uint32_t>(cs.minute()), 2);
        *p++ = ':';
        p = putDigits(p, static_cast<uint32_t>(cs.second()), 2);
        if (d.nanos() != 0) {
            *p++ = '.';
            char* fraction = p;
            p = putDigits(p, d.nanos(), 9);
            while (p > fraction && p[-1] == '0') --p;
        }
    }
    return std::string(buf, p);
}

std::string formatLogDateTime(const DateTime& d, const Zone& zone) {
    if (d.isZero()) return "0000-00-00 00:00:00";
    auto cs = d.civil(zone);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", cs.year(),
                                  cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second());
    uint32_t ms = d.nanos() / 1'000'000;
    if (ms != 0) {
        std::string f = fmt::format("{:03d}", ms);
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}

Result<DateTime> parseDateTimeText(std::string_view text, const Zone& zone) {
    auto bad = [&] { return makeError(fmt::format("cannot parse {:?} as a date-time", text)); };
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > text.size()) return false;
        int v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        out = v;
        return true;
    };
    int y, mo, dd, h = 0, mi = 0, s = 0;
    if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) ||
        text[7] != '-' || !digits(8, 2, dd))
        return bad();
    uint32_t nanos = 0;
    if (text.size() > 10) {
        if (text.size() < 19 || text[10] != ' ' || !digits(11, 2, h) || text[13] != ':' ||
            !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s))
            return bad();
        if (text.size() > 19) {
            if (text[19] != '.' || text.size() == 20 || text.size() > 29) return bad();
            uint32_t scale = 100'000'000;
            for (size_t i = 20; i < text.size(); ++i, scale /= 10) {
                if (text[i] < '0' || text[i] > '9') return bad();
                nanos += static_cast<uint32_t>(text[i] - '0') * scale;
            }
        }
    }
    if (y == 0 && mo == 0 && dd == 0 && h == 0 && mi == 0 && s == 0 && nanos == 0)
        return DateTime();
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || h > 23 || mi > 59 || s > 59) return bad();
    return DateTime::fromCivil(cctz::civil_second(y, mo, dd, h, mi, s), nanos, zone);
}

std::string localStamp(const DateTime& d) {
    auto cs = d.civil(localZone());
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", cs.year(), cs.month(),
                       cs.day(), cs.hour(), cs.minute(), cs.second());
}

}  // namespace mig
