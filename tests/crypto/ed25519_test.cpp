/*
 * Checks ed25519Verifies against two published vectors, then against altered copies of the second
 * vector's key, message and signature and inputs of the wrong length. vectors() builds fresh
 * buffers on each call, so a test can copy and change them without affecting the others. fromHex
 * turns each hex constant into bytes, and it is the only place where a bad constant is reported.
 */
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "crypto/hex.hpp"

namespace vexa {
namespace {

Bytes fromHex(std::string_view text) {
    auto bytes = decodeHex(text);
    EXPECT_TRUE(bytes) << text;
    // A string that does not decode has already failed the test above; the empty buffer returned
    // then also makes any later verification fail rather than index past the end.
    return bytes.value_or(Bytes{});
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
    Bytes publicKey;
    Bytes message;
    Bytes signature;
};

std::vector<Vector> vectors() {
    return {
        {fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
         {},
         fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                 "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
        {fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
         {0x72},
         fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                 "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
    };
}

TEST(Ed25519, PublishedVectorsVerify) {
    for (const Vector& v : vectors()) {
        EXPECT_TRUE(ed25519Verifies(v.publicKey, v.message, v.signature)) << encodeHex(v.publicKey);
    }
}

// Any change to the key, the message or the signature, and any key or
// signature of the wrong length, fails.
TEST(Ed25519, AnythingElseFails) {
    const std::vector<Vector> all = vectors();
    // The second vector is used because its message has one byte, so otherMessage[0] below exists;
    // the first vector's message is empty.
    const Vector& v = all[1];
    Bytes otherMessage = v.message;
    otherMessage[0] ^= 0x01;
    Bytes otherSignature = v.signature;
    // Flips the top bit of byte 10, which lies in the first 32-byte half of the 64-byte signature.
    otherSignature[10] ^= 0x80;
    const Bytes shortKey(v.publicKey.begin(), v.publicKey.end() - 1);
    const Bytes longSignature = [&] {
        Bytes s = v.signature;
        s.push_back(0);
        return s;
    }();
    // The first vector's key paired with the second vector's valid message and signature.
    EXPECT_FALSE(ed25519Verifies(all[0].publicKey, v.message, v.signature));
    EXPECT_FALSE(ed25519Verifies(v.publicKey, otherMessage, v.signature));
    EXPECT_FALSE(ed25519Verifies(v.publicKey, {}, v.signature));
    EXPECT_FALSE(ed25519Verifies(v.publicKey, v.message, otherSignature));
    EXPECT_FALSE(ed25519Verifies(shortKey, v.message, v.signature));
    EXPECT_FALSE(ed25519Verifies(v.publicKey, v.message, longSignature));
    EXPECT_FALSE(ed25519Verifies({}, {}, {}));
}

}  // namespace
}  // namespace vexa
