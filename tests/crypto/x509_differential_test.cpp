// The installer's reading of certificates against the OpenSSL-based one it
// replaced (support/x509_reference.hpp): for every input the same verdict of
// the strict DER walk, the same refusal text or the same facts, and for
// pairs of certificates the same outcome of the signature check. Inputs: the committed certificates, the machine's
// Mozilla roots, the fuzz seeds, and the odd certificates of
// support/odd_certificates.hpp with broken framings of a few of them.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/pem.hpp"
#include "crypto/x509_der.hpp"
#include "crypto/x509_verify.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/odd_certificates.hpp"
#include "support/x509_reference.hpp"

namespace vexa::x509 {
namespace {

namespace fs = std::filesystem;
namespace reference = test::reference;
using test::outcome;
using test::odd::NamedInput;

// The input as hexadecimal, for a failure message; long inputs by their name alone.
std::string shown(ByteView der) { return der.size() <= 4096 ? encodeHex(der) : std::to_string(der.size()) + " bytes"; }

// The first error in OpenSSL's queue on this thread, empty when there is none.
std::string queuedError() {
    const unsigned long code = ERR_peek_error();
    if (code == 0) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Each reading starts from an empty OpenSSL error queue, so that an error
// an earlier input left queued cannot become the reason of one of them.
template <class Read>
auto fresh(Read read) {
    ERR_clear_error();
    return read();
}

// Both readings of one input; a failure names the input and both outcomes.
void expectSameReading(const NamedInput& input) {
    EXPECT_EQ(outcome(reference::checkCertificateEncoding(input.der)), outcome(checkCertificateEncoding(input.der)))
        << input.name << ": the strict walks differ\n  input " << shown(input.der);
    const auto old = fresh([&] { return reference::parseCertificate(input.der); });
    const auto now = fresh([&] { return parseCertificate(input.der); });
    // An error the installer's reading leaves queued would become the reason
    // of a later, unrelated refusal that quotes OpenSSL.
    EXPECT_EQ(queuedError(), "") << input.name << " leaves an OpenSSL error queued";
    if (!old || !now) {
        EXPECT_EQ(outcome(old), outcome(now)) << input.name << "\n  input " << shown(input.der);
        return;
    }
    const reference::CertificateFacts expected = reference::factsOf(*old);
    const reference::CertificateFacts actual = reference::factsOf(*now);
    EXPECT_TRUE(expected == actual) << input.name << " read differently:\n"
                                    << reference::differences(expected, actual) << "  input " << shown(input.der);
}

void expectSameReadings(const std::vector<NamedInput>& inputs) {
    for (const NamedInput& input : inputs) expectSameReading(input);
}

// An input as both readings accept it; empty when either refuses it (the
// readings are compared on their own).
struct Accepted {
    std::string name;
    std::optional<reference::Certificate> old;
    std::optional<Certificate> now;
};

Accepted accepted(const NamedInput& input) {
    auto old = reference::parseCertificate(input.der);
    auto now = parseCertificate(input.der);
    if (!old || !now) return {input.name, std::nullopt, std::nullopt};
    return {input.name, std::move(*old), std::move(*now)};
}

// Both signature checks of `child` against `issuer`, when both readings accept both.
void expectSameCheck(const Accepted& child, const Accepted& issuer) {
    if (!child.old || !issuer.old) return;
    EXPECT_EQ(outcome(fresh([&] { return reference::checkSignature(*child.old, *issuer.old); })),
              outcome(fresh([&] { return checkSignature(*child.now, *issuer.now); })))
        << child.name << " issued by " << issuer.name;
}

void expectSameCheck(const NamedInput& child, const NamedInput& issuer) {
    expectSameCheck(accepted(child), accepted(issuer));
}

// The certificates of a file: DER as it is, or every CERTIFICATE block of PEM text.
std::vector<NamedInput> certificatesIn(const fs::path& path) {
    const Bytes bytes = test::readBytes(path.string());
    if (!bytes.empty() && bytes[0] == 0x30) return {{path.filename().string(), bytes}};
    std::vector<NamedInput> out;
    ByteView rest = bytes;
    while (auto block = decodePem(rest)) {
        if (block->Block.Type == "CERTIFICATE") {
            out.push_back({path.filename().string() + "#" + std::to_string(out.size()), block->Block.Data});
        }
        rest = block->Rest;
    }
    return out;
}

std::vector<NamedInput> committedCertificates() {
    std::vector<NamedInput> out;
    for (const fs::path& folder : {fs::path(VEXA_SOURCE_DIR) / "examples", fs::path(VEXA_FIXTURES)}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".der" || ext == ".pem" || ext == ".crt")) {
                for (NamedInput& c : certificatesIn(entry.path())) out.push_back(std::move(c));
            }
        }
    }
    return out;
}

