// ML-DSA verification, written from FIPS 204. Each step is one function named
// after the algorithm it carries out, with the algorithm's number beside it.
//
// Arithmetic: polynomials hold signed 32-bit coefficients modulo q. The NTT,
// its inverse and the products in the NTT domain are the kernels of
// mldsa_kernels.hpp (AVX2 where the CPU has it). Coefficients are kept small
// enough for int32 by the bounds noted at each step and brought to [0, q)
// only where an algorithm needs the canonical value (Decompose).
#include "crypto/mldsa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

#include "crypto/mldsa_kernels.hpp"
#include "crypto/shake.hpp"

namespace vexa::mldsa {

namespace {

using kernels::n;
using kernels::Poly;
using kernels::q;

constexpr int d = 13;

constexpr std::size_t seedBytes = 32;    // rho
constexpr std::size_t trBytes = 64;      // tr = H(pk)
constexpr std::size_t muBytes = 64;      // mu = H(tr || M')
constexpr std::size_t t1Bits = 10;       // bitlen(q - 1) - d
constexpr std::size_t maxK = 8;
constexpr std::size_t maxL = 7;

// ---------------------------------------------------------------------------
// Parameter sets (FIPS 204 Table 1) and the sizes that follow from them.

struct Parameters {
    std::size_t k;
    std::size_t l;
    int tau;
    std::size_t lambda;
    int gamma1Bits;  // gamma1 = 2^gamma1Bits
    std::int32_t gamma2;
    std::int32_t beta;
    std::size_t omega;

