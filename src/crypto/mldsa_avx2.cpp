// The ML-DSA kernels in AVX2: eight coefficients per 256-bit register. Only
// these functions are compiled for AVX2 (through the target attribute, not a
// build flag), and they run only where the CPU reports AVX2.
//
// Montgomery multiplication in 32-bit lanes: the signed 64-bit products of
// the even lanes and of the odd lanes come from two vpmuldq each; t =
// lo32(a * b) * q^-1 comes from one vpmulld with b * q^-1 mod 2^32 (kept
// beside each twiddle); a * b - t * q has zero low halves, so its high halves
// are the result, gathered back into one register with a blend. Every step
// is the portable kernels' step, lane by lane, so both give the same values.
//
// The NTT's layers of half-length 128 to 8 pair whole registers under one
// twiddle; the layers of half-length 4, 2 and 1 pair coefficients inside
// registers, so two registers are rearranged into one holding the low halves
// of the butterflies and one holding the high halves, with a register of
// per-lane twiddles, and put back afterwards.
#include "crypto/mldsa_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define VEXA_AVX2 __attribute__((target("avx2")))

namespace vexa::mldsa::kernels {

namespace {

constexpr std::size_t registerLanes = 8;
constexpr std::size_t registers = n / registerLanes;

// Per-lane twiddles of one in-register layer: for each pair of registers
// (coefficients 16p to 16p + 15), the twiddle of each lane of the register
// holding the butterflies' low halves, and that twiddle times q^-1 mod 2^32.
struct LaneTwiddles {
    alignas(32) std::array<std::array<std::int32_t, registerLanes>, registers / 2> zeta;
    alignas(32) std::array<std::array<std::int32_t, registerLanes>, registers / 2> zetaQinv;
};

// Which coefficient of a pair of registers (A: 0 to 7, B: 8 to 15) each lane
// of the low-halves register holds, for the layers of half-length 4, 2 and 1
// (the arrangements of arrange4, arrange2 and arrange1 below).
constexpr std::array<std::array<std::size_t, registerLanes>, 3> lowHalfOffsets{{
    {0, 1, 2, 3, 8, 9, 10, 11},  // half-length 4
    {0, 1, 8, 9, 4, 5, 12, 13},  // half-length 2
    {0, 8, 2, 10, 4, 12, 6, 14},  // half-length 1
}};

constexpr std::int32_t timesQinv(std::int32_t z) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * qInverse);
}

// layer 0, 1, 2: half-length 4, 2, 1. The forward NTT's block b of a layer of
// half-length len uses zetas[n / (2 len) + b], the inverse's -zetas[n / len - 1 - b].
constexpr LaneTwiddles laneTwiddles(std::size_t layer, bool inverse) {
    const std::size_t len = std::size_t{4} >> layer;
    LaneTwiddles table{};
    for (std::size_t p = 0; p < registers / 2; ++p) {
        for (std::size_t lane = 0; lane < registerLanes; ++lane) {
            const std::size_t block = (16 * p + lowHalfOffsets[layer][lane]) / (2 * len);
            const std::int32_t z = inverse ? -zetas[n / len - 1 - block] : zetas[n / (2 * len) + block];
            table.zeta[p][lane] = z;
            table.zetaQinv[p][lane] = timesQinv(z);
        }
    }
    return table;
}

constexpr std::array<LaneTwiddles, 3> forwardLanes{laneTwiddles(0, false), laneTwiddles(1, false),
                                                   laneTwiddles(2, false)};
constexpr std::array<LaneTwiddles, 3> inverseLanes{laneTwiddles(0, true), laneTwiddles(1, true), laneTwiddles(2, true)};

VEXA_AVX2 inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

