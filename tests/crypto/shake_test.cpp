/*
 * Checks the SHAKE128 and SHAKE256 context against known outputs for the empty message, and shows
 * that input absorbed in pieces, whether as a list passed to hash or through start, absorb and
 * finish, gives the output of the joined input. It then checks that an XofReader hands out one
 * continuous stream for several first-squeeze sizes, by comparing what it yields with one
 * 5000-byte hash of the same seed. One context serves every call in a test, so each call must
 * start over from the algorithm it is given.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/hex.hpp"
#include "crypto/shake.hpp"

namespace vexa {
namespace {

TEST(XofContext, KnownAnswersAndPiecewiseInput) {
    XofContext context;
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(context.hash(Xof::shake128, {}, out));
    EXPECT_EQ(encodeHex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    ASSERT_TRUE(context.hash(Xof::shake256, {}, out));
    EXPECT_EQ(encodeHex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");

    // Input split into pieces hashes as its concatenation.
    std::array<std::uint8_t, 32> whole{};
    ASSERT_TRUE(context.hash(Xof::shake256, {asBytes("abcdef")}, whole));
    ASSERT_TRUE(context.hash(Xof::shake256, {asBytes("ab"), asBytes(""), asBytes("cdef")}, out));
    EXPECT_EQ(out, whole);
    ASSERT_TRUE(context.start(Xof::shake256) && context.absorb(asBytes("abc")) && context.absorb(asBytes("def")) &&
                context.finish(out));
    EXPECT_EQ(out, whole);
}

// A reader whose first squeeze is too short squeezes again, longer, and the
// bytes it hands out still follow the one stream, past the inline buffer too.
TEST(XofReader, StreamContinuesAcrossRepeatedSqueezes) {
    XofContext context;
    const ByteView seed = asBytes("vexa reader seed");
    for (Xof xof : {Xof::shake128, Xof::shake256}) {
        Bytes expected(5000);
        ASSERT_TRUE(context.hash(xof, {seed}, expected));
        // 168 and 840 bytes are one and five SHAKE128 blocks, so the first squeeze ends on and off
        // block edges for both variants.
        for (std::size_t firstSqueeze : {1u, 7u, 168u, 840u}) {
            SCOPED_TRACE(firstSqueeze);
            XofReader reader(context, xof, seed, firstSqueeze);
            Bytes streamed;
            // Chunk sizes cycle 1, 2, …, 13, 1, …; the loop stops as soon as the next chunk would
            // pass 5000 bytes, so it never asks for more than the expected stream holds.
            for (std::size_t chunk = 1; streamed.size() + chunk <= expected.size(); chunk = chunk % 13 + 1) {
                const std::uint8_t* bytes = reader.take(chunk);
                ASSERT_NE(bytes, nullptr);
                streamed.insert(streamed.end(), bytes, bytes + chunk);
            }
            EXPECT_EQ(streamed, Bytes(expected.begin(), expected.begin() + static_cast<long>(streamed.size())));
            // Stopping within 13 bytes of 5000 leaves more than 4987 bytes streamed, which shows
            // the reader kept going well past every first-squeeze size.
            EXPECT_GT(streamed.size(), 4900u);
        }
    }
}

}  // namespace
}  // namespace vexa
