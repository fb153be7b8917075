// The arithmetic kernels of ML-DSA verification: the NTT, its inverse and the
// products in the NTT domain, in a portable form and, on x86-64 CPUs that have
// them, in AVX2. Both forms compute exactly the same values (the same
// Montgomery and Barrett steps in the same order), so either can stand in for
// the other and each is the other's oracle in the tests.
//
// Polynomials hold signed 32-bit coefficients modulo q. Montgomery
// multiplication uses R = 2^32, so the twiddle factors are stored
// pre-multiplied by R.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexa::mldsa::kernels {

inline constexpr std::int32_t q = 8380417;
inline constexpr std::size_t n = 256;
inline constexpr std::uint32_t qInverse = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(q) * qInverse == 1);

using Poly = std::array<std::int32_t, n>;

constexpr std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent) {
    std::uint64_t result = 1;
    for (base %= q; exponent > 0; exponent >>= 1) {
        if (exponent & 1) result = result * base % q;
        base = base * base % q;
    }
    return result;
}

// Centres x in [0, q) into (-q/2, q/2].
constexpr std::int32_t centered(std::uint64_t x) {
    const auto value = static_cast<std::int32_t>(x);
    return value > q / 2 ? value - q : value;
}

// MontgomeryReduce (FIPS 204 Algorithm 49): a * 2^-32 mod q, in (-q, q) for
// |a| < 2^31 * q.
constexpr std::int32_t montgomeryReduce(std::int64_t a) {
    const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * qInverse);
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * q) >> 32);
}

constexpr std::int32_t montgomeryMultiply(std::int32_t a, std::int32_t b) {
    return montgomeryReduce(static_cast<std::int64_t>(a) * b);
}

// A representative of a mod q with |result| <= 6283009, for |a| < 2^31 - 2^22.
constexpr std::int32_t reduce(std::int32_t a) { return a - ((a + (1 << 22)) >> 23) * q; }

inline constexpr std::uint64_t zeta = 1753;  // a primitive 512th root of unity modulo q
inline constexpr std::uint64_t montgomeryR = (std::uint64_t{1} << 32) % q;
static_assert(powMod(zeta, n) == q - 1, "zeta has order 512");

constexpr unsigned bitReverse8(unsigned x) {
    unsigned result = 0;
    for (int bit = 0; bit < 8; ++bit) result |= ((x >> bit) & 1u) << (7 - bit);
    return result;
}

// zetas[i] = zeta^BitRev8(i) mod q, in Montgomery form. The NTT's layer of
// half-length len uses zetas[n / (2 * len) + block] for its blocks in order.
inline constexpr std::array<std::int32_t, n> zetas = [] {
    std::array<std::int32_t, n> table{};
    for (unsigned i = 0; i < n; ++i) table[i] = centered(powMod(zeta, bitReverse8(i)) * montgomeryR % q);
    return table;
}();

// Undoes the 2^-32 of one Montgomery product and scales by 256^-1: 2^64 / 256 mod q.
inline constexpr std::int32_t inverseNttScale = centered(montgomeryR * montgomeryR % q * powMod(n, q - 2) % q);

// The ranges each kernel accepts (and the tests drive them to):
//   ntt: |w| < q in, |w| < 9q out.
//   nttInverse: |w| < 16q in (one extra factor 2^-32, removed here), [0, q) out.
//   multiplyAdd / multiplySubtract: acc +-= a o b * 2^-32 for |a * b| < 2^31 * q;
//     each product lies in (-q, q), and acc must stay within int32.
inline constexpr std::int32_t nttInputBound = q;
inline constexpr std::int32_t nttInverseInputBound = 16 * q;

struct Kernels {
    void (*ntt)(Poly& w);
    void (*nttInverse)(Poly& w);
    void (*multiplyAdd)(Poly& acc, const Poly& a, const Poly& b);
    void (*multiplySubtract)(Poly& acc, const Poly& a, const Poly& b);
};

// The portable kernels.
const Kernels& portable() noexcept;

// The AVX2 kernels, or nullptr where this CPU (or this build's target) has no AVX2.
const Kernels* avx2() noexcept;

// The kernels verification uses: AVX2 where the CPU has it, else the portable ones.
const Kernels& active() noexcept;

// For the tests: makes active() answer the portable kernels (true) or the best
// the CPU offers (false) from the next verification on.
void preferPortable(bool portableOnly) noexcept;

}  // namespace vexa::mldsa::kernels
