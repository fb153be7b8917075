// The AVX2 ML-DSA kernels against the portable ones: the same inputs must give
// exactly the same coefficients, over random polynomials and over polynomials
// at the edges of the ranges each kernel accepts. The portable kernels are in
// turn checked here against the definition of the NTT (evaluation at the odd
// powers of zeta), so that the pair is not only consistent but right.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/mldsa_kernels.hpp"

namespace vexa::mldsa::kernels {
namespace {

struct NamedPoly {
    std::string name;
    Poly poly;
};

// Polynomials with every coefficient in (-bound, bound): both extremes, mixed
// signs, single spikes, and random ones over the whole range.
std::vector<NamedPoly> inputs(std::int32_t bound, std::mt19937& random) {
    const std::int32_t top = bound - 1;
    std::vector<NamedPoly> polys;
    auto add = [&polys](std::string name, auto coefficient) {
        NamedPoly entry{std::move(name), {}};
        for (std::size_t i = 0; i < n; ++i) entry.poly[i] = coefficient(i);
        polys.push_back(std::move(entry));
    };
    add("all +max", [top](std::size_t) { return top; });
    add("all -max", [top](std::size_t) { return -top; });
    add("alternating", [top](std::size_t i) { return i % 2 == 0 ? top : -top; });
    add("halves", [top](std::size_t i) { return i < n / 2 ? top : -top; });
    add("zero", [](std::size_t) { return 0; });
    for (std::size_t spike : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, n - 1}) {
        add("spike at " + std::to_string(spike), [top, spike](std::size_t i) { return i == spike ? -top : 0; });
    }
    std::uniform_int_distribution<std::int32_t> anywhere(-top, top);
    for (int round = 0; round < 200; ++round) {
        add("random " + std::to_string(round), [&](std::size_t) { return anywhere(random); });
    }
    return polys;
}

class Avx2Kernels : public testing::Test {
protected:
    void SetUp() override {
        if (avx2() == nullptr) GTEST_SKIP() << "this CPU has no AVX2";
    }
    const Kernels& scalar = portable();
    std::mt19937 random{20261217};
};

TEST_F(Avx2Kernels, NttMatchesPortable) {
    for (const NamedPoly& input : inputs(nttInputBound, random)) {
        SCOPED_TRACE(input.name);
        Poly expected = input.poly;
        Poly actual = input.poly;
        scalar.ntt(expected);
        avx2()->ntt(actual);
        ASSERT_EQ(actual, expected);
    }
}

TEST_F(Avx2Kernels, NttInverseMatchesPortable) {
    for (const NamedPoly& input : inputs(nttInverseInputBound, random)) {
        SCOPED_TRACE(input.name);
        Poly expected = input.poly;
        Poly actual = input.poly;
        scalar.nttInverse(expected);
        avx2()->nttInverse(actual);
        ASSERT_EQ(actual, expected);
        for (std::int32_t coefficient : actual) ASSERT_TRUE(coefficient >= 0 && coefficient < q) << coefficient;
    }
}

// The products as verification uses them: a from the uniform sampler in
// [0, q), b an NTT output (|b| < 9q), the accumulator a running sum of at most
// eight products, taken here at the most it can hold.
TEST_F(Avx2Kernels, ProductsMatchPortable) {
    std::vector<NamedPoly> left = inputs(q, random);
    for (NamedPoly& entry : left) {
        for (std::int32_t& coefficient : entry.poly) coefficient = coefficient < 0 ? -coefficient : coefficient;
    }
    const std::vector<NamedPoly> right = inputs(9 * q, random);
    const std::vector<NamedPoly> accumulators = inputs(8 * q, random);
    ASSERT_EQ(left.size(), right.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Every left polynomial meets the right ones of two other shapes, so
        // that extremes meet randoms as well as each other.
        for (std::size_t shift : {std::size_t{0}, std::size_t{3}, left.size() / 2}) {
            const NamedPoly& b = right[(i + shift) % right.size()];
            const NamedPoly& acc = accumulators[(i + 2 * shift) % accumulators.size()];
            SCOPED_TRACE(left[i].name + " x " + b.name + " onto " + acc.name);
            for (auto operation : {&Kernels::multiplyAdd, &Kernels::multiplySubtract}) {
                Poly expected = acc.poly;
                Poly actual = acc.poly;
                (scalar.*operation)(expected, left[i].poly, b.poly);
                (avx2()->*operation)(actual, left[i].poly, b.poly);
                ASSERT_EQ(actual, expected);
            }
        }
    }
}

// Verification runs on the AVX2 kernels where the CPU has them, and on the
// portable ones while the tests ask for those.
TEST(KernelChoice, AvailableAvx2IsUsedUnlessPortableIsPreferred) {
    const Kernels* const best = avx2() != nullptr ? avx2() : &portable();
    EXPECT_EQ(&active(), best);
    preferPortable(true);
    EXPECT_EQ(&active(), &portable());
    preferPortable(false);
    EXPECT_EQ(&active(), best);
}

// ---------------------------------------------------------------------------
// The portable kernels against the definitions they carry out.

std::int64_t modQ(std::int64_t x) { return ((x % q) + q) % q; }

// NTT(w)[i] = sum_j w[j] * zeta^((2 BitRev8(i) + 1) j), with the NTT's output
// in Montgomery-free form: the forward NTT's twiddles carry R and each product
// removes it, so the output is the plain evaluation modulo q.
TEST(PortableKernels, NttEvaluatesAtTheOddPowersOfZeta) {
    std::mt19937 random{34};
    for (const NamedPoly& input : inputs(nttInputBound, random)) {
        if (input.name.starts_with("random ") && input.name != "random 0") continue;  // one random is enough here
        SCOPED_TRACE(input.name);
        Poly transformed = input.poly;
        portable().ntt(transformed);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t root = powMod(zeta, 2 * bitReverse8(static_cast<unsigned>(i)) + 1);
            std::int64_t sum = 0;
            std::uint64_t power = 1;
            for (std::size_t j = 0; j < n; ++j) {
                sum = modQ(sum + modQ(input.poly[j]) * static_cast<std::int64_t>(power));
                power = power * root % q;
            }
            ASSERT_EQ(modQ(transformed[i]), sum) << "coefficient " << i;
        }
    }
}

// NTT^-1 of NTT(w) times 1 in a Montgomery product is w: the product adds the
// factor 2^-32 that the inverse expects and removes.
TEST(PortableKernels, InverseUndoesTheNtt) {
    std::mt19937 random{35};
    Poly one;
    one.fill(1);
    for (const NamedPoly& input : inputs(nttInputBound, random)) {
        SCOPED_TRACE(input.name);
        Poly transformed = input.poly;
        portable().ntt(transformed);
        Poly scaled{};
        portable().multiplyAdd(scaled, transformed, one);
        portable().nttInverse(scaled);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(scaled[i], modQ(input.poly[i])) << "coefficient " << i;
    }
}

}  // namespace
}  // namespace vexa::mldsa::kernels
