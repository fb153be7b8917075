#include "crypto/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa {
namespace {

TEST(EncodeHex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(encodeHex({}), "");
    EXPECT_EQ(encodeHex(Bytes{0x00, 0xFF, 0x7F, 0x0A}), "00ff7f0a");
}

TEST(DecodeHex, EitherCaseEvenLength) {
    EXPECT_EQ(decodeHex(""), Bytes{});
    EXPECT_EQ(decodeHex("00ff7F"), (Bytes{0x00, 0xFF, 0x7F}));
    EXPECT_EQ(decodeHex("aBcD"), (Bytes{0xAB, 0xCD}));
    for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0x00", "-1"}) {
        EXPECT_FALSE(decodeHex(bad)) << bad;
    }
}

// Every byte value survives the way out and back, and its digits are those
// of the byte (high nibble first).
TEST(Hex, EveryByteRoundTrips) {
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    const std::string text = encodeHex(all);
    ASSERT_EQ(text.size(), 512U);
    EXPECT_EQ(text.substr(0, 6), "000102");
    EXPECT_EQ(text.substr(2 * 0xA5, 2), "a5");
    EXPECT_EQ(text.substr(510), "ff");
    EXPECT_EQ(decodeHex(text), all);
}

}  // namespace
}  // namespace vexa
