#pragma once
// Date-times as the tool handles them: an instant (seconds and nanoseconds since the Unix
// epoch, so that years 1 to 9999 fit), or the zero date-time that nothing was assigned to.

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/error.h"

namespace mig {

using Zone = cctz::time_zone;

class DateTime {
public:
    DateTime() = default;  // the zero date-time
    static DateTime fromUnix(int64_t seconds, uint32_t nanos = 0) {
        DateTime d;
        d.zero_ = false;
        d.seconds_ = seconds;
        d.nanos_ = nanos;
        return d;
    }
    // The instant whose wall-clock reading in `zone` is `cs` plus `nanos`. A reading that the
    // zone skips (a DST gap) maps as cctz does: to the instant before the transition.
    static DateTime fromCivil(const cctz::civil_second& cs, uint32_t nanos, const Zone& zone);

    bool isZero() const { return zero_; }
    int64_t unixSeconds() const { return seconds_; }
    uint32_t nanos() const { return nanos_; }
    cctz::civil_second civil(const Zone& zone) const;

    // Nearest millisecond, halves up.
    DateTime roundedToMillis() const;

    bool operator==(const DateTime& o) const {
        return zero_ == o.zero_ && (zero_ || (seconds_ == o.seconds_ && nanos_ == o.nanos_));
    }

private:
    // This order packs into 16 bytes; a snapshot holds millions of these.
    int64_t seconds_ = 0;
    uint32_t nanos_ = 0;
    bool zero_ = true;
};

// The system's clock right now.
DateTime clockNow();

// The machine's own zone ("Local"), and UTC.
const Zone& localZone();
const Zone& utcZone();

// Looks a zone name up: "Local", "UTC" or an IANA name. Error "unknown time zone NAME".
Result<Zone> loadZone(const std::string& name);

// Wire form of a bound date-time: "YYYY-MM-DD", or "YYYY-MM-DD HH:MM:SS[.fffffffff]" with
// trailing zeros of the fraction removed; the zero date-time is "0000-00-00". Years outside
// 1..9999 in `zone` are refused.
Result<std::string> formatWireDateTime(const DateTime& d, const Zone& zone);

// Statement-log form, without the quotes: the time is always written, milliseconds only when
// not zero; the zero date-time reads "0000-00-00 00:00:00".
std::string formatLogDateTime(const DateTime& d, const Zone& zone);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or with up to nine fraction digits, taken in
// `zone`; all-zero dates give the zero date-time. Anything else is an error.
Result<DateTime> parseDateTimeText(std::string_view text, const Zone& zone);

// "YYYY/MM/DD HH:MM:SS" in the machine's zone: the prefix of fatal and statement-log lines.
std::string localStamp(const DateTime& d);

}  // namespace mig
