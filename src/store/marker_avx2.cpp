// The AVX2 loop of marker_simd.hpp, compiled for AVX2 in this function
// alone (the rest of the program keeps the baseline instruction set).
#include <immintrin.h>

#include "store/marker_simd.hpp"

namespace vexa::marker_simd {
namespace {

// The 32 bytes at `at` that are `upper` in either case (bit 5 cleared).
__attribute__((target("avx2"))) inline __m256i letter(const std::uint8_t* at, char upper) noexcept {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_cmpeq_epi8(_mm256_and_si256(in, _mm256_set1_epi8(static_cast<char>(0xDF))), _mm256_set1_epi8(upper));
}

}  // namespace

__attribute__((target("avx2"))) bool markerRunAvx2(const std::uint8_t* der, std::size_t n,
                                                   std::size_t& checked) noexcept {
    // The farthest byte a start looks at is 12 after it (the fourth letter,
    // four bytes apart), so 32 starts need 44 bytes.
    constexpr std::size_t reach = 12;
    std::size_t i = 0;
    for (; i + 32 + reach <= n; i += 32) {
        const __m256i v = letter(der + i, 'V');
        if (_mm256_testz_si256(v, v) != 0) continue;
        const __m256i one = _mm256_and_si256(_mm256_and_si256(letter(der + i + 1, 'E'), letter(der + i + 2, 'X')),
                                             letter(der + i + 3, 'A'));
        const __m256i two = _mm256_and_si256(_mm256_and_si256(letter(der + i + 2, 'E'), letter(der + i + 4, 'X')),
                                             letter(der + i + 6, 'A'));
        const __m256i four = _mm256_and_si256(_mm256_and_si256(letter(der + i + 4, 'E'), letter(der + i + 8, 'X')),
                                              letter(der + i + 12, 'A'));
        const __m256i found = _mm256_and_si256(v, _mm256_or_si256(_mm256_or_si256(one, two), four));
        if (_mm256_testz_si256(found, found) == 0) return true;
    }
    checked = i;
    return false;
}

}  // namespace vexa::marker_simd