const NamedInput& named(const std::vector<NamedInput>& inputs, const std::string& name) {
    const auto it = std::find_if(inputs.begin(), inputs.end(), [&](const NamedInput& i) { return i.name == name; });
    if (it == inputs.end()) throw std::runtime_error("no input named " + name);
    return *it;
}

TEST(X509Differential, CommittedCertificatesReadAlike) {
    const std::vector<NamedInput> certs = committedCertificates();
    // The example chain and the ML-DSA fixtures are there and accepted by the
    // old reading, so the comparisons below reach the accessors.
    for (const char* name : {"example-root-2025.der", "example-issuing-2025.der", "mldsa44-root.der",
                             "mldsa65-intermediate.der", "lamps-ML-DSA-65.crt#0"}) {
        EXPECT_TRUE(reference::parseCertificate(named(certs, name).der).has_value()) << name;
    }
    expectSameReadings(certs);
    for (const NamedInput& child : certs) {
        for (const NamedInput& issuer : certs) expectSameCheck(child, issuer);
    }
}

TEST(X509Differential, MozillaRootsReadAlike) {
    const fs::path folder = "/usr/share/ca-certificates/mozilla";
    if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
    std::vector<NamedInput> roots;
    for (const auto& entry : fs::directory_iterator(folder)) {
        for (NamedInput& c : certificatesIn(entry.path())) roots.push_back(std::move(c));
    }
    std::sort(roots.begin(), roots.end(), [](const NamedInput& a, const NamedInput& b) { return a.name < b.name; });
    ASSERT_FALSE(roots.empty());
    expectSameReadings(roots);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        expectSameCheck(roots[i], roots[i]);
        expectSameCheck(roots[i], roots[(i + 1) % roots.size()]);
    }
}

TEST(X509Differential, FuzzSeedsReadAlike) {
    std::vector<NamedInput> inputs;
    for (const char* target : {"x509", "x509_der", "catalog_certificates", "x509_differential"}) {
        const fs::path folder = fs::path(VEXA_SOURCE_DIR) / "fuzz" / "corpus" / target;
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const Bytes bytes = test::readBytes(entry.path().string());
            const std::string name = std::string(target) + "/" + entry.path().filename().string();
            inputs.push_back({name, bytes});
            if (std::string_view(target) != "catalog_certificates" || bytes.size() < 3) continue;
            // A flags byte, then one certificate, or a two-byte length, the
            // root and the intermediate.
            inputs.push_back({name + "/after-flags", Bytes(bytes.begin() + 1, bytes.end())});
            const std::size_t rootLength = std::size_t{bytes[1]} << 8 | bytes[2];
            if ((bytes[0] & 1) != 0 && 3 + rootLength <= bytes.size()) {
                const auto split = bytes.begin() + 3 + static_cast<std::ptrdiff_t>(rootLength);
                inputs.push_back({name + "/root", Bytes(bytes.begin() + 3, split)});
                inputs.push_back({name + "/intermediate", Bytes(split, bytes.end())});
            }
        }
    }
    ASSERT_FALSE(inputs.empty());
    expectSameReadings(inputs);
    for (const NamedInput& input : inputs) expectSameCheck(input, input);
}

class OddCertificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { inputs_ = new std::vector<NamedInput>(test::odd::oddCertificates()); }
    static void TearDownTestSuite() {
        delete inputs_;
        inputs_ = nullptr;
    }
    static const std::vector<NamedInput>& inputs() { return *inputs_; }

private:
    static inline std::vector<NamedInput>* inputs_ = nullptr;
};

TEST_F(OddCertificates, ReadAlike) {
    // The generator writes what it means to: the plain cases of each key kind
    // are accepted and signed by their own key, and the broken ones refused,
    // both by the old reading.
    for (const char* name : {"key/p256", "key/rsa2048", "key/ed25519", "key/rsapss-sha256", "key/p384",
                             "key/p521-compressed", "key/p256-compressed"}) {
        const auto cert = reference::parseCertificate(named(inputs(), name).der);
        ASSERT_TRUE(cert.has_value()) << name << ": " << cert.error().text();
        EXPECT_EQ(outcome(reference::checkSignature(*cert, *cert)), "ok") << name;
    }
    for (const char* name : {"key/p256-off-curve", "key/ed25519-31-bytes", "extension/duplicate-basic-constraints",
                             "name/bmp-odd-length", "validity/not-a-time", "signature/differ/oid"}) {
        EXPECT_FALSE(reference::parseCertificate(named(inputs(), name).der).has_value()) << name;
    }
    expectSameReadings(inputs());
}

