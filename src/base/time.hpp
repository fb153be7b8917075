// Instants with nanosecond precision over the whole range of RFC 3339 years
// (0001 to 9999), with the UTC offset they were written in.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);

inline constexpr std::int64_t secondsPerDay = 86400;

// Seconds since 1970-01-01T00:00:00Z of a date and time of day in UTC.
constexpr std::int64_t unixSecondsFromCivil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                            unsigned minute, unsigned second) noexcept {
    return daysFromCivil(year, month, day) * secondsPerDay + std::int64_t{hour * 3600 + minute * 60 + second};
}

struct Time {
    // Seconds since 1970-01-01T00:00:00Z of the instant (not of the local wall clock).
    std::int64_t unixSeconds = zeroUnixSeconds;
    std::uint32_t nanos = 0;
    // The offset east of UTC that the time was written with; 0 for UTC.
    std::int32_t offsetSeconds = 0;

    // 0001-01-01T00:00:00Z, the value of a time that was never set.
    static constexpr std::int64_t zeroUnixSeconds = -62135596800;

    bool isZero() const noexcept { return unixSeconds == zeroUnixSeconds && nanos == 0; }

    static Time fromUnix(std::int64_t seconds, std::uint32_t nanos = 0) noexcept;
    Time addSeconds(std::int64_t seconds) const noexcept;
    Time inUTC() const noexcept { return Time{unixSeconds, nanos, 0}; }

    // Same instant and same recorded offset.
    bool operator==(const Time&) const = default;
};

// Orders instants, whatever offsets they were written with.
std::strong_ordering compareInstants(const Time& a, const Time& b) noexcept;
inline bool before(const Time& a, const Time& b) noexcept { return std::is_lt(compareInstants(a, b)); }
inline bool after(const Time& a, const Time& b) noexcept { return std::is_gt(compareInstants(a, b)); }

// The current time, in UTC.
Time now();

// RFC 3339 in UTC with the suffix "Z" and the fraction trimmed of trailing
// zeros (none when zero): 2026-10-13T08:09:10.5Z
std::string formatUTC(const Time& t);

// Parses an RFC 3339 date-time: upper-case "T", "Z" or a numeric offset,
// optional fraction of any length, kept to the nanosecond (further digits are
// truncated). Keeps the offset it was written with.
std::optional<Time> parseRFC3339(std::string_view s);

}  // namespace vexa
