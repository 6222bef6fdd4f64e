/*
 * Turns clock instants, column digits and text into DateTime values, and turns those back into
 * wire, log and stamp text. A reading is stored as civil seconds plus an index into a process-wide
 * zone table, so building one registers its zone and converting one looks the zone up again.
 * Digits that name no day are packed into the same integer field instead, and the state decides
 * how that field is read. The parser goes through the column check, and the formatters share the
 * digit writers and convert through civil(). The machine's zone is worked out once, together with
 * a status saying whether it can be followed.
 */
#include "db/datetime.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace mig {

namespace {

using Seconds = cctz::time_point<cctz::seconds>;
constexpr cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// The zones that readings were taken in, by index; index 0 is UTC, the zone of instants.
// Slots are filled once under the lock and never change, so readers need no lock.
constexpr size_t kMaxZones = 1024;
std::array<Zone, kMaxZones> gZones;
std::atomic<size_t> gZoneCount{1};
std::mutex gZoneMutex;

const Zone& zoneAt(uint16_t i) { return i == 0 ? utcZone() : gZones[i]; }

// Gives equal zones the same index, adding the zone on first sight. It tries this thread's last
// answer, then a scan without the lock, then a scan under it, so a run of readings in one zone
// costs one comparison each.
uint16_t zoneIndexOf(const Zone& z) {
    thread_local Zone lastZone = utcZone();
    thread_local uint16_t lastIndex = 0;
    if (z == lastZone) return lastIndex;
    auto remember = [&](size_t i) {
        lastZone = z;
        lastIndex = static_cast<uint16_t>(i);
        return lastIndex;
    };
    if (z == utcZone()) return remember(0);
    size_t n = gZoneCount.load(std::memory_order_acquire);
    for (size_t i = 1; i < n; ++i)
        if (gZones[i] == z) return remember(i);
    std::lock_guard<std::mutex> lock(gZoneMutex);
    // Another thread may have added this zone between the first scan and the lock. Without the
    // second scan one zone could get two indexes, and operator== would then compare its readings
    // by instant instead of by digits.
    n = gZoneCount.load(std::memory_order_relaxed);
    for (size_t i = 1; i < n; ++i)
        if (gZones[i] == z) return remember(i);
    if (n == kMaxZones) {
        std::fputs("internal: too many time zones\n", stderr);
        std::abort();
    }
    gZones[n] = z;
    // The count is raised only after the slot is filled. The release store pairs with the acquire
    // load above, so a thread that sees the new count also sees the finished slot.
    gZoneCount.store(n + 1, std::memory_order_release);
    return remember(n);
}

bool isCalendarDay(int y, int mo, int d) {
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    return cctz::civil_day(y, mo, d).day() == d;  // a day past the month's end rolls over
}

// An invalid reading's digits as YYYYMMDDhhmmss; each field is held to its width.
int64_t packDigits(int y, int mo, int d, int h, int mi, int s) {
    auto cap = [](int v, int most) {
        return static_cast<int64_t>(v < 0 ? 0 : v > most ? most : v);
    };
    return ((((cap(y, 9999) * 100 + cap(mo, 99)) * 100 + cap(d, 99)) * 100 + cap(h, 99)) * 100 +
            cap(mi, 99)) *
               100 +
           cap(s, 99);
}

struct Digits {
    int y, mo, d, h, mi, s;
};
Digits unpackDigits(int64_t v) {
    Digits g;
    g.s = static_cast<int>(v % 100);
    v /= 100;
    g.mi = static_cast<int>(v % 100);
    v /= 100;
    g.h = static_cast<int>(v % 100);
    v /= 100;
    g.d = static_cast<int>(v % 100);
    v /= 100;
    g.mo = static_cast<int>(v % 100);
    g.y = static_cast<int>(v / 100);
    return g;
}

// `v` in exactly `width` decimal digits, zero-padded, at `p`.
char* putDigits(char* p, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// "YYYY-MM-DD HH:MM:SS" at `p`.
char* putReading(char* p, const Digits& g) {
    p = putDigits(p, static_cast<uint32_t>(g.y), 4);
    *p++ = '-';
    p = putDigits(p, static_cast<uint32_t>(g.mo), 2);
    *p++ = '-';
    p = putDigits(p, static_cast<uint32_t>(g.d), 2);
    *p++ = ' ';
    p = putDigits(p, static_cast<uint32_t>(g.h), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<uint32_t>(g.mi), 2);
    *p++ = ':';
    return putDigits(p, static_cast<uint32_t>(g.s), 2);
}

// "." and the nanoseconds without trailing zeros; nothing for none.
char* putFraction(char* p, uint32_t nanos, int digits) {
    if (nanos == 0) return p;
    *p++ = '.';
    char* fraction = p;
    p = putDigits(p, nanos, 9) - (9 - digits);
    while (p > fraction && p[-1] == '0') --p;
    // When each kept digit was zero, the point already written is dropped as well: 400 nanoseconds
    // at 3 digits leaves nothing.
    return p == fraction ? p - 1 : p;
}

Digits digitsOf(const cctz::civil_second& cs) {
    return {static_cast<int>(cs.year()), cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second()};
}

}  // namespace

DateTime DateTime::fromUnix(int64_t seconds, uint32_t nanos) {
    DateTime d;
    d.state_ = State::Reading;
    d.seconds_ = seconds;  // in UTC the reading's civil seconds are the Unix seconds
    d.nanos_ = nanos;
    d.zone_ = 0;
    return d;
}

DateTime DateTime::fromCivil(const cctz::civil_second& cs, uint32_t nanos, const Zone& zone) {
    DateTime d;
    d.state_ = State::Reading;
    // Civil subtraction counts every day as 86400 seconds and ignores the zone's rules, so
    // 1970-01-02 00:00:01 is 86401 in any zone. That is why reading() gets the same digits back,
    // even for a time the zone skips.
    d.seconds_ = cs - kEpoch;
    d.nanos_ = nanos;
    d.zone_ = zoneIndexOf(zone);
    return d;
}

DateTime DateTime::fromColumn(int year, int month, int day, int hour, int minute, int second,
                              uint32_t nanos, const Zone& zone) {
    if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
        nanos == 0)
        return DateTime();
    // The ranges are tested before a civil_second is built because its constructor normalizes:
    // 2023-02-30 would silently become 2023-03-02.
    if (isCalendarDay(year, month, day) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
        second >= 0 && second <= 59 && nanos < 1'000'000'000)
        return fromCivil(cctz::civil_second(year, month, day, hour, minute, second), nanos, zone);
    // The zone is not recorded, since digits that name no day have no instant; two invalid values
    // are compared by digits and nanoseconds alone.
    DateTime d;
    d.state_ = State::Invalid;
    d.seconds_ = packDigits(year, month, day, hour, minute, second);
    d.nanos_ = nanos < 1'000'000'000 ? nanos : 999'999'999;
    return d;
}

std::string DateTime::invalidDigits() const {
    char buf[40];
    char* p = putReading(buf, unpackDigits(seconds_));
    p = putFraction(p, nanos_, 9);
    return std::string(buf, p);
}

// The order of the tests matters, as each message assumes the earlier ones did not apply. A month
// above 12 has to be caught before isCalendarDay, which rejects it too and would put the blame on
// the day. Once the date has passed, only the time can be at fault.
std::string DateTime::whyInvalid() const {
    const Digits g = unpackDigits(seconds_);
    if (g.y == 0 && g.mo == 0 && g.d == 0) return "a zero date with a time";
    if (g.mo == 0 && g.d == 0) return "the month and the day are 0";
    if (g.mo == 0) return "the month is 0";
    if (g.d == 0) return "the day is 0";
    if (g.y == 0) return "the year is 0";
    if (g.mo > 12) return fmt::format("there is no month {}", g.mo);
    if (!isCalendarDay(g.y, g.mo, g.d))
        return fmt::format("{:04d}-{:02d} has no day {}", g.y, g.mo, g.d);
    return "the time is outside the day";
}

cctz::civil_second DateTime::reading() const { return kEpoch + seconds_; }

cctz::civil_second DateTime::civil(const Zone& zone) const {
    // Zero and invalid values give the epoch as a placeholder, so callers that must tell them
    // apart test the state first.
    if (state_ != State::Reading) return kEpoch;
    const cctz::civil_second cs = reading();
    const Zone& own = zoneAt(zone_);
    if (own == zone) return cs;
    // Two zones that name this reading the same way (one zone under two names, or zones that
    // differ only elsewhere in time) keep it, even where it falls in a daylight-saving gap.
    const auto a = own.lookup(cs);
    const auto b = zone.lookup(cs);
    if (a.kind == b.kind && a.pre == b.pre && a.trans == b.trans && a.post == b.post) return cs;
    // `pre` applies the offset in force before a transition. Berlin's 2024-10-27 02:30 happens
    // twice and is taken as the first, 00:30 UTC. unixSeconds() makes the same choice, so the two
    // agree on the instant.
    return cctz::convert(a.pre, zone);
}

int64_t DateTime::unixSeconds() const {
    if (state_ != State::Reading) return 0;
    if (zone_ == 0) return seconds_;
    return zoneAt(zone_).lookup(reading()).pre.time_since_epoch().count();
}

DateTime DateTime::roundedToMillis() const {
    if (state_ != State::Reading) return *this;
    DateTime d = *this;
    // Adding half a millisecond before dividing rounds halves up: 1'500'000 gives 2 ms and
    // 1'499'999 gives 1.
    uint32_t ms = (nanos_ + 500'000) / 1'000'000;
    // From 999'500'000 upwards the result is a full second, which must carry so that the
    // nanoseconds stay below one second; 23:59:59.9995 moves to the next day.
    if (ms == 1000) {
        ms = 0;
        ++d.seconds_;
    }
    d.nanos_ = ms * 1'000'000;
    return d;
}

bool DateTime::operator==(const DateTime& o) const {
    if (state_ != o.state_) return false;
    if (state_ == State::Zero) return true;
    if (nanos_ != o.nanos_) return false;
    // Within one zone digits decide, so Berlin's skipped 2024-03-31 02:30 differs from 03:30
    // although both resolve to 01:30 UTC.
    if (state_ == State::Invalid || zone_ == o.zone_) return seconds_ == o.seconds_;
    return unixSeconds() == o.unixSeconds();
}

DateTime clockNow() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    int64_t s = ns / 1'000'000'000;
    int64_t rest = ns % 1'000'000'000;
    // Division truncates toward zero, so a clock before 1970 leaves a negative remainder.
    // Borrowing a second fixes it: -0.5 s becomes second -1 plus 500'000'000 ns.
    if (rest < 0) {
        rest += 1'000'000'000;
        --s;
    }
    return DateTime::fromUnix(s, static_cast<uint32_t>(rest));
}

namespace {

// TZ as the C library reads it, and what the tool makes of it.
struct LocalZone {
    Zone zone;
    Status usable;
};

// The standard part of a POSIX rule: a name (three or more letters, or anything between "<"
// and ">") and an offset west of Greenwich, [+-]hh[:mm[:ss]]. Sets `rest` to what follows.
bool parsePosixStd(std::string_view s, int64_t& eastSeconds, std::string_view& rest) {
    size_t i = 0;
    if (!s.empty() && s[0] == '<') {
        i = s.find('>');
        if (i == std::string_view::npos || i < 2) return false;
        ++i;
    } else {
        while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
        if (i < 3) return false;
    }
    int sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
    int64_t parts[3] = {0, 0, 0};
    for (int p = 0; p < 3; ++p) {
        if (p > 0) {
            if (i >= s.size() || s[i] != ':') break;
            ++i;
        }
        size_t start = i;
        // At most three digits are taken per part; a fourth stays in `rest`, so the caller does
        // not accept the text as a plain fixed offset.
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9')
            parts[p] = parts[p] * 10 + (s[i++] - '0');
        if (i == start) return false;
    }
    if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return false;
    // POSIX counts offsets west of Greenwich as positive, so the sign is turned: "JST-9" gives
    // 32400 seconds east, and "EST5EDT" gives -18000 with "EDT" left in `rest`.
    eastSeconds = -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    rest = s.substr(i);
    return true;
}

LocalZone readLocalZone() {
    const char* tz = std::getenv("TZ");
    std::string name;
    if (!tz) {
        const char* lt = std::getenv("LOCALTIME");
        name = lt ? lt : "/etc/localtime";
    } else {
        name = tz[0] == ':' ? tz + 1 : tz;
        if (name.empty()) return {utcZone(), {}};  // the C library reads an empty TZ as UTC
        if (name == "localtime") {
            const char* lt = std::getenv("LOCALTIME");
            name = lt ? lt : "/etc/localtime";
        }
    }
    Zone z;
    // The zone database is asked before the text is tried as a rule, so a name that also looks
    // like one, such as EST5EDT, keeps its full history where the database has it.
    if (cctz::load_time_zone(name, &z)) return {z, {}};
    int64_t east = 0;
    std::string_view rest;
    if (tz && tz[0] != ':' && parsePosixStd(name, east, rest)) {
        if (rest.empty()) return {cctz::fixed_time_zone(cctz::seconds(east)), {}};
        return {utcZone(), makeError(fmt::format(
                               "TZ={:?} is a POSIX rule with daylight saving, which the "
                               "tool cannot follow; name the zone instead (TZ=Europe/Berlin, "
                               "say)",
                               name))};
    }
    if (!tz) {
        // No TZ and no readable /etc/localtime: the C library takes UTC too, and so does the
        // machine's own clock display.
        return {utcZone(), {}};
    }
    return {utcZone(), makeError(fmt::format("TZ={:?} names no time zone this machine knows; "
                                             "name one (TZ=Asia/Shanghai, say) or UTC",
                                             std::string(tz)))};
}

const LocalZone& theLocalZone() {
    // The environment is read on the first call only, so changing TZ later has no effect, and the
    // zone and its status come from the same reading.
    static const LocalZone z = readLocalZone();
    return z;
}

}  // namespace

const Zone& localZone() { return theLocalZone().zone; }

const Zone& utcZone() {
    static const Zone z = cctz::utc_time_zone();
    return z;
}

Status checkLocalZone() { return theLocalZone().usable; }

Result<Zone> loadZone(const std::string& name) {
    // This succeeds even when TZ could not be followed, in which case the zone is UTC; that error
    // is reported by checkLocalZone alone.
    if (name == "Local") return localZone();
    if (name == "UTC" || name.empty()) return utcZone();
    Zone z;
    if (!cctz::load_time_zone(name, &z)) return makeError("unknown time zone " + name);
    return z;
}

// Written by hand: every date-time parameter of millions of rows passes here.
Result<std::string> formatWireDateTime(const DateTime& d, const Zone& zone) {
    if (d.isZero()) return std::string("0000-00-00");
    if (d.isInvalid())
        return makeError(fmt::format("not a date-time the calendar has: {} ({})", d.invalidDigits(),
                                     d.whyInvalid()));
    auto cs = d.civil(zone);
    // The year is tested after conversion because changing zones can cross the limit: 9999-12-31
    // 23:30 UTC is already year 10000 one hour further east. putReading writes just four year
    // digits.
    if (cs.year() < 1 || cs.year() > 9999)
        return makeError(fmt::format("year is not in the range [1, 9999]: {}", cs.year()));
    char buf[40];
    char* p = buf;
    if (cs.hour() != 0 || cs.minute() != 0 || cs.second() != 0 || d.nanos() != 0) {
        p = putReading(p, digitsOf(cs));
        p = putFraction(p, d.nanos(), 9);
    } else {
        // Nine characters are the space and "HH:MM:SS". Midnight with a fraction takes the other
        // branch and keeps its time.
        p = putReading(p, digitsOf(cs)) - 9;  // the date alone
    }
    return std::string(buf, p);
}

std::string formatLogDateTime(const DateTime& d, const Zone& zone) {
    if (d.isZero()) return "0000-00-00 00:00:00";
    if (d.isInvalid()) return d.invalidDigits();
    char buf[40];
    char* p = putReading(buf, digitsOf(d.civil(zone)));
    // Anything below a millisecond is cut, not rounded, so .9996 logs as .999 and the seconds
    // never change.
    p = putFraction(p, d.nanos() / 1'000'000 * 1'000'000, 3);
    return std::string(buf, p);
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
    // The length test stands before the direct indexing of the separators, so a short text fails
    // without reading past its end.
    if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) ||
        text[7] != '-' || !digits(8, 2, dd))
        return bad();
    uint32_t nanos = 0;
    if (text.size() > 10) {
        if (text.size() < 19 || text[10] != ' ' || !digits(11, 2, h) || text[13] != ':' ||
            !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s))
            return bad();
        if (text.size() > 19) {
            // Twenty-nine characters are the 19 of the reading, the point and nine digits. A point
            // with nothing after it is refused.
            if (text[19] != '.' || text.size() == 20 || text.size() > 29) return bad();
            uint32_t scale = 100'000'000;
            for (size_t i = 20; i < text.size(); ++i, scale /= 10) {
                if (text[i] < '0' || text[i] > '9') return bad();
                // Each digit is weighted by its place, so missing trailing digits count as zeros:
                // ".25" adds 200'000'000 and 50'000'000.
                nanos += static_cast<uint32_t>(text[i] - '0') * scale;
            }
        }
    }
    // Only the shape has been checked so far. A well-shaped "2023-02-30" is therefore no parse
    // error but comes back as an invalid DateTime, which callers must test for.
    return DateTime::fromColumn(y, mo, dd, h, mi, s, nanos, zone);
}

std::string localStamp(const DateTime& d) {
    if (!checkLocalZone().ok()) {
        // A TZ the tool cannot follow: the C library's own reading of it, as `date` shows.
        std::time_t t = static_cast<std::time_t>(d.unixSeconds());
        std::tm tm{};
        localtime_r(&t, &tm);
        return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    auto cs = d.civil(localZone());
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", cs.year(), cs.month(), cs.day(),
                       cs.hour(), cs.minute(), cs.second());
}

}  // namespace mig
