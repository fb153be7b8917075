// SHAKE-128 and SHAKE-256 (FIPS 202) through OpenSSL's EVP_MD interface.
// OpenSSL 3.0 squeezes an extendable output only once per absorbed input, so
// XofReader hands out an output stream by squeezing a generous prefix and, in
// the rare case that a reader needs more, squeezing a longer prefix of the same
// stream again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/bytes.hpp"

namespace vexa {

enum class Xof { shake128, shake256 };

// One reusable hashing context. Failures of OpenSSL are reported as false and
// never thrown; a context that could not be allocated fails every call.
class XofContext {
public:
    XofContext() noexcept : context_(EVP_MD_CTX_new()) {}

    // out <- XOF(input[0] || input[1] || ..., out.size())
    bool hash(Xof xof, std::initializer_list<ByteView> input, std::span<std::uint8_t> out) noexcept;

    // The same in steps, for input whose pieces are not known together.
    bool start(Xof xof) noexcept;
    bool absorb(ByteView piece) noexcept;
    bool finish(std::span<std::uint8_t> out) noexcept;

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Reads the output stream XOF(seed) from its start, a few bytes at a time.
// The seed is not copied: it must outlive the reader.
class XofReader {
public:
    XofReader(XofContext& context, Xof xof, ByteView seed, std::size_t firstSqueeze) noexcept
        : context_(context), xof_(xof), seed_(seed), firstSqueeze_(firstSqueeze) {}
    XofReader(const XofReader&) = delete;
    XofReader& operator=(const XofReader&) = delete;

    // The next `count` bytes of the stream (valid until the next call), or
    // nullptr when hashing failed.
    const std::uint8_t* take(std::size_t count) noexcept {
        if (position_ + count > length_ && !squeeze(position_ + count)) return nullptr;
        const std::uint8_t* bytes = data_ + position_;
        position_ += count;
        return bytes;
    }

private:
    static constexpr std::size_t inlineCapacity = 1024;

    bool squeeze(std::size_t atLeast) noexcept;

    XofContext& context_;
    Xof xof_;
    ByteView seed_;
    std::size_t firstSqueeze_;
    std::array<std::uint8_t, inlineCapacity> inline_;
    std::vector<std::uint8_t> extended_;
    const std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t position_ = 0;
};

}  // namespace vexa
