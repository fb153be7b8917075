// The portable ML-DSA kernels and the choice between them and the AVX2 ones.
#include "crypto/mldsa_kernels.hpp"

#include <atomic>

namespace vexa::mldsa::kernels {

namespace {

// NTT (FIPS 204 Algorithm 41). Input |w| < q gives output |w| < 9q.
void ntt(Poly& w) {
    std::size_t m = 0;
    for (std::size_t len = 128; len >= 1; len /= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const std::int32_t z = zetas[++m];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::int32_t t = montgomeryMultiply(z, w[j + len]);
                w[j + len] = w[j] - t;
                w[j] = w[j] + t;
            }
        }
    }
}

// NTT^-1 (Algorithm 42) of a polynomial whose coefficients carry one extra
// factor 2^-32 from a Montgomery product; that factor is removed here.
// Input |w| < 16q; output in [0, q).
void nttInverse(Poly& w) {
    std::size_t m = n;
    for (std::size_t len = 1; len < n; len *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const std::int32_t z = -zetas[--m];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::int32_t t = w[j];
                w[j] = reduce(t + w[j + len]);
                w[j + len] = montgomeryMultiply(z, t - w[j + len]);
            }
        }
    }
    for (std::int32_t& coefficient : w) {
        coefficient = montgomeryMultiply(inverseNttScale, coefficient);
        coefficient += (coefficient >> 31) & q;
    }
}

// MultiplyNTT (Algorithm 45), accumulated: acc += a o b, each product scaled by 2^-32.
void multiplyAdd(Poly& acc, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += montgomeryMultiply(a[i], b[i]);
}

// acc -= a o b, each product scaled by 2^-32.
void multiplySubtract(Poly& acc, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < n; ++i) acc[i] -= montgomeryMultiply(a[i], b[i]);
}

constexpr Kernels portableKernels{ntt, nttInverse, multiplyAdd, multiplySubtract};

std::atomic<bool> portableOnlyRequested{false};

}  // namespace

const Kernels& portable() noexcept { return portableKernels; }

const Kernels& active() noexcept {
    static const Kernels* const best = avx2();
    if (best == nullptr || portableOnlyRequested.load(std::memory_order_relaxed)) return portableKernels;
    return *best;
}

void preferPortable(bool portableOnly) noexcept {
    portableOnlyRequested.store(portableOnly, std::memory_order_relaxed);
}

}  // namespace vexa::mldsa::kernels
