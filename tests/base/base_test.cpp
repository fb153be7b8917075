/*
 * Tests the base library's error wrapping, lexical path helpers, and UTC time formatting and RFC
 * 3339 parsing, mostly as case tables that compare exact text.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/path.hpp"
#include "base/time.hpp"

namespace vexa {
namespace {

TEST(Error, WrapKeepsCauseKindAndErrno) {
    // An unavailable error wrapped under a plain code keeps its kind, its cause and its text after
    // the new prefix.
    const Error inner = Error::unavailable("NATIVE_UTILITY_UNAVAILABLE: /usr/bin/sudo");
    const Error outer = Error::wrap("STORE_REFRESH_FAILED_NO_FALLBACK", inner);
    EXPECT_EQ(outer.text(), "STORE_REFRESH_FAILED_NO_FALLBACK: NATIVE_UTILITY_UNAVAILABLE: /usr/bin/sudo");
    EXPECT_TRUE(outer.isUnavailable());
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->text(), inner.text());

    // notFound comes from the ENOENT of the wrapped system error, whose text carries the
    // platform's message; a bare code is never notFound.
    const Error missing = Error::wrap("X", Error::system("open", "/nope", ENOENT));
    EXPECT_EQ(missing.text(), "X: open /nope: No such file or directory");
    EXPECT_TRUE(missing.notFound());
    EXPECT_FALSE(missing.isUnavailable());
    EXPECT_FALSE(Error::code("CODE").notFound());
}

TEST(Path, CleanJoinParentBase) {
    struct Case {
        const char* in;
        const char* clean;
    };
    // Empty input becomes "."; repeated and trailing slashes go; ".." above the root is absorbed
    // ("/../a" gives "/a"), but in a relative path it is kept at the front ("sub/../../x" gives
    // "../x").
    for (const Case& c : {Case{"", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"}, Case{"./x.der", "x.der"},
                          Case{"sub/../x.der", "x.der"}, Case{"sub/../../x", "../x"}, Case{"/../a", "/a"},
                          Case{"a/./b/..", "a"}, Case{"..", ".."}, Case{"../..", "../.."}}) {
        EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    }
    EXPECT_EQ(joinPath("/home/u", ".local", "share", "vexa-certificate-installer"),
              "/home/u/.local/share/vexa-certificate-installer");
    // A bare name has "." as its parent. With a trailing slash the last element is empty, so
    // "/a/b/" keeps "/a/b", while repeated slashes collapse ("/a//b" gives "/a").
    EXPECT_EQ(parentDir("out.json"), ".");
    EXPECT_EQ(parentDir("/etc"), "/");
    EXPECT_EQ(parentDir("/a/b/"), "/a/b");
    EXPECT_EQ(parentDir("/a//b"), "/a");
    EXPECT_EQ(baseName("/usr/sbin/update-ca-certificates"), "update-ca-certificates");
    EXPECT_EQ(baseName("/a/b/"), "b");
}

TEST(Time, FormatsUTCWithTrimmedFraction) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    };
    // Trailing zeros of the fraction are trimmed: 500000000 ns is written ".5", while 1 ns keeps
    // all nine digits. The other cases cover the zero time, the last second of year 9999 and a
    // leap day.
    for (const Case& c :
         {Case{0, 0, "1970-01-01T00:00:00Z"}, Case{1760342950, 500000000, "2025-10-13T08:09:10.5Z"},
          Case{1760342950, 1, "2025-10-13T08:09:10.000000001Z"}, Case{Time::zeroUnixSeconds, 0, "0001-01-01T00:00:00Z"},
          Case{253402300799, 0, "9999-12-31T23:59:59Z"}, Case{951782400, 0, "2000-02-29T00:00:00Z"}}) {
        EXPECT_EQ(formatUTC(Time::fromUnix(c.seconds, c.nanos)), c.text);
    }
}

TEST(Time, ParsesRFC3339KeepingOffset) {
    // The +02:00 offset is 7200 s, so a local 10:09:10 is 08:09:10 in UTC, and the fraction .25 is
    // kept.
    const auto t = parseRFC3339("2026-10-13T10:09:10.25+02:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->offsetSeconds, 7200);
    EXPECT_EQ(formatUTC(*t), "2026-10-13T08:09:10.25Z");
    const auto z = parseRFC3339("2026-10-13T08:09:10.250Z");
    ASSERT_TRUE(z);
    EXPECT_EQ(compareInstants(*t, *z), std::strong_ordering::equal);
    // == also compares the recorded offset, while compareInstants looks at the instant alone.
    EXPECT_NE(*t, *z);  // same instant, other recorded zone

    // Refused: a lower-case "t" or "z", a missing zone, a day that does not exist, hour 24, an
    // empty fraction, an offset without a colon, trailing text, month 13 and fractions without a
    // valid zone.
    for (const char* bad :
         {"", "2026-10-13", "2026-10-13t08:09:10Z", "2026-10-13T08:09:10z", "2026-10-13T08:09:10",
          "2026-02-29T00:00:00Z", "2026-10-13T24:00:00Z", "2026-10-13T08:09:10.Z", "2026-10-13T08:09:10+0200",
          "2026-10-13T08:09:10Z ", "2026-13-01T00:00:00Z", "2026-10-13T08:09:10.1234567890",
          "2026-10-13T08:09:10.1234567890z", "2026-10-13T08:09:10.12345678901x2Z"}) {
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
    }
    EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

// Every accepted time can be written in UTC and read back: instants whose UTC
// year would fall outside 0000 to 9999 are refused, the edges themselves kept.
TEST(Time, AcceptsOnlyInstantsWithAFourDigitUTCYear) {
    // An offset can move an edge without crossing the year bound. The last second of year 9999 at
    // +01:00 is an hour earlier in UTC, and the start of year 0000 at -01:00 is an hour later.
    for (const char* edge : {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
                             "9999-12-31T23:59:59+01:00", "0000-01-01T00:00:00-01:00"}) {
        SCOPED_TRACE(edge);
        const auto t = parseRFC3339(edge);
        ASSERT_TRUE(t);
        const auto again = parseRFC3339(formatUTC(*t));
        ASSERT_TRUE(again) << formatUTC(*t);
        EXPECT_EQ(compareInstants(*t, *again), std::strong_ordering::equal);
    }
    // The reverse moves cross the bound. Taking 23:59:59 at -01:00 back to UTC adds an hour and
    // lands in year 10000, and 00:00:00 at +14:00 moves 14 hours back, before year 0000.
    for (const char* beyond : {"9999-12-31T23:59:59-01:00", "9999-12-31T23:00:00-01:00", "0000-01-01T00:00:00+14:00",
                               "0000-01-01T00:59:59+01:00"}) {
        EXPECT_FALSE(parseRFC3339(beyond)) << beyond;
    }
}

// A fraction may have any number of digits: the first nine are kept, the rest
// dropped without rounding; writing stays at nine digits or fewer.
TEST(Time, ParsesFractionsOfAnyLength) {
    struct Case {
        const char* text;
        std::uint32_t nanos;
        const char* written;
    };
    // The tenth digit is dropped, not rounded ("...7899" keeps 123456789), so thirty nines give
    // 999999999. A 9 in tenth place after nine zeros leaves 0 ns, and the fraction is then not
    // written at all.
    const Case cases[] = {
        {"2026-10-13T08:09:10.5Z", 500000000, "2026-10-13T08:09:10.5Z"},
        {"2026-10-13T08:09:10.123456789Z", 123456789, "2026-10-13T08:09:10.123456789Z"},
        {"2026-10-13T08:09:10.1234567899Z", 123456789, "2026-10-13T08:09:10.123456789Z"},
        {"2026-10-13T08:09:10.999999999999999999999999999999Z", 999999999, "2026-10-13T08:09:10.999999999Z"},
        {"2026-10-13T08:09:10.000000000900000000000000000000Z", 0, "2026-10-13T08:09:10Z"},
        {"2026-10-13T10:09:10.0000000019999+02:00", 1, "2026-10-13T08:09:10.000000001Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parseRFC3339(c.text);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->nanos, c.nanos);
        // Every case names the same second; the last one does so through its +02:00 offset.
        EXPECT_EQ(t->unixSeconds, 1791878950);
        EXPECT_EQ(formatUTC(*t), c.written);
    }
}

}  // namespace
}  // namespace vexa
