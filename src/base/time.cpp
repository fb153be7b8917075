/*
 * Converts between instants and RFC 3339 text. A Time holds seconds since the Unix epoch,
 * nanoseconds and the offset it was read with; formatUTC turns the seconds into a civil date by
 * day count and always prints UTC, while parseRFC3339 checks each field, converts the local civil
 * time with unixSecondsFromCivil and subtracts the offset. compareInstants ignores the offset, so
 * one instant written in two zones orders as equal.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>

namespace vexa {
namespace {

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of daysFromCivil: adding 719468 undoes its final subtraction, and eras are 400-year
// cycles of 146097 days, floored for negative counts. Months count from March, so January and
// February belong to the next year. Day 0 traces to era 4, doe 135080, yoe 369, doy 306, mp 10,
// giving month 1, day 1 and year 1969 + 1 = 1970.
constexpr Civil civilFromDays(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool isLeap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexes by m - 1, so the month must already be within 1 to 12; parseRFC3339 checks it earlier in
// the same condition.
constexpr unsigned daysInMonth(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

static_assert(unixSecondsFromCivil(1, 1, 1, 0, 0, 0) == Time::zeroUnixSeconds);

// Reads exactly `width` decimal digits.
bool digits(std::string_view s, std::size_t pos, std::size_t width, unsigned& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

}  // namespace

Time Time::fromUnix(std::int64_t seconds, std::uint32_t nanos) noexcept {
    // Whole seconds in nanos move into the seconds: (5, 1500000000) becomes 6 s and 500000000 ns.
    return Time{seconds + nanos / 1000000000, nanos % 1000000000, 0};
}

Time Time::addSeconds(std::int64_t seconds) const noexcept {
    Time t = *this;
    t.unixSeconds += seconds;
    return t;
}

std::strong_ordering compareInstants(const Time& a, const Time& b) noexcept {
    // Seconds decide first and nanos only break a tie; offsets play no part.
    if (auto c = a.unixSeconds <=> b.unixSeconds; std::is_neq(c)) return c;
    return a.nanos <=> b.nanos;
}

Time now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // Division truncates toward zero, so before 1970 the remainder is negative; borrowing a second
    // keeps nanos within 0 to 999999999, e.g. -1.5 s becomes -2 s plus 500000000 ns.
    std::int64_t seconds = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        seconds -= 1;
    }
    return Time{seconds, static_cast<std::uint32_t>(rest), 0};
}

std::string formatUTC(const Time& t) {
    std::int64_t days = t.unixSeconds / secondsPerDay;
    std::int64_t secs = t.unixSeconds % secondsPerDay;
    // Same borrow for days: -1 s becomes day -1 at second 86399, printed 1969-12-31T23:59:59Z.
    if (secs < 0) {
        secs += secondsPerDay;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(c.year), c.month,
                  c.day, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    std::string out = buf;
    if (t.nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        std::string fraction = buf;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    out += 'Z';
    return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // digits checks its own bounds, so a text under four characters fails there, and the size test
    // then guards every fixed index after it.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
        s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // Day limits follow the month and leap year, so 2023-02-29 fails and 2024-02-29 passes; second
    // 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // Any number of digits; those beyond the nanosecond are dropped, not rounded.
        std::size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
    }
    std::int32_t offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool negative = s[pos] == '-';
        unsigned oh = 0, om = 0;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // "+05:30" gives 19800 seconds; "-05:30" gives -19800.
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (negative ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const std::int64_t local = unixSecondsFromCivil(year, month, day, hour, minute, second);
    // Times are written in UTC with a four-digit year: an instant whose UTC
    // year falls outside 0000 to 9999 could not be written back and read again.
    constexpr std::int64_t firstUTCSecond = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t lastUTCSecond = 253402300799;   // 9999-12-31T23:59:59Z
    if (local - offset < firstUTCSecond || local - offset > lastUTCSecond) return std::nullopt;
    // The stored seconds are UTC: 10:00+02:00 becomes 08:00Z, with 7200 kept as the offset.
    return Time{local - offset, nanos, offset};
}

}  // namespace vexa