TEST_F(OddCertificates, SignatureChecksAgree) {
    // Each against itself; as the child of issuers of every kind of key; and
    // as the issuer of children with every kind of signature, so that every
    // odd key, however it was made, verifies (or fails to verify) real
    // signatures.
    std::vector<Accepted> all;
    for (const NamedInput& input : inputs()) all.push_back(accepted(input));
    const auto find = [&](const char* name) {
        const auto it = std::find_if(all.begin(), all.end(), [&](const Accepted& a) { return a.name == name; });
        if (it == all.end() || !it->old) throw std::runtime_error(std::string("not accepted: ") + name);
        return &*it;
    };
    std::vector<const Accepted*> issuers;
    for (const char* name : {"key/p256", "key/rsa2048", "key/ed25519", "key/rsapss-sha256", "key/mldsa44"}) {
        issuers.push_back(find(name));
    }
    std::vector<const Accepted*> children;
    for (const char* name :
         {"key/rsa2048", "signature/sha384-rsa", "signature/pss/sha256", "key/p256", "key/p521", "key/ed25519"}) {
        children.push_back(find(name));
    }
    for (const Accepted& input : all) {
        expectSameCheck(input, input);
        for (const Accepted* issuer : issuers) expectSameCheck(input, *issuer);
        for (const Accepted* child : children) expectSameCheck(*child, input);
    }
}

TEST_F(OddCertificates, BrokenFramingsReadAlike) {
    for (const char* name : {"key/p256", "key/ed25519", "field/unique-ids-v3"}) {
        expectSameReadings(test::odd::framingVariants(name, named(inputs(), name).der));
    }
}

TEST(X509Differential, BuiltChainsCheckAlike) {
    // Real chains of every signature the installer verifies, each child also
    // against the wrong issuer.
    using test::CertSpec;
    using test::Hash;
    using test::KeyType;
    std::vector<std::pair<NamedInput, NamedInput>> chains;
    for (const auto& [name, rootKey, spec] : std::vector<std::tuple<std::string, KeyType, CertSpec>>{
             {"rsa-pkcs1", KeyType::rsa2048, {.hash = Hash::sha384}},
             {"rsa-pss", KeyType::rsa2048, {.hash = Hash::sha256, .pss = true}},
             {"rsa-pss-salt-20", KeyType::rsa2048, {.hash = Hash::sha512, .pss = true, .pssSaltLength = 20}},
             {"p384", KeyType::ecdsaP384, {.hash = Hash::sha384}},
             {"p521", KeyType::ecdsaP521, {.hash = Hash::sha512}},
             {"ed25519", KeyType::ed25519, {}},
             {"sha1", KeyType::ecdsaP256, {.hash = Hash::sha1}},
             {"not-ca-issuer", KeyType::ecdsaP256, {}}}) {
        const bool notCa = name == "not-ca-issuer";
        const test::TestCert root = test::makeRoot({.commonName = name + " root", .key = rootKey, .ca = !notCa});
        CertSpec childSpec = spec;
        childSpec.commonName = name + " child";
        childSpec.keySlot = 1;
        const test::TestCert child = test::issue(childSpec, root);
        chains.push_back({{name + "/child", child.der}, {name + "/root", root.der}});
        if (name != "sha1" && !notCa) {
            // The chains the installer accepts verify with the old reading, so
            // the comparison below covers the verification itself.
            const auto oldChild = reference::parseCertificate(child.der);
            const auto oldRoot = reference::parseCertificate(root.der);
            ASSERT_TRUE(oldChild && oldRoot) << name;
            EXPECT_EQ(outcome(reference::checkSignature(*oldChild, *oldRoot)), "ok") << name;
        }
    }
    for (std::size_t i = 0; i < chains.size(); ++i) {
        const auto& [child, root] = chains[i];
        expectSameReading(child);
        expectSameReading(root);
        expectSameCheck(child, root);
        expectSameCheck(root, root);
        expectSameCheck(child, chains[(i + 1) % chains.size()].second);
    }
}

}  // namespace
}  // namespace vexa::x509