    constexpr std::int32_t gamma1() const { return std::int32_t{1} << gamma1Bits; }
    constexpr std::size_t cTildeBytes() const { return lambda / 4; }
    constexpr std::size_t zBits() const { return static_cast<std::size_t>(gamma1Bits) + 1; }  // bitlen(2*gamma1 - 1)
    // m = (q - 1) / (2 * gamma2), the number of high-bit values
    constexpr std::int32_t highBitValues() const { return (q - 1) / (2 * gamma2); }
    constexpr std::size_t w1Bits() const {
        std::size_t bits = 0;
        for (std::int32_t top = highBitValues() - 1; top > 0; top >>= 1) ++bits;
        return bits;
    }
    constexpr std::size_t polyZBytes() const { return n * zBits() / 8; }
    constexpr std::size_t polyW1Bytes() const { return n * w1Bits() / 8; }
    constexpr std::size_t publicKeyBytes() const { return seedBytes + k * n * t1Bits / 8; }
    constexpr std::size_t signatureBytes() const { return cTildeBytes() + l * polyZBytes() + omega + k; }
};

constexpr Parameters mlDsa44{4, 4, 39, 128, 17, (q - 1) / 88, 78, 80};
constexpr Parameters mlDsa65{6, 5, 49, 192, 19, (q - 1) / 32, 196, 55};
constexpr Parameters mlDsa87{8, 7, 60, 256, 19, (q - 1) / 32, 120, 75};

static_assert(mlDsa44.publicKeyBytes() == 1312 && mlDsa44.signatureBytes() == 2420);
static_assert(mlDsa65.publicKeyBytes() == 1952 && mlDsa65.signatureBytes() == 3309);
static_assert(mlDsa87.publicKeyBytes() == 2592 && mlDsa87.signatureBytes() == 4627);
static_assert(mlDsa44.w1Bits() == 6 && mlDsa65.w1Bits() == 4 && mlDsa87.w1Bits() == 4);

constexpr const Parameters& parameters(ParameterSet set) noexcept {
    switch (set) {
        case ParameterSet::mlDsa44: return mlDsa44;
        case ParameterSet::mlDsa65: return mlDsa65;
        case ParameterSet::mlDsa87: break;
    }
    return mlDsa87;
}

// ---------------------------------------------------------------------------
// Bit packing (Algorithms 16 to 21) over little-endian bit strings.

// Reads n values of `bits` bits each from `in` (n * bits / 8 bytes).
void unpackValues(const std::uint8_t* in, std::size_t bits, std::array<std::uint32_t, n>& values) {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::size_t total = n * bits / 8;
    // Each value lies within the 8 bytes from the byte of its first bit
    // (bits <= 20 plus a shift of at most 7); those 8 bytes are read as one
    // little-endian word while they lie inside the input, and the last few
    // values bit by bit.
    std::size_t i = 0;
    for (; i < n && i * bits / 8 + 8 <= total; ++i) {
        std::uint64_t buffer = 0;
        std::memcpy(&buffer, in + i * bits / 8, sizeof buffer);
        if constexpr (std::endian::native == std::endian::big) buffer = std::byteswap(buffer);
        values[i] = static_cast<std::uint32_t>((buffer >> (i * bits % 8)) & mask);
    }
    for (; i < n; ++i) {
        std::uint32_t value = 0;
        for (std::size_t bit = 0; bit < bits; ++bit) {
            const std::size_t at = i * bits + bit;
            value |= static_cast<std::uint32_t>((in[at / 8] >> (at % 8)) & 1u) << bit;
        }
        values[i] = value;
    }
}

// SimpleBitPack (Algorithm 16) for coefficients in [0, 2^bits).
void simpleBitPack(const Poly& w, std::size_t bits, std::uint8_t* out) {
    std::uint64_t buffer = 0;
    std::size_t buffered = 0;
    for (std::int32_t coefficient : w) {
        buffer |= static_cast<std::uint64_t>(coefficient) << buffered;
        buffered += bits;
        while (buffered >= 8) {
            *out++ = static_cast<std::uint8_t>(buffer);
            buffer >>= 8;
            buffered -= 8;
        }
    }
}

// SimpleBitUnpack (Algorithm 18): every bit pattern is a valid coefficient.
void simpleBitUnpack(const std::uint8_t* in, std::size_t bits, Poly& w) {
    std::array<std::uint32_t, n> values;
    unpackValues(in, bits, values);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::int32_t>(values[i]);
}

// BitUnpack (Algorithm 19) with a = b - 1: coefficients b - v for v in [0, 2b).
void bitUnpack(const std::uint8_t* in, std::size_t bits, std::int32_t b, Poly& w) {
    std::array<std::uint32_t, n> values;
    unpackValues(in, bits, values);
    for (std::size_t i = 0; i < n; ++i) w[i] = b - static_cast<std::int32_t>(values[i]);
}

using Hints = std::array<std::array<std::uint8_t, n>, maxK>;

// HintBitUnpack (Algorithm 21). y holds omega positions followed by k running
// counts. Refuses counts that fall or pass omega, positions that do not
// strictly increase within a polynomial, and non-zero unused positions, so
// that every hint vector has exactly one encoding.
bool hintBitUnpack(const Parameters& p, std::span<const std::uint8_t> y, Hints& h) {
    for (std::size_t i = 0; i < p.k; ++i) h[i].fill(0);
    std::size_t index = 0;
    for (std::size_t i = 0; i < p.k; ++i) {
        const std::size_t end = y[p.omega + i];
        if (end < index || end > p.omega) return false;
        const std::size_t first = index;
        for (; index < end; ++index) {
            if (index > first && y[index - 1] >= y[index]) return false;
            h[i][y[index]] = 1;
        }
    }
    for (; index < p.omega; ++index) {
        if (y[index] != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Key and signature encodings (Algorithms 23, 27, 28).

struct PublicKey {
    ByteView rho;
    std::array<Poly, maxK> t1;
};

// pkDecode (Algorithm 23). The length has been checked by the caller.
void pkDecode(const Parameters& p, ByteView pk, PublicKey& key) {
    key.rho = pk.first(seedBytes);
    const std::size_t polyBytes = n * t1Bits / 8;
    for (std::size_t i = 0; i < p.k; ++i) simpleBitUnpack(pk.data() + seedBytes + i * polyBytes, t1Bits, key.t1[i]);
}

struct Signature {
    ByteView cTilde;
    std::array<Poly, maxL> z;
    Hints h;
};

// sigDecode (Algorithm 27). False where the hint encoding is malformed (the
// "bottom" result). The length has been checked by the caller.
bool sigDecode(const Parameters& p, ByteView sigma, Signature& sig) {
    sig.cTilde = sigma.first(p.cTildeBytes());
    const std::uint8_t* x = sigma.data() + p.cTildeBytes();
    for (std::size_t i = 0; i < p.l; ++i) bitUnpack(x + i * p.polyZBytes(), p.zBits(), p.gamma1(), sig.z[i]);
    return hintBitUnpack(p, sigma.subspan(p.cTildeBytes() + p.l * p.polyZBytes()), sig.h);
}

// w1Encode (Algorithm 28), one polynomial: its slice of the encoding.
void w1Encode(const Parameters& p, const Poly& w1, std::uint8_t* out) { simpleBitPack(w1, p.w1Bits(), out); }

// ---------------------------------------------------------------------------
// Sampling (Algorithms 14, 29, 30, 32).

// CoeffFromThreeBytes (Algorithm 14): a 23-bit candidate, valid below q.
std::int32_t coeffFromThreeBytes(const std::uint8_t* b) {
    return static_cast<std::int32_t>(b[0]) | static_cast<std::int32_t>(b[1]) << 8 |
           static_cast<std::int32_t>(b[2] & 0x7F) << 16;
}

// SampleInBall (Algorithm 29): the challenge c with tau coefficients +-1.
bool sampleInBall(const Parameters& p, XofContext& xof, ByteView rho, Poly& c) {
    // 8 sign bytes and usually fewer than 90 position bytes: one SHAKE-256 block.
    XofReader reader(xof, Xof::shake256, rho, 136);
    const std::uint8_t* signBytes = reader.take(8);
    if (signBytes == nullptr) return false;
    std::uint64_t signs = 0;
    for (std::size_t i = 0; i < 8; ++i) signs |= std::uint64_t{signBytes[i]} << (8 * i);
    c.fill(0);
    for (std::size_t i = n - static_cast<std::size_t>(p.tau); i < n; ++i) {
        std::size_t j = 0;
        do {
            const std::uint8_t* byte = reader.take(1);
            if (byte == nullptr) return false;
            j = *byte;
        } while (j > i);
        c[i] = c[j];
        c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
        signs >>= 1;
    }
    return true;
}

// RejNTTPoly (Algorithm 30): a uniform polynomial in the NTT domain from a
// 34-byte seed. 256 candidates almost always fit in five SHAKE-128 blocks.
bool rejNttPoly(XofContext& xof, ByteView seed, Poly& a) {
    constexpr std::size_t shake128Block = 168;  // bytes, FIPS 202 section 6.2
    constexpr std::size_t firstSqueeze = 5 * shake128Block;  // 280 candidates
    XofReader reader(xof, Xof::shake128, seed, firstSqueeze);
    const std::uint8_t* first = reader.take(firstSqueeze);
    if (first == nullptr) return false;
    std::size_t j = 0;
    for (std::size_t i = 0; i < firstSqueeze && j < n; i += 3) {
        const std::int32_t candidate = coeffFromThreeBytes(first + i);
        a[j] = candidate;
        j += candidate < q ? 1 : 0;
    }
    // The rare polynomial that needs more: the stream goes on after the
    // candidates already read.
    while (j < n) {
        const std::uint8_t* bytes = reader.take(3);
        if (bytes == nullptr) return false;
        const std::int32_t candidate = coeffFromThreeBytes(bytes);
        if (candidate < q) a[j++] = candidate;
    }
    return true;
}

// ExpandA (Algorithm 32), one entry: A[r][s] from rho || s || r. Verification
// consumes A one entry at a time, so the matrix is never held whole.
bool expandAEntry(XofContext& xof, ByteView rho, std::size_t r, std::size_t s, Poly& a) {
    std::array<std::uint8_t, seedBytes + 2> seed;
    std::copy(rho.begin(), rho.end(), seed.begin());
    seed[seedBytes] = static_cast<std::uint8_t>(s);
    seed[seedBytes + 1] = static_cast<std::uint8_t>(r);
    return rejNttPoly(xof, seed, a);
}

// ---------------------------------------------------------------------------
// Rounding (Algorithms 36, 37, 40). gamma2 is a template argument so that the
// divisions of Decompose are by constants.

struct Decomposed {
    std::int32_t r1;
    std::int32_t r0;
};

// Decompose (Algorithm 36) of r in [0, q).
template <std::int32_t gamma2>
Decomposed decompose(std::int32_t r) {
    constexpr std::int32_t alpha = 2 * gamma2;
    std::int32_t r0 = r % alpha;
    if (r0 > gamma2) r0 -= alpha;  // r mod+- alpha, in (-gamma2, gamma2]
    if (r - r0 == q - 1) return {0, r0 - 1};
    return {(r - r0) / alpha, r0};
}

// HighBits (Algorithm 37).
template <std::int32_t gamma2>
std::int32_t highBits(std::int32_t r) {
    return decompose<gamma2>(r).r1;
}

// UseHint (Algorithm 40).
template <std::int32_t gamma2>
std::int32_t useHint(bool hint, std::int32_t r) {
    if (!hint) return highBits<gamma2>(r);
    constexpr std::int32_t m = (q - 1) / (2 * gamma2);
    const Decomposed parts = decompose<gamma2>(r);
    if (parts.r0 > 0) return parts.r1 + 1 == m ? 0 : parts.r1 + 1;
    return parts.r1 == 0 ? m - 1 : parts.r1 - 1;
}

// UseHint on every coefficient of one polynomial: w <- UseHint(h, w).
template <std::int32_t gamma2>
void useHints(const std::array<std::uint8_t, n>& h, Poly& w) {
    for (std::size_t i = 0; i < n; ++i) w[i] = useHint<gamma2>(h[i] != 0, w[i]);
}

void useHints(const Parameters& p, const std::array<std::uint8_t, n>& h, Poly& w) {
    static_assert(mlDsa65.gamma2 == mlDsa87.gamma2);
    if (p.gamma2 == mlDsa44.gamma2) return useHints<mlDsa44.gamma2>(h, w);
    useHints<mlDsa87.gamma2>(h, w);
}

// ---------------------------------------------------------------------------
// Verification (Algorithms 3 and 8).

// ||z||_inf < gamma1 - beta for every polynomial of z.
bool zWithinBound(const Parameters& p, const Signature& sig) {
    const std::int32_t bound = p.gamma1() - p.beta;
    for (std::size_t i = 0; i < p.l; ++i) {
        for (std::int32_t coefficient : sig.z[i]) {
            if (coefficient >= bound || coefficient <= -bound) return false;
        }
    }
    return true;
}

// ML-DSA.Verify_internal (FIPS 204, Algorithm 8) for a message representative
// mu that the caller has computed or received: decodes the key and the
// signature, checks the bound on z, rebuilds w1' from the challenge and the
// hint, and compares the challenge hash.
bool verifyMu(const Parameters& p, XofContext& xof, ByteView pk, ByteView mu, ByteView sigma) {
    PublicKey key;
    pkDecode(p, pk, key);
    Signature sig;
    if (!sigDecode(p, sigma, sig)) return false;
    // The bound on z (FIPS 204, Algorithm 8), tested before the costly
    // arithmetic: same answer, less work.
    if (!zWithinBound(p, sig)) return false;

    const kernels::Kernels& ops = kernels::active();
    Poly c;
    if (!sampleInBall(p, xof, sig.cTilde, c)) return false;
    ops.ntt(c);
    std::array<Poly, maxL> zHat;
    for (std::size_t s = 0; s < p.l; ++s) {
        zHat[s] = sig.z[s];
        ops.ntt(zHat[s]);
    }

    // w'_approx = NTT^-1(A o NTT(z) - NTT(c) o NTT(t1 * 2^d)), one row at a
    // time, each row rounded with its hints and appended to w1Encode(w'_1).
    // Bounds: every product is in (-q, q), so a row sums to less than 8q.
    constexpr std::size_t maxW1Bits = 6;
    static_assert(mlDsa44.w1Bits() <= maxW1Bits && mlDsa87.w1Bits() <= maxW1Bits);
    std::array<std::uint8_t, maxK * n * maxW1Bits / 8> w1Encoded;
    Poly a;
    Poly row;
    for (std::size_t r = 0; r < p.k; ++r) {
        row.fill(0);
        for (std::size_t s = 0; s < p.l; ++s) {
            if (!expandAEntry(xof, key.rho, r, s, a)) return false;
            ops.multiplyAdd(row, a, zHat[s]);
        }
        Poly& t1Scaled = a;
        for (std::size_t i = 0; i < n; ++i) t1Scaled[i] = key.t1[r][i] << d;
        ops.ntt(t1Scaled);
        ops.multiplySubtract(row, c, t1Scaled);
        ops.nttInverse(row);
        useHints(p, sig.h[r], row);
        w1Encode(p, row, w1Encoded.data() + r * p.polyW1Bytes());
    }

    std::array<std::uint8_t, mlDsa87.cTildeBytes()> cTildePrime;
    const auto challenge = std::span(cTildePrime).first(p.cTildeBytes());
    if (!xof.hash(Xof::shake256, {mu, std::span(w1Encoded).first(p.k * p.polyW1Bytes())}, challenge)) return false;
    return std::ranges::equal(challenge, sig.cTilde);
}

bool sizesFit(const Parameters& p, ByteView pk, ByteView sigma) {
    return pk.size() == p.publicKeyBytes() && sigma.size() == p.signatureBytes();
}

// Verify_internal (Algorithm 8) on M' given as consecutive pieces, so that
// ML-DSA.Verify need not copy the message to prefix it.
bool verifyPieces(const Parameters& p, ByteView pk, std::initializer_list<ByteView> messagePrime, ByteView sigma) {
    if (!sizesFit(p, pk, sigma)) return false;
    XofContext xof;
    std::array<std::uint8_t, trBytes> tr;
    if (!xof.hash(Xof::shake256, {pk}, tr)) return false;
    // mu = H(tr || M', 64)
    std::array<std::uint8_t, muBytes> mu;
    if (!xof.start(Xof::shake256) || !xof.absorb(tr)) return false;
    for (ByteView piece : messagePrime) {
        if (!xof.absorb(piece)) return false;
    }
    if (!xof.finish(mu)) return false;
    return verifyMu(p, xof, pk, mu, sigma);
}

}  // namespace

bool verify(ParameterSet set, ByteView publicKey, ByteView message, ByteView context, ByteView signature) {
    if (context.size() > 255) return false;
    // M' = IntegerToBytes(0, 1) || IntegerToBytes(|ctx|, 1) || ctx || M
    const std::array<std::uint8_t, 2> prefix{0, static_cast<std::uint8_t>(context.size())};
    return verifyPieces(parameters(set), publicKey, {prefix, context, message}, signature);
}

bool verifyInternal(ParameterSet set, ByteView publicKey, ByteView messagePrime, ByteView signature) {
    return verifyPieces(parameters(set), publicKey, {messagePrime}, signature);
}

bool verifyWithMu(ParameterSet set, ByteView publicKey, ByteView mu, ByteView signature) {
    const Parameters& p = parameters(set);
    if (!sizesFit(p, publicKey, signature) || mu.size() != muBytes) return false;
    XofContext xof;
    return verifyMu(p, xof, publicKey, mu, signature);
}

std::size_t publicKeySize(ParameterSet set) noexcept { return parameters(set).publicKeyBytes(); }

std::size_t signatureSize(ParameterSet set) noexcept { return parameters(set).signatureBytes(); }

}  // namespace vexa::mldsa