VEXA_AVX2 inline void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product of a and b per lane (bQinv = b * q^-1 mod 2^32), in (-q, q)
// for |a * b| < 2^31 * q: montgomeryMultiply of each lane.
VEXA_AVX2 inline __m256i montgomery(__m256i a, __m256i b, __m256i bQinv) {
    const __m256i qv = _mm256_set1_epi32(q);
    const __m256i t = _mm256_mullo_epi32(a, bQinv);
    const __m256i productEven = _mm256_mul_epi32(a, b);
    const __m256i productOdd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const __m256i tqEven = _mm256_mul_epi32(t, qv);
    const __m256i tqOdd = _mm256_mul_epi32(_mm256_srli_epi64(t, 32), qv);
    const __m256i even = _mm256_srli_epi64(_mm256_sub_epi64(productEven, tqEven), 32);
    const __m256i odd = _mm256_sub_epi64(productOdd, tqOdd);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// reduce() per lane.
VEXA_AVX2 inline __m256i reduce(__m256i a) {
    const __m256i quotient = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    return _mm256_sub_epi32(a, _mm256_mullo_epi32(quotient, _mm256_set1_epi32(q)));
}

// The forward butterfly: (lo, hi) <- (lo + z hi, lo - z hi).
VEXA_AVX2 inline void butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zQinv) {
    const __m256i t = montgomery(hi, z, zQinv);
    hi = _mm256_sub_epi32(lo, t);
    lo = _mm256_add_epi32(lo, t);
}

// The inverse butterfly: (lo, hi) <- (reduce(lo + hi), z (lo - hi)).
VEXA_AVX2 inline void inverseButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zQinv) {
    const __m256i t = lo;
    lo = reduce(_mm256_add_epi32(t, hi));
    hi = montgomery(_mm256_sub_epi32(t, hi), z, zQinv);
}

// The three in-register arrangements: (a, b) -> (low halves, high halves) and back.
VEXA_AVX2 inline void arrange4(__m256i& a, __m256i& b) {
    const __m256i lo = _mm256_permute2x128_si256(a, b, 0x20);
    const __m256i hi = _mm256_permute2x128_si256(a, b, 0x31);
    a = lo;
    b = hi;
}

VEXA_AVX2 inline void arrange2(__m256i& a, __m256i& b) {
    const __m256i lo = _mm256_unpacklo_epi64(a, b);
    const __m256i hi = _mm256_unpackhi_epi64(a, b);
    a = lo;
    b = hi;
}

VEXA_AVX2 inline void arrange1(__m256i& a, __m256i& b) {
    const __m256i lo = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    const __m256i hi = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    a = lo;
    b = hi;
}

// arrange4 and arrange2 are their own inverses; arrange1's inverse is this.
VEXA_AVX2 inline void restore1(__m256i& lo, __m256i& hi) {
    const __m256i a = _mm256_blend_epi32(lo, _mm256_slli_epi64(hi, 32), 0xAA);
    const __m256i b = _mm256_blend_epi32(_mm256_srli_epi64(lo, 32), hi, 0xAA);
    lo = a;
    hi = b;
}

VEXA_AVX2 void nttAvx2(Poly& w) {
    std::int32_t* const c = w.data();
    std::size_t m = 0;
    for (std::size_t len = 128; len >= registerLanes; len /= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            ++m;
            const __m256i z = _mm256_set1_epi32(zetas[m]);
            const __m256i zQinv = _mm256_set1_epi32(timesQinv(zetas[m]));
            for (std::size_t j = start; j < start + len; j += registerLanes) {
                __m256i lo = load(c + j);
                __m256i hi = load(c + j + len);
                butterfly(lo, hi, z, zQinv);
                store(c + j, lo);
                store(c + j + len, hi);
            }
        }
    }
    for (std::size_t p = 0; p < registers / 2; ++p) {
        std::int32_t* const pair = c + 2 * registerLanes * p;
        __m256i a = load(pair);
        __m256i b = load(pair + registerLanes);
        arrange4(a, b);
        butterfly(a, b, load(forwardLanes[0].zeta[p].data()), load(forwardLanes[0].zetaQinv[p].data()));
        arrange4(a, b);
        arrange2(a, b);
        butterfly(a, b, load(forwardLanes[1].zeta[p].data()), load(forwardLanes[1].zetaQinv[p].data()));
        arrange2(a, b);
        arrange1(a, b);
        butterfly(a, b, load(forwardLanes[2].zeta[p].data()), load(forwardLanes[2].zetaQinv[p].data()));
        restore1(a, b);
        store(pair, a);
        store(pair + registerLanes, b);
    }
}

