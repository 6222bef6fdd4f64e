#pragma once
// Date-times as the tool handles them: a wall-clock reading (date, time of day, nanoseconds)
// in the zone it was taken in, the zero date-time that nothing was assigned to, or a reading a
// column held that names no day of the calendar, kept with its digits so that it can be named
// in an error and is never written anywhere.
//
// A reading keeps its digits: written back in the zone it was read in, it is the same digits,
// whatever that zone's daylight-saving rules say about them. It is converted only where the
// zone really changes (the clock's instants, or another zone on the writing side).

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
    // An instant: its reading in UTC.
    static DateTime fromUnix(int64_t seconds, uint32_t nanos = 0);
    // The reading `cs` plus `nanos` in `zone`, kept as it stands.
    static DateTime fromCivil(const cctz::civil_second& cs, uint32_t nanos, const Zone& zone);
    // The one check of a date-time column's digits, for every way a row is read: all zeros is
    // the zero date-time; a reading with a zero month or day, year 0, a day past the end of its
    // month or a time outside the day (a zero date with a time among them) is an invalid
    // date-time; anything else is the reading in `zone`.
    static DateTime fromColumn(int year, int month, int day, int hour, int minute, int second,
                               uint32_t nanos, const Zone& zone);

    bool isZero() const { return state_ == State::Zero; }
    bool isInvalid() const { return state_ == State::Invalid; }
    // The digits of an invalid date-time, "YYYY-MM-DD HH:MM:SS" with its fraction, and why it
    // names no day ("the day is 0", ...).
    std::string invalidDigits() const;
    std::string whyInvalid() const;

    // The reading in `zone`: the digits themselves when `zone` is the zone of the reading or
    // agrees with it at this reading; otherwise the same instant in `zone`. Not for invalid
    // date-times.
    cctz::civil_second civil(const Zone& zone) const;
    int64_t unixSeconds() const;
    uint32_t nanos() const { return nanos_; }

    // Nearest millisecond, halves up.
    DateTime roundedToMillis() const;

    // Readings in one zone compare by their digits, readings in two zones by their instants.
    bool operator==(const DateTime& o) const;

  private:
    enum class State : uint8_t { Zero, Reading, Invalid };
    cctz::civil_second reading() const;
    // This order packs into 16 bytes; a snapshot holds millions of these. `seconds_` counts
    // civil seconds from 1970-01-01 00:00:00 of the reading's zone (`zone_`, an index into the
    // zones seen so far), or for an invalid date-time holds its digits as YYYYMMDDhhmmss.
    int64_t seconds_ = 0;
    uint32_t nanos_ = 0;
    uint16_t zone_ = 0;
    State state_ = State::Zero;
};

// The system's clock right now.
DateTime clockNow();

// The machine's own zone ("Local"), and UTC. The machine's zone is what TZ names, read as the
// C library reads it: a zone name, a path, or a POSIX rule of a fixed offset ("JST-9");
// checkLocalZone tells whether it could be read.
const Zone& localZone();
const Zone& utcZone();

// Whether TZ names a zone the tool can follow. A POSIX rule with daylight saving
// ("CET-1CEST,M3.5.0,M10.5.0/3") and a name that names nothing are refused with a message for
// the operator; localZone() would otherwise stand in UTC for them.
Status checkLocalZone();

// Looks a zone name up: "Local", "UTC" or an IANA name. Error "unknown time zone NAME".
Result<Zone> loadZone(const std::string& name);

// Wire form of a bound date-time: "YYYY-MM-DD", or "YYYY-MM-DD HH:MM:SS[.fffffffff]" with
// trailing zeros of the fraction removed; the zero date-time is "0000-00-00". Years outside
// 1..9999 in `zone`, and invalid date-times, are refused.
Result<std::string> formatWireDateTime(const DateTime& d, const Zone& zone);

// Statement-log form, without the quotes: the time is always written, milliseconds only when
// not zero; the zero date-time reads "0000-00-00 00:00:00"; an invalid one its own digits.
std::string formatLogDateTime(const DateTime& d, const Zone& zone);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or with up to nine fraction digits, taken in
// `zone` and checked as DateTime::fromColumn checks. A text of another shape is an error.
Result<DateTime> parseDateTimeText(std::string_view text, const Zone& zone);

// "YYYY/MM/DD HH:MM:SS" in the machine's zone: the prefix of fatal and statement-log lines.
std::string localStamp(const DateTime& d);

}  // namespace mig
