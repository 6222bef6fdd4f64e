// Reading record fields from result values: texts and numbers of any size. A read either
// gives the value itself (a number in range, a text as it is, a number in a text field as its
// decimal text) or refuses and leaves the field alone; nothing is bent to fit.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "model/field_values.h"

namespace {

using mig::fuzz::shown;
using Wide = __int128;

// The first byte picks the kind; the rest is the text or the number's bytes.
mig::Value valueOf(const uint8_t* bytes, size_t size) {
    // Empty input has no kind byte, and size - 1 below would wrap to a huge length, so it is
    // answered as NULL first.
    if (size == 0) return mig::Value();
    const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    // The argument's type sets how many bytes are taken, and its zero fills what a short input
    // leaves out: with two bytes after the kind byte, six bytes of an int64_t stay 0. Bytes past
    // the width are ignored. The copy goes through memcpy because the input need not be aligned
    // for the number.
    auto raw = [&](auto zero) {
        std::memcpy(&zero, rest.data(), std::min(rest.size(), sizeof zero));
        return zero;
    };
    // The remainder gives every byte a kind, so no input is wasted: 5 and 11 both make a text, 6 a
    // NULL.
    switch (bytes[0] % 6) {
        case 0:
            return mig::Value();
        case 1:
            return mig::Value(raw(int64_t{0}));
        case 2:
            return mig::Value(raw(uint64_t{0}));
        case 3:
            return mig::Value(raw(0.0));
        case 4:
            return mig::Value(!rest.empty() && (rest[0] & 1));
        default:
            return mig::Value(std::string(rest));
    }
}

// The value as an integer when it is one (a flag counts as 0 or 1).
std::optional<Wide> wideIntegerOf(const mig::Value& v) {
    // 128 bits hold the whole range of both int64_t and uint64_t, so neither wraps on the way. A
    // value that is none of these three kinds has no integer here, and the callers then expect a
    // number or flag field to refuse it.
    if (auto s = v.get<int64_t>()) return *s;
    if (auto u = v.get<uint64_t>()) return *u;
    if (auto b = v.get<bool>()) return *b ? 1 : 0;
    return std::nullopt;
}

template <typename T>
void checkInteger(const mig::Value& v, const std::string& what) {
    // Not 0, so that a NULL which leaves the field alone is told from one that sets it to 0. For
    // uint8_t this is 255 / 3 = 85.
    const T sentinel = std::numeric_limits<T>::max() / 3;
    T out = sentinel;
    const mig::Status st = mig::readValue(v, out);
    if (v.isNull()) {
        MIG_FUZZ_CHECK(st.ok() && out == 0, "NULL does not read as 0: " + what);
        return;
    }
    // The range is compared in 128 bits, since a cast to T first would hide a misfit: 300 would
    // become 44 in a uint8_t, and -1 the largest uint64_t.
    const std::optional<Wide> n = wideIntegerOf(v);
    const bool fits =
        n && *n >= Wide{std::numeric_limits<T>::min()} && *n <= Wide{std::numeric_limits<T>::max()};
    if (!st.ok()) {
        MIG_FUZZ_CHECK(!fits, "an integer in range refused: " + what + ": " + st.error().message);
        MIG_FUZZ_CHECK(out == sentinel, "a refused read changed the field: " + what);
        MIG_FUZZ_CHECK(!st.error().message.empty(), what);
        return;
    }
    // An accepted read needs fits first: it guards *n, which is empty for a text or a double.
    MIG_FUZZ_CHECK(fits && Wide{out} == *n, "read as " + std::to_string(+out) + ": " + what);
}

void checkText(const mig::Value& v, const std::string& what) {
    std::string out = "untouched";
    const mig::Status st = mig::readValue(v, out);
    MIG_FUZZ_CHECK(st.ok(), "a text or number refused as text: " + what);
    if (v.isNull()) {
        MIG_FUZZ_CHECK(out.empty(), what);
    } else if (auto s = v.get<std::string>()) {
        MIG_FUZZ_CHECK(out == *s, "a text changed: " + what);
    } else if (auto b = v.get<bool>()) {
        MIG_FUZZ_CHECK(out == (*b ? "1" : "0"), what);
    } else if (auto dbl = v.get<double>()) {
        // The shortest text that reads back as the same double.
        const double back = std::strtod(out.c_str(), nullptr);
        // NaN equals nothing, itself included, so it is matched by kind instead of by ==.
        MIG_FUZZ_CHECK(std::isnan(*dbl) ? std::isnan(back) : back == *dbl,
                       "the text " + shown(out) + " of a double reads differently: " + what);
    } else {
        // The end pointer has to reach the end of the text, or a number with trailing characters,
        // such as "12x", would pass as 12.
        if (auto s = v.get<int64_t>()) {
            int64_t back = 0;
            auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
            MIG_FUZZ_CHECK(ec == std::errc() && end == out.data() + out.size() && back == *s,
                           "decimal text " + shown(out) + ": " + what);
        } else if (auto u = v.get<uint64_t>()) {
            uint64_t back = 0;
            auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
            MIG_FUZZ_CHECK(ec == std::errc() && end == out.data() + out.size() && back == *u,
                           "decimal text " + shown(out) + ": " + what);
        }
    }
}

// The field starts as true, so both a NULL that must clear it and a refusal that must keep it can
// be seen. Integers 0 and 1 count as flags; 2 or -1 must be refused.
void checkFlag(const mig::Value& v, const std::string& what) {
    bool out = true;
    const mig::Status st = mig::readValue(v, out);
    if (v.isNull()) {
        MIG_FUZZ_CHECK(st.ok() && !out, what);
        return;
    }
    const std::optional<Wide> n = wideIntegerOf(v);
    const bool fits = n && (*n == 0 || *n == 1);
    MIG_FUZZ_CHECK(st.ok() == fits, "flag read: " + what);
    MIG_FUZZ_CHECK(st.ok() ? out == (*n == 1) : out, "flag value: " + what);

    // The same value is read into an optional that also starts as true, and has to end like the
    // plain flag. NULL has returned above.
    std::optional<bool> opt = true;
    const mig::Status st2 = mig::readValue(v, opt);
    MIG_FUZZ_CHECK(st2.ok() == st.ok() && (!st.ok() ? opt == true : opt == out),
                   "optional flag differs from flag: " + what);
}

void checkTimes(const mig::Value& v, const std::string& what) {
    const mig::DateTime sentinel = mig::DateTime::fromUnix(12345, 678);
    mig::DateTime out = sentinel;
    const mig::Status st = mig::readValue(v, out);
    if (v.isNull()) {
        MIG_FUZZ_CHECK(st.ok() && out.isZero(), what);
        return;
    }
    // A text or a number is never taken for a date-time.
    MIG_FUZZ_CHECK(!st.ok() && out == sentinel, "read as a date-time: " + what);
    if (v.get<std::string>())
        MIG_FUZZ_CHECK(st.error().message.find("parseTime=True") != std::string::npos,
                       "the error does not name the DSN's parseTime: " + what);
    // The deletion-time field must refuse the same values and keep its time too.
    mig::DeletionTime deleted{sentinel};
    MIG_FUZZ_CHECK(!mig::readValue(v, deleted).ok() && deleted.at == sentinel, what);
}

// Both fields start at 7 and are read from the same value, so the plain read serves as the
// expected result. An empty optional equals no number, so a successful read that leaves it empty
// fails the comparison.
void checkOptionalInteger(const mig::Value& v, const std::string& what) {
    std::optional<int64_t> out = 7;
    int64_t plain = 7;
    const mig::Status st = mig::readValue(v, out);
    const mig::Status plainSt = mig::readValue(v, plain);
    if (v.isNull()) {
        MIG_FUZZ_CHECK(st.ok() && !out.has_value(), "NULL is not absent: " + what);
        return;
    }
    MIG_FUZZ_CHECK(st.ok() == plainSt.ok() && out == (st.ok() ? plain : 7),
                   "optional integer differs from integer: " + what);
}

std::string describe(const mig::Value& v) { return mig::describeValue(v, mig::utcZone()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const mig::Value v = valueOf(bytes, size);
    const std::string shownValue = describe(v);
    const std::string what = "value " + shownValue;
    // The length is tested because a lone quote would be both first and last character.
    if (v.get<std::string>())
        MIG_FUZZ_CHECK(
            shownValue.size() >= 2 && shownValue.front() == '"' && shownValue.back() == '"',
            "a text is not quoted: " + what);
    // One value meets three ranges: an int64_t of -1 must be read by the first and refused by the
    // other two.
    checkInteger<int64_t>(v, what);
    checkInteger<uint64_t>(v, what);
    checkInteger<uint8_t>(v, what);
    checkText(v, what);
    checkFlag(v, what);
    checkTimes(v, what);
    checkOptionalInteger(v, what);
    return 0;
}