VEXA_AVX2 void nttInverseAvx2(Poly& w) {
    std::int32_t* const c = w.data();
    for (std::size_t p = 0; p < registers / 2; ++p) {
        std::int32_t* const pair = c + 2 * registerLanes * p;
        __m256i a = load(pair);
        __m256i b = load(pair + registerLanes);
        arrange1(a, b);
        inverseButterfly(a, b, load(inverseLanes[2].zeta[p].data()), load(inverseLanes[2].zetaQinv[p].data()));
        restore1(a, b);
        arrange2(a, b);
        inverseButterfly(a, b, load(inverseLanes[1].zeta[p].data()), load(inverseLanes[1].zetaQinv[p].data()));
        arrange2(a, b);
        arrange4(a, b);
        inverseButterfly(a, b, load(inverseLanes[0].zeta[p].data()), load(inverseLanes[0].zetaQinv[p].data()));
        arrange4(a, b);
        store(pair, a);
        store(pair + registerLanes, b);
    }
    for (std::size_t len = registerLanes; len < n; len *= 2) {
        for (std::size_t start = 0, block = 0; start < n; start += 2 * len, ++block) {
            const std::int32_t zeta = -zetas[n / len - 1 - block];
            const __m256i z = _mm256_set1_epi32(zeta);
            const __m256i zQinv = _mm256_set1_epi32(timesQinv(zeta));
            for (std::size_t j = start; j < start + len; j += registerLanes) {
                __m256i lo = load(c + j);
                __m256i hi = load(c + j + len);
                inverseButterfly(lo, hi, z, zQinv);
                store(c + j, lo);
                store(c + j + len, hi);
            }
        }
    }
    const __m256i scale = _mm256_set1_epi32(inverseNttScale);
    const __m256i scaleQinv = _mm256_set1_epi32(timesQinv(inverseNttScale));
    const __m256i qv = _mm256_set1_epi32(q);
    for (std::size_t i = 0; i < n; i += registerLanes) {
        const __m256i x = montgomery(load(c + i), scale, scaleQinv);
        store(c + i, _mm256_add_epi32(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), qv)));
    }
}

VEXA_AVX2 inline __m256i product(const std::int32_t* a, const std::int32_t* b) {
    const __m256i bv = load(b);
    return montgomery(load(a), bv, _mm256_mullo_epi32(bv, _mm256_set1_epi32(static_cast<std::int32_t>(qInverse))));
}

VEXA_AVX2 void multiplyAddAvx2(Poly& acc, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < n; i += registerLanes) {
        store(acc.data() + i, _mm256_add_epi32(load(acc.data() + i), product(a.data() + i, b.data() + i)));
    }
}

VEXA_AVX2 void multiplySubtractAvx2(Poly& acc, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < n; i += registerLanes) {
        store(acc.data() + i, _mm256_sub_epi32(load(acc.data() + i), product(a.data() + i, b.data() + i)));
    }
}

constexpr Kernels avx2Kernels{nttAvx2, nttInverseAvx2, multiplyAddAvx2, multiplySubtractAvx2};

}  // namespace

const Kernels* avx2() noexcept { return __builtin_cpu_supports("avx2") ? &avx2Kernels : nullptr; }

}  // namespace vexa::mldsa::kernels

#else

namespace vexa::mldsa::kernels {

const Kernels* avx2() noexcept { return nullptr; }

}  // namespace vexa::mldsa::kernels

#endif
