#include "crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

// FIPS 180-4 examples (and the empty message).
TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(digest(asBytes(c.message)), c.digest) << c.message.size();
}

// The reused context starts afresh for every message: each digest equals a
// one-shot digest of its own, whatever came before, in any thread.
TEST(Sha256, ReusedContextKeepsNothingBetweenMessages) {
    const auto oneShot = [](const Bytes& data) {
        Sha256Digest md{};
        unsigned int length = 0;
        EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &length, EVP_sha256(), nullptr), 1);
        return md;
    };
    const auto check = [&oneShot] {
        for (std::size_t size : {0u, 1u, 55u, 56u, 64u, 1500u, 65u, 0u}) {
            Bytes data(size);
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + size);
            EXPECT_EQ(sha256(data), oneShot(data)) << size;
        }
    };
    check();
    std::thread other(check);
    other.join();
}

}  // namespace
}  // namespace vexa
