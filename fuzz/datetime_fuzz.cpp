// Date-times read from text. Only the three documented shapes are accepted; a date-time read
// in a zone is written back (wire form, and the statement log's form to the millisecond) to a
// text that reads again as the same instant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/datetime.h"
#include "fuzz/check.h"

namespace {

using mig::fuzz::shown;

// UTC, zones with daylight saving (one of them shifting by half an hour), and one that once
// skipped a whole day.
const std::vector<mig::Zone>& zones() {
    static const std::vector<mig::Zone> all = [] {
        std::vector<mig::Zone> z{mig::utcZone()};
        for (const char* name : {"Asia/Shanghai", "America/New_York", "Europe/London",
                                 "Australia/Lord_Howe", "Pacific/Apia"}) {
            auto loaded = mig::loadZone(name);
            MIG_FUZZ_CHECK(loaded.ok(), std::string("time zone data missing for ") + name);
            z.push_back(loaded.value());
        }
        return z;
    }();
    return all;
}

bool digitsAt(std::string_view s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or that with "." and one to nine digits.
bool hasDocumentedShape(std::string_view s) {
    if (s.size() < 10 || !digitsAt(s, 0, 4) || s[4] != '-' || !digitsAt(s, 5, 7) || s[7] != '-' ||
        !digitsAt(s, 8, 10))
        return false;
    if (s.size() == 10) return true;
    if (s.size() < 19 || s[10] != ' ' || !digitsAt(s, 11, 13) || s[13] != ':' ||
        !digitsAt(s, 14, 16) || s[16] != ':' || !digitsAt(s, 17, 19))
        return false;
    if (s.size() == 19) return true;
    return s[19] == '.' && s.size() >= 21 && s.size() <= 29 && digitsAt(s, 20, s.size());
}

std::string describe(const mig::DateTime& d) {
    if (d.isZero()) return "zero";
    if (d.isInvalid()) return "invalid " + d.invalidDigits();
    return std::to_string(d.unixSeconds()) + "s+" + std::to_string(d.nanos()) + "ns";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const mig::Zone& zone = zones()[bytes[0] % zones().size()];
    const std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    auto parsed = mig::parseDateTimeText(text, zone);
    if (!parsed.ok()) return 0;
    const mig::DateTime d = parsed.value();
    const std::string what = shown(text) + " in " + zone.name() + " read as " + describe(d);
    MIG_FUZZ_CHECK(hasDocumentedShape(text), "accepted a text of another shape: " + what);
    MIG_FUZZ_CHECK(d.nanos() < 1'000'000'000u, what);

    auto wire = mig::formatWireDateTime(d, zone);
    if (wire.ok()) {
        auto again = mig::parseDateTimeText(wire.value(), zone);
        MIG_FUZZ_CHECK(again.ok() && again.value() == d,
                       "wire form " + shown(wire.value()) + " reads differently: " + what);
    } else {
        // Only a reading that names no day, or a year the wire form cannot carry, is refused.
        const auto year = d.civil(zone).year();
        MIG_FUZZ_CHECK(d.isInvalid() || (!d.isZero() && (year < 1 || year > 9999)),
                       "wire form refused: " + wire.error().message + ": " + what);
    }

    const std::string logged = mig::formatLogDateTime(d, zone);
    auto fromLog = mig::parseDateTimeText(logged, zone);
    const mig::DateTime toMillis =
        d.isZero() || d.isInvalid()
            ? d
            : mig::DateTime::fromUnix(d.unixSeconds(), d.nanos() / 1'000'000 * 1'000'000);
    MIG_FUZZ_CHECK(fromLog.ok() && fromLog.value() == toMillis,
                   "log form " + shown(logged) + " reads differently: " + what);
    return 0;
}
