// The AVX2 loops of pem_simd.hpp, compiled for AVX2 function by function
// (the rest of the program keeps the baseline instruction set), so they may
// only run where useAvx2() found the instructions.
//
// Base64 digits are told apart and turned into their values with two table
// look-ups per 16 bytes, by the high and by the low half of each byte:
// every byte that is not a digit sets a bit in both looked-up values, and a
// digit's value is the byte plus an offset chosen by its high half ("/"
// apart). The values of four digits are then packed into three bytes with
// two multiply-adds and a shuffle.
#include "crypto/pem_simd.hpp"

#include <immintrin.h>

#include <bit>

namespace vexa::pem_simd {
namespace {

struct DigitTables {
    __m256i low, high, shift;
};

__attribute__((target("avx2"))) DigitTables digitTables() noexcept {
    // Bits of the low table: 0x01 not a digit for high half 2 (except
    // "+" and "/"), 0x02 for 3 (except "0" to "9"), 0x04 for 4 and 6 (the
    // position before "A" and "a"), 0x08 for 5 and 7 (after "Z" and "z"),
    // 0x10 for every other high half.
    const __m128i low =
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i high =
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // The offset by high half; index 1 is "/" (high half 2, less one).
    const __m128i shift = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    return {_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high), _mm256_broadcastsi128_si256(shift)};
}

// Bytes that are not base64 digits: non-zero lanes.
__attribute__((target("avx2"))) inline __m256i nonDigits(__m256i in, const DigitTables& t,
                                                         __m256i& highHalves) noexcept {
    const __m256i mask = _mm256_set1_epi8(0x2F);
    highHalves = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask);
    const __m256i lowHalves = _mm256_and_si256(in, mask);
    return _mm256_and_si256(_mm256_shuffle_epi8(t.low, lowHalves), _mm256_shuffle_epi8(t.high, highHalves));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t bodyPrefixAvx2(const std::uint8_t* text, std::size_t n) noexcept {
    const DigitTables t = digitTables();
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        __m256i highHalves;
        const __m256i digit = _mm256_cmpeq_epi8(nonDigits(in, t, highHalves), zero);
        const __m256i other =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('\n')),
                                            _mm256_cmpeq_epi8(in, _mm256_set1_epi8('='))),
                            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8(' ')),
                                                            _mm256_cmpeq_epi8(in, _mm256_set1_epi8('\t'))),
                                            _mm256_cmpeq_epi8(in, _mm256_set1_epi8('\r'))));
        const auto body = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, other)));
        if (body != 0xFFFFFFFFU) return i + static_cast<std::size_t>(std::countr_one(body));
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t decodeDigitsAvx2(const std::uint8_t* in, std::size_t n,
                                                             std::uint8_t* out) noexcept {
    const DigitTables t = digitTables();
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                           9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t used = 0;
    for (; used + 32 <= n; used += 32, out += 24) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + used));
        __m256i highHalves;
        const __m256i bad = nonDigits(text, t, highHalves);
        if (_mm256_testz_si256(bad, bad) == 0) break;
        const __m256i shift = _mm256_shuffle_epi8(t.shift, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), highHalves));
        const __m256i values = _mm256_add_epi8(text, shift);
        // [a b c d] -> [a<<6|b, c<<6|d] -> a<<18|b<<12|c<<6|d, its three
        // bytes then put first to last.
        const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    }
    return used;
}

}  // namespace vexa::pem_simd
