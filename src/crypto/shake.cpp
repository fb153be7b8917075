#include "crypto/shake.hpp"

#include <algorithm>
#include <new>

namespace vexa {

namespace {

// Fetched once: an implicit fetch on every initialisation costs a lookup per hash.
const EVP_MD* algorithm(Xof xof) noexcept {
    static EVP_MD* const shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    static EVP_MD* const shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    return xof == Xof::shake128 ? shake128 : shake256;
}

}  // namespace

bool XofContext::start(Xof xof) noexcept {
    return context_ && EVP_DigestInit_ex(context_.get(), algorithm(xof), nullptr) == 1;
}

bool XofContext::absorb(ByteView piece) noexcept {
    return piece.empty() || EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) == 1;
}

bool XofContext::finish(std::span<std::uint8_t> out) noexcept {
    return EVP_DigestFinalXOF(context_.get(), out.data(), out.size()) == 1;
}

bool XofContext::hash(Xof xof, std::initializer_list<ByteView> input, std::span<std::uint8_t> out) noexcept {
    if (!start(xof)) return false;
    for (ByteView piece : input) {
        if (!absorb(piece)) return false;
    }
    return finish(out);
}

bool XofReader::squeeze(std::size_t atLeast) noexcept {
    const std::size_t length = std::max({atLeast, firstSqueeze_, 2 * length_});
    std::span<std::uint8_t> out;
    if (length <= inline_.size()) {
        out = std::span(inline_).first(length);
    } else {
        try {
            extended_.resize(length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        out = extended_;
    }
    // The stream is squeezed again from its start; the prefix already read is
    // the same bytes, so the position stays where it was.
    if (!context_.hash(xof_, {seed_}, out)) return false;
    data_ = out.data();
    length_ = length;
    return true;
}

}  // namespace vexa
