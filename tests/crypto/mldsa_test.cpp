// ML-DSA verification against the published NIST ACVP and Wycheproof vectors,
// the IETF LAMPS example certificates and the program's own ML-DSA fixtures.
// The vectors, certificates and fixtures run on every arithmetic path this CPU
// has: the portable kernels and, where the CPU has AVX2, the AVX2 ones.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/mldsa.hpp"
#include "crypto/mldsa_kernels.hpp"
#include "support/files.hpp"

namespace vexa::mldsa {
namespace {

using test::readBytes;

using nlohmann::json;

// Both directory paths come from preprocessor macros and are joined below with "/" and a file
// name.
const std::string vectors = VEXA_SHARED_VECTORS;
const std::string fixtures = VEXA_FIXTURES;

// With no callback and exceptions turned off, malformed JSON gives a discarded value instead of
// throwing, so every caller checks is_discarded() before using the document.
json readJson(const std::string& path) {
    const Bytes bytes = readBytes(path);
    return json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// Takes two digits at a time and does not check them; an odd final digit is dropped, so "abc"
// gives the single byte 0xab. The JSON fields passed in convert to std::string implicitly.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Unknown names give nullopt, which the tests assert against before they dereference the result.
std::optional<ParameterSet> parameterSet(const std::string& name) {
    if (name == "ML-DSA-44") return ParameterSet::mlDsa44;
    if (name == "ML-DSA-65") return ParameterSet::mlDsa65;
    if (name == "ML-DSA-87") return ParameterSet::mlDsa87;
    return std::nullopt;
}

// The arithmetic paths to run verification on.
struct KernelPath {
    const char* name;
    // Passed straight to kernels::preferPortable while a UseKernelPath for this path is alive.
    bool portableOnly;
};

std::vector<KernelPath> kernelPaths() {
    // The portable path is always listed first; the AVX2 path is added only when avx2() returns a
    // kernel table.
    std::vector<KernelPath> paths{{"portable kernels", true}};
    if (kernels::avx2() != nullptr) paths.push_back({"AVX2 kernels", false});
    return paths;
}

// Verification uses the given path while this lives.
class UseKernelPath {
public:
    explicit UseKernelPath(const KernelPath& path) { kernels::preferPortable(path.portableOnly); }
    // Resets the preference to false even when an ASSERT leaves the loop body early, so later
    // tests start from the default kernel choice.
    ~UseKernelPath() { kernels::preferPortable(false); }
    // Copying is deleted so that only one object resets the preference.
    UseKernelPath(const UseKernelPath&) = delete;
    UseKernelPath& operator=(const UseKernelPath&) = delete;
};

// ---------------------------------------------------------------------------
// NIST ACVP sigVer: pure external interface, internal interface on M', and
// internal interface with an external mu.

enum class Interface { external, internalMessage, internalMu };

struct AcvpCase {
    Interface interface;
    // Also serves as the suffix of the instantiated test name.
    const char* name;
};

class AcvpSigVer : public testing::TestWithParam<AcvpCase> {};

bool acvpVerify(Interface interface, ParameterSet set, const json& test) {
    const Bytes pk = fromHex(test["pk"]);
    const Bytes signature = fromHex(test["signature"]);
    switch (interface) {
        // Only the external interface takes a context; the internal interfaces take the already
        // prefixed message M' or the 64-byte mu.
        case Interface::external: return verify(set, pk, fromHex(test["message"]), fromHex(test["context"]), signature);
        case Interface::internalMessage: return verifyInternal(set, pk, fromHex(test["message"]), signature);
        case Interface::internalMu: return verifyWithMu(set, pk, fromHex(test["mu"]), signature);
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

TEST_P(AcvpSigVer, EveryTestGivesItsExpectedResult) {
    for (const KernelPath& path : kernelPaths()) {
        SCOPED_TRACE(path.name);
        const UseKernelPath use(path);
        // The file is read again for each kernel path, so each run parses its own copy.
        const json document = readJson(vectors + "/acvp-mldsa-sigver.json");
        ASSERT_FALSE(document.is_discarded());
        bool sawGroup = false;
        for (const json& group : document["testGroups"]) {
            // A group whose signatureInterface is not "external" is internal, and its externalMu
            // flag then chooses between mu and M'.
            const Interface interface = group["signatureInterface"] == "external" ? Interface::external
                                        : group["externalMu"].get<bool>()         ? Interface::internalMu
                                                                                  : Interface::internalMessage;
            if (interface != GetParam().interface) continue;
            sawGroup = true;
            const auto set = parameterSet(group["parameterSet"]);
            ASSERT_TRUE(set.has_value());
            for (const json& test : group["tests"]) {
                SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()) + ": " +
                             test["reason"].get<std::string>());
                EXPECT_EQ(acvpVerify(interface, *set, test), test["testPassed"].get<bool>());
            }
        }
        // Keeps the test from passing with nothing checked when the file has no group for this
        // interface.
        EXPECT_TRUE(sawGroup);
    }
}

// The name generator gives plain alphanumeric names such as AcvpSigVer/Interfaces/External.
INSTANTIATE_TEST_SUITE_P(Interfaces, AcvpSigVer,
                         testing::Values(AcvpCase{Interface::external, "External"},
                                         AcvpCase{Interface::internalMessage, "InternalMessage"},
                                         AcvpCase{Interface::internalMu, "InternalMu"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Wycheproof: pure ML-DSA with many malformed keys, signatures and contexts.

class Wycheproof : public testing::TestWithParam<const char*> {};

TEST_P(Wycheproof, EveryTestGivesItsExpectedResult) {
    for (const KernelPath& path : kernelPaths()) {
        SCOPED_TRACE(path.name);
        const UseKernelPath use(path);
        const json document = readJson(vectors + "/wycheproof-mldsa_" + GetParam() + "_verify_test.json");
        ASSERT_FALSE(document.is_discarded());
        const auto set = parameterSet(document["algorithm"]);
        ASSERT_TRUE(set.has_value());
        ASSERT_FALSE(document["testGroups"].empty());
        for (const json& group : document["testGroups"]) {
            // The public key belongs to the group and is shared by all of its tests.
            const Bytes pk = fromHex(group["publicKey"]);
            for (const json& test : group["tests"]) {
                SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()) + ": " +
                             test["comment"].get<std::string>());
                // A test without a "ctx" field signs with the empty context.
                const Bytes context = test.contains("ctx") ? fromHex(test["ctx"]) : Bytes{};
                const bool valid = verify(*set, pk, fromHex(test["msg"]), context, fromHex(test["sig"]));
                // Any result other than "valid" is expected to be refused.
                EXPECT_EQ(valid, test["result"] == "valid");
            }
        }
    }
}

// Selects the files for 44, 65 and 87 and names the tests MlDsa44, MlDsa65 and MlDsa87.
INSTANTIATE_TEST_SUITE_P(ParameterSets, Wycheproof, testing::Values("44", "65", "87"),
                         [](const auto& info) { return std::string("MlDsa") + info.param; });

// ---------------------------------------------------------------------------
// Certificates: the signature over the DER TBSCertificate, empty context.

struct X509Free {
    // Lets X509Ptr release certificates that OpenSSL allocated.
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct SignedCertificate {
    Bytes tbs;
    Bytes publicKey;
    Bytes signature;
};

// Files ending in .der are parsed as raw DER and d2i_X509 advances the cursor as it reads; any
// other file is read as PEM through a read-only memory BIO over bytes, which stays alive until the
// parse returns. A parse failure gives a null pointer.
X509Ptr loadCertificate(const std::string& path) {
    const Bytes bytes = readBytes(path);
    if (path.ends_with(".der")) {
        const unsigned char* cursor = bytes.data();
        return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  &BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Collects what a signature check over the certificate needs: the DER TBSCertificate, the subject
// key bytes and the signature bytes. Returns nullopt if loading, encoding or either bit string
// fails.
std::optional<SignedCertificate> signedParts(const std::string& path) {
    const X509Ptr certificate = loadCertificate(path);
    if (!certificate) return std::nullopt;
    SignedCertificate parts;
    unsigned char* tbs = nullptr;
    // Re-encodes the TBSCertificate into a buffer that OpenSSL allocates, which is why it is
    // copied and then freed with OPENSSL_free.
    const int tbsLength = i2d_re_X509_tbs(certificate.get(), &tbs);
    if (tbsLength <= 0) return std::nullopt;
    parts.tbs.assign(tbs, tbs + tbsLength);
    OPENSSL_free(tbs);
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate.get());
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate.get());
    if (key == nullptr || signature == nullptr) return std::nullopt;
    // The raw bit string contents are used as the ML-DSA key and signature, with no further
    // unwrapping.
    parts.publicKey.assign(key->data, key->data + key->length);
    parts.signature.assign(signature->data, signature->data + signature->length);
    return parts;
}

struct CertificateCase {
    const char* name;
    ParameterSet set;
};

class LampsCertificate : public testing::TestWithParam<CertificateCase> {};

// Checks that the published certificate's key and signature have the sizes of their parameter set,
// that the signature verifies with an empty context, and that it fails with any other context or
// through the internal interface without the prefix.
TEST_P(LampsCertificate, SelfSignatureVerifiesWithEmptyContextOnly) {
    for (const KernelPath& path : kernelPaths()) {
        SCOPED_TRACE(path.name);
        const UseKernelPath use(path);
        const auto parts = signedParts(vectors + "/lamps-" + GetParam().name + ".crt");
        ASSERT_TRUE(parts.has_value());
        const ParameterSet set = GetParam().set;
        EXPECT_EQ(parts->publicKey.size(), publicKeySize(set));
        EXPECT_EQ(parts->signature.size(), signatureSize(set));
        EXPECT_TRUE(verify(set, parts->publicKey, parts->tbs, {}, parts->signature));

        // One zero byte as context differs from the empty context, so the same signature must
        // fail.
        const Bytes oneByteContext{0};
        EXPECT_FALSE(verify(set, parts->publicKey, parts->tbs, oneByteContext, parts->signature));
        // Verify_internal on the bare TBS misses the 0x00 0x00 prefix of M'.
        EXPECT_FALSE(verifyInternal(set, parts->publicKey, parts->tbs, parts->signature));
        // For pure ML-DSA, M' starts with a 0x00 domain byte and then the context length, 0 here,
        // followed by the message.
        Bytes messagePrime{0, 0};
        messagePrime.insert(messagePrime.end(), parts->tbs.begin(), parts->tbs.end());
        EXPECT_TRUE(verifyInternal(set, parts->publicKey, messagePrime, parts->signature));
    }
}

// Dashes are removed because test names must not contain them, so "ML-DSA-44" becomes MLDSA44.
INSTANTIATE_TEST_SUITE_P(ParameterSets, LampsCertificate,
                         testing::Values(CertificateCase{"ML-DSA-44", ParameterSet::mlDsa44},
                                         CertificateCase{"ML-DSA-65", ParameterSet::mlDsa65},
                                         CertificateCase{"ML-DSA-87", ParameterSet::mlDsa87}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

// The fixtures that tests/fixtures/make_mldsa_fixtures.py writes: each
// certificate verifies under its issuer's key.
TEST(MlDsaFixtures, CertificatesVerifyUnderTheirIssuers) {
    for (const KernelPath& path : kernelPaths()) {
        SCOPED_TRACE(path.name);
        const UseKernelPath use(path);
        struct Case {
            const char* subject;
            const char* issuer;
            // The parameter set of the issuer's key, which is the key the subject's signature is
            // checked against; roots are their own issuers.
            ParameterSet issuerSet;
        };
        for (const Case& c : {Case{"mldsa87-root", "mldsa87-root", ParameterSet::mlDsa87},
                              Case{"mldsa65-intermediate", "mldsa87-root", ParameterSet::mlDsa87},
                              Case{"mldsa44-root", "mldsa44-root", ParameterSet::mlDsa44}}) {
            SCOPED_TRACE(c.subject);
            const auto subject = signedParts(fixtures + "/mldsa/" + c.subject + ".der");
            const auto issuer = signedParts(fixtures + "/mldsa/" + c.issuer + ".der");
            ASSERT_TRUE(subject.has_value() && issuer.has_value());
            EXPECT_TRUE(verify(c.issuerSet, issuer->publicKey, subject->tbs, {}, subject->signature));
        }
        // The intermediate is signed by the root, not by itself.
        const auto intermediate = signedParts(fixtures + "/mldsa/mldsa65-intermediate.der");
        ASSERT_TRUE(intermediate.has_value());
        // The intermediate's own ML-DSA-65 key must fail over its own TBS.
        EXPECT_FALSE(
            verify(ParameterSet::mlDsa65, intermediate->publicKey, intermediate->tbs, {}, intermediate->signature));
    }
}

// ---------------------------------------------------------------------------
// Single flipped bits anywhere in key, message, context or signature are
// refused. Starts from the first valid ACVP external test of each parameter
// set (it has a non-empty context) and flips bits spread over each input,
// always including its first and last bit.

struct ValidSignature {
    ParameterSet set;
    Bytes publicKey;
    Bytes message;
    Bytes context;
    Bytes signature;
};

// Keeps the first passing test with a non-empty context from each external group, one per group.
// Parameter set names are not checked here, and an unreadable file gives an empty list, which the
// test's size check then refuses.
std::vector<ValidSignature> validExternalSignatures() {
    std::vector<ValidSignature> found;
    const json document = readJson(vectors + "/acvp-mldsa-sigver.json");
    if (document.is_discarded()) return found;
    for (const json& group : document["testGroups"]) {
        if (group["signatureInterface"] != "external") continue;
        for (const json& test : group["tests"]) {
            if (!test["testPassed"].get<bool>() || test["context"].get<std::string>().empty()) continue;
            found.push_back({*parameterSet(group["parameterSet"]), fromHex(test["pk"]), fromHex(test["message"]),
                             fromHex(test["context"]), fromHex(test["signature"])});
            break;
        }
    }
    return found;
}

TEST(MlDsaTamper, SingleFlippedBitsAreRefused) {
    // A count other than three means the file's external groups changed, and the assertion stops
    // the test.
    const std::vector<ValidSignature> valid = validExternalSignatures();
    ASSERT_EQ(valid.size(), 3u);  // one per parameter set
    for (const ValidSignature& original : valid) {
        ASSERT_TRUE(verify(original.set, original.publicKey, original.message, original.context, original.signature));
        for (Bytes ValidSignature::*field : {&ValidSignature::publicKey, &ValidSignature::message,
                                             &ValidSignature::context, &ValidSignature::signature}) {
            const std::size_t bits = (original.*field).size() * 8;
            // Every field must have bits to flip; the chosen tests guarantee a non-empty context.
            ASSERT_GT(bits, 0u);
            // About 40 evenly spread flips per field; the odd stride walks through every bit
            // position within a byte. For a 32-byte context, bits is 256, 256/40 is 6 and 6|1 is
            // 7, so bits 0, 7, ..., 252 are flipped, plus 255.
            const std::size_t stride = std::max<std::size_t>(1, bits / 40) | 1;  // odd: varies the bit in its byte
            // The last bit is listed separately because the stride seldom lands on it; bit 0
            // always comes from the loop.
            std::vector<std::size_t> positions{bits - 1};
            for (std::size_t bit = 0; bit < bits; bit += stride) positions.push_back(bit);
            for (std::size_t bit : positions) {
                // Each flip starts from a fresh copy, so exactly one bit differs from the valid
                // signature.
                ValidSignature tampered = original;
                (tampered.*field)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                EXPECT_FALSE(
                    verify(tampered.set, tampered.publicKey, tampered.message, tampered.context, tampered.signature))
                    << "bit " << bit << " of a " << (original.*field).size() << "-byte input";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Inputs of the wrong size are refused before any decoding.

TEST(MlDsaInputs, WrongSizesAreRefused) {
    // The ML-DSA-65 certificate supplies a known valid key and signature, so each refusal below
    // comes from a size alone.
    const auto parts = signedParts(vectors + "/lamps-ML-DSA-65.crt");
    ASSERT_TRUE(parts.has_value());
    const ParameterSet set = ParameterSet::mlDsa65;
    const Bytes& pk = parts->publicKey;
    const Bytes& sig = parts->signature;

    // Another parameter set's sizes, empty inputs, trailing bytes.
    EXPECT_FALSE(verify(ParameterSet::mlDsa44, pk, parts->tbs, {}, sig));
    // The ML-DSA-65 key and signature are checked against the ML-DSA-44 and ML-DSA-87 sizes above.
    EXPECT_FALSE(verify(ParameterSet::mlDsa87, pk, parts->tbs, {}, sig));
    EXPECT_FALSE(verify(set, {}, parts->tbs, {}, sig));
    EXPECT_FALSE(verify(set, pk, parts->tbs, {}, {}));
    Bytes longerSig = sig;
    longerSig.push_back(0);
    EXPECT_FALSE(verify(set, pk, parts->tbs, {}, longerSig));
    // The key with its final byte dropped.
    EXPECT_FALSE(verify(set, ByteView(pk).first(pk.size() - 1), parts->tbs, {}, sig));

    // A context of 256 bytes is refused; 255 is the longest that can be signed.
    const Bytes longContext(256, 0);
    // The context length must fit in the single length byte of M', so 256 cannot be encoded.
    EXPECT_FALSE(verify(set, pk, parts->tbs, longContext, sig));

    // mu must be exactly 64 bytes.
    for (std::size_t size : {0u, 63u, 65u}) {
        // Sizes on either side of 64, plus empty.
        const Bytes mu(size, 0);
        EXPECT_FALSE(verifyWithMu(set, pk, mu, sig)) << size;
    }
}

}  // namespace
}  // namespace vexa::mldsa
