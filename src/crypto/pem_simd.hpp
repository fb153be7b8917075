// The AVX2 loops of the PEM decoder. Each does a part of what the portable
// loop of pem.cpp does, and stops where its part ends; the portable loop
// goes on from there. Only called when useAvx2() says so.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::pem_simd {

// How many bytes decodeDigitsAvx2 may write beyond what it decodes.
inline constexpr std::size_t decodeSlack = 8;

// The length of the longest prefix of `text` (n bytes) made only of bytes
// a block's body may hold (base64 digits, "=", space, tab, carriage return,
// line feed), looked at 32 bytes at a time; the last bytes of a text that
// is not a multiple of 32, or of a run that does not end in a whole group,
// are left to the caller, so the result may fall short of the true length.
std::size_t bodyPrefixAvx2(const std::uint8_t* text, std::size_t n) noexcept;

// Decodes groups of 32 base64 digits (no separator, no "=") from `in` (n
// bytes) while there are such groups; writes 24 bytes per group to `out`,
// and up to decodeSlack bytes beyond; returns how many digits it used, a
// multiple of 32.
std::size_t decodeDigitsAvx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) noexcept;

}  // namespace vexa::pem_simd
