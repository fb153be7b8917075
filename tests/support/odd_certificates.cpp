/*
 * Produces a catalogue of named, unusual or malformed X.509 certificates for a certificate parser,
 * plus mechanical mutations of any single DER input. A small DER writer (tlv and its wrappers)
 * builds every element by hand. Parts holds one certificate's fields, defaulting to a P-256 CA
 * with basic constraints and key usage, and build() joins them and signs the to-be-signed part
 * with the Signer's key, or puts in a fixed byte pattern when there is no key. Each *Cases
 * function starts from a base Parts, changes one thing and appends the result under a prefixed
 * name, and oddCertificates runs the functions in a fixed order. framingVariants parses DER into a
 * Node tree and writes it back with one element in a BER form, besides truncating it, appending
 * data and changing single octets.
 */
#include "support/odd_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/cert_builder.hpp"

namespace vexa::test::odd {

// --- DER, written -------------------------------------------------------------

Bytes tlv(std::uint8_t tag, ByteView contents) {
    // The length uses DER's minimal form: a single octet below 0x80, otherwise 0x80 plus the count
    // of big-endian length octets that follow.
    Bytes out{tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        // The loop prepends the low octet of what remains. For n = 300 (0x012c) it prepends 2c,
        // then 01, so the header becomes tag, 82, 01, 2c.
        Bytes length;
        for (std::size_t rest = n; rest != 0; rest >>= 8)
            length.insert(length.begin(), static_cast<std::uint8_t>(rest));
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Parts are joined in the order given, and an empty part adds nothing. This is how build leaves
// out optional fields such as an absent version or absent unique identifiers.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes sequence(std::initializer_list<Bytes> elements) { return tlv(0x30, concat(elements)); }
Bytes set(std::initializer_list<Bytes> elements) { return tlv(0x31, concat(elements)); }

// Passing 1 to OBJ_txt2obj accepts only the numeric dotted form, never a name. i2d_ASN1_OBJECT
// writes the 06 tag and the length too, so the result is a complete element.
Bytes oid(std::string_view dotted) {
    const std::string text(dotted);
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(text.c_str(), 1), ASN1_OBJECT_free);
    if (!obj) throw std::runtime_error("odd_certificates: bad object identifier " + text);
    // With a null output pointer, i2d allocates the buffer itself. The bytes are copied out and
    // the buffer is then freed with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OBJECT(obj.get(), &der);
    if (length <= 0) throw std::runtime_error("odd_certificates: cannot encode " + text);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// All eight octets of the value are written big-endian and then trimmed. For 5, the octets 00…00
// 05 shrink to 05. For 0x80 they stop at 00 80, because dropping the 00 would make the value
// negative. For -1, the run of ff octets shrinks to a single ff.
Bytes integer(std::int64_t value) {
    Bytes contents;
    for (int shift = 56; shift >= 0; shift -= 8) contents.push_back(static_cast<std::uint8_t>(value >> shift));
    // Shortest two's complement form: drop a leading octet that only repeats the sign.
    while (contents.size() > 1 &&
           ((contents[0] == 0x00 && (contents[1] & 0x80) == 0) || (contents[0] == 0xff && (contents[1] & 0x80) != 0))) {
        contents.erase(contents.begin());
    }
    return tlv(0x02, contents);
}

// Treats the bytes as a non-negative big-endian magnitude. It strips redundant leading zeros, then
// prepends one zero when the first octet has its top bit set or when the input is empty. So 80
// becomes 00 80, and an empty magnitude encodes zero.
Bytes unsignedInteger(ByteView magnitude) {
    Bytes contents(magnitude.begin(), magnitude.end());
    while (contents.size() > 1 && contents[0] == 0 && (contents[1] & 0x80) == 0) contents.erase(contents.begin());
    if (contents.empty() || (contents[0] & 0x80) != 0) contents.insert(contents.begin(), 0x00);
    return tlv(0x02, contents);
}

// The first content octet is the count of unused bits. The bytes are written unchanged, so callers
// clear those trailing bits themselves, as the unused-bit cases below do.
Bytes bitString(ByteView bytes, std::uint8_t unusedBits) {
    Bytes contents{unusedBits};
    contents.insert(contents.end(), bytes.begin(), bytes.end());
    return tlv(0x03, contents);
}

Bytes octetString(ByteView bytes) { return tlv(0x04, bytes); }
Bytes null() { return {0x05, 0x00}; }
// DER requires exactly 0xff for TRUE.
Bytes boolean(bool value) { return {0x01, 0x01, static_cast<std::uint8_t>(value ? 0xff : 0x00)}; }
// A context-specific constructed tag [n] wraps a whole inner element. n must stay below 31 to fit
// in the low five bits of the single tag octet.
Bytes explicitTag(unsigned n, ByteView inner) { return tlv(static_cast<std::uint8_t>(0xa0 | n), inner); }
// A context-specific tag [n] replaces the element's own tag, so `contents` is given without its
// original tag and length. `constructed` sets bit 0x20.
Bytes implicitTag(unsigned n, bool constructed, ByteView contents) {
    return tlv(static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | n), contents);
}
// The bytes go in unchecked against the tag's character set. This is what lets cases place invalid
// UTF-8, odd-length BMP data and the like under a string tag.
Bytes text(std::uint8_t tag, std::string_view bytes) { return tlv(tag, toBytes(bytes)); }
// This overload leaves the AlgorithmIdentifier's parameters out entirely, whereas the overload
// below writes whatever element it is given, NULL included.
Bytes algorithm(std::string_view dotted) { return sequence({oid(dotted)}); }
Bytes algorithm(std::string_view dotted, ByteView parameters) {
    return sequence({oid(dotted), Bytes(parameters.begin(), parameters.end())});
}

// critical is written only when true, because DER omits a BOOLEAN equal to its DEFAULT FALSE. The
// value becomes the extnValue OCTET STRING. Cases that need an explicit FALSE build the SEQUENCE
// by hand.
Bytes extension(std::string_view dotted, bool critical, ByteView value) {
    const Bytes v(value.begin(), value.end());
    return critical ? sequence({oid(dotted), boolean(true), octetString(v)}) : sequence({oid(dotted), octetString(v)});
}

namespace {

// --- identifiers -------------------------------------------------------------------

constexpr std::string_view rsaEncryption = "1.2.840.113549.1.1.1";
// Object identifiers are kept in dotted text, and oid() encodes one afresh each time it is used.
constexpr std::string_view rsassaPss = "1.2.840.113549.1.1.10";
constexpr std::string_view mgf1 = "1.2.840.113549.1.1.8";
constexpr std::string_view ecPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view p256 = "1.2.840.10045.3.1.7";
constexpr std::string_view dsa = "1.2.840.10040.4.1";
constexpr std::string_view ed25519 = "1.3.101.112";
constexpr std::string_view ed448 = "1.3.101.113";
constexpr std::string_view x25519 = "1.3.101.110";
constexpr std::string_view sha1 = "1.3.14.3.2.26";
constexpr std::string_view sha224 = "2.16.840.1.101.3.4.2.4";
constexpr std::string_view sha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view sha384 = "2.16.840.1.101.3.4.2.2";
constexpr std::string_view sha512 = "2.16.840.1.101.3.4.2.3";
constexpr std::string_view sha256Rsa = "1.2.840.113549.1.1.11";
constexpr std::string_view ecdsaSha256 = "1.2.840.10045.4.3.2";
constexpr std::string_view ecdsaSha384 = "1.2.840.10045.4.3.3";
constexpr std::string_view ecdsaSha512 = "1.2.840.10045.4.3.4";
constexpr std::string_view mlDsa44 = "2.16.840.1.101.3.4.3.17";
constexpr std::string_view mlDsa65 = "2.16.840.1.101.3.4.3.18";
constexpr std::string_view mlDsa87 = "2.16.840.1.101.3.4.3.19";
constexpr std::string_view commonName = "2.5.4.3";
constexpr std::string_view organization = "2.5.4.10";

constexpr std::string_view basicConstraints = "2.5.29.19";
constexpr std::string_view keyUsage = "2.5.29.15";
constexpr std::string_view subjectAltName = "2.5.29.17";
constexpr std::string_view issuerAltName = "2.5.29.18";
constexpr std::string_view subjectKeyId = "2.5.29.14";
constexpr std::string_view authorityKeyId = "2.5.29.35";
constexpr std::string_view nameConstraints = "2.5.29.30";
constexpr std::string_view crlDistributionPoints = "2.5.29.31";
constexpr std::string_view certificatePolicies = "2.5.29.32";
constexpr std::string_view policyMappings = "2.5.29.33";
constexpr std::string_view policyConstraints = "2.5.29.36";
constexpr std::string_view extKeyUsage = "2.5.29.37";
constexpr std::string_view freshestCrl = "2.5.29.46";
constexpr std::string_view inhibitAnyPolicy = "2.5.29.54";
constexpr std::string_view authorityInfoAccess = "1.3.6.1.5.5.7.1.1";
constexpr std::string_view ipAddrBlocks = "1.3.6.1.5.5.7.1.7";
constexpr std::string_view autonomousSysIds = "1.3.6.1.5.5.7.1.8";
constexpr std::string_view proxyCertInfo = "1.3.6.1.5.5.7.1.14";
constexpr std::string_view inheritAll = "1.3.6.1.5.5.7.21.1";
constexpr std::string_view netscapeCertType = "2.16.840.1.113730.1.1";
constexpr std::string_view ocspNoCheck = "1.3.6.1.5.5.7.48.1.5";
constexpr std::string_view unknownOid = "1.2.3.4.5";

// --- keys and signatures ----------------------------------------------------------

Bytes spkiOf(EVP_PKEY* key) {
    // i2d_PUBKEY writes the key's whole SubjectPublicKeyInfo, algorithm identifier included, in
    // the form OpenSSL chooses for that key.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) throw std::runtime_error("odd_certificates: cannot encode a public key");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// The subjectPublicKey bit string's bytes of a DER SubjectPublicKeyInfo
// written by spkiOf (lengths in short or long form).
Bytes publicKeyBits(ByteView spki) {
    // Walks the headers without checking any tag. It enters the outer SEQUENCE, skips the whole
    // AlgorithmIdentifier by its length, then reads the BIT STRING header. For a P-256 key the
    // result is the 65-octet uncompressed point.
    std::size_t at = 0;
    // header steps over one tag and its length, leaving `at` on the contents. A long-form length
    // is accumulated big-endian over the count given in the low seven bits.
    auto header = [&](std::size_t& length) {
        ++at;  // tag
        std::uint8_t first = spki[at++];
        if (first < 0x80) {
            length = first;
            return;
        }
        length = 0;
        for (int n = first & 0x7f; n > 0; --n) length = (length << 8) | spki[at++];
    };
    std::size_t length = 0;
    header(length);  // SubjectPublicKeyInfo
    header(length);  // AlgorithmIdentifier
    at += length;
    header(length);  // BIT STRING
    // The range starts one past `at`, which drops the unused-bits octet, and ends at at + length,
    // the end of the BIT STRING contents.
    return Bytes(spki.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                 spki.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Takes ownership of whatever `make` returns, with EVP_PKEY_free as the deleter. A null result
// becomes an exception that names `what`.
std::shared_ptr<EVP_PKEY> generated(const char* what, std::function<EVP_PKEY*()> make) {
    std::shared_ptr<EVP_PKEY> key(make(), EVP_PKEY_free);
    if (!key) throw std::runtime_error(std::string("odd_certificates: cannot generate ") + what);
    return key;
}

// Bytes that look random but are the same on every run.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    // A linear congruential step advances a 32-bit state mixed with `seed`, and each output octet
    // is the top byte of the state. The same n and seed always give the same bytes.
    Bytes out(n);
    std::uint32_t state = 0x9e3779b9u ^ seed;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// An RSA modulus of `bits` bits (top bit set, odd unless `even`), not the
// product of two primes: only its shape matters for parsing.
Bytes modulus(std::size_t bits, bool even = false) {
    // The octet count rounds `bits` up, and `bits` truncated to a byte serves as the seed. Bits
    // above the top one are cleared and the top bit set. For 2048 bits, top = 7 and m[0] gets
    // 0x80. For 16385 bits there are 2049 octets, top = 0, and m[0] becomes exactly 01.
    Bytes m = pattern((bits + 7) / 8, static_cast<std::uint8_t>(bits));
    const unsigned top = (bits - 1) % 8;
    m[0] = static_cast<std::uint8_t>((m[0] & ((1u << top) - 1)) | (1u << top));
    // Bit 0 of the last octet sets the parity, so the modulus is even only when `even` is set.
    m.back() = static_cast<std::uint8_t>(even ? (m.back() & 0xfe) : (m.back() | 1));
    return m;
}

// Builds an RSA SubjectPublicKeyInfo with the modulus and exponent in a SEQUENCE inside the BIT
// STRING. The exponent goes through the signed integer(), so zero and negative exponents encode as
// given. Parameters default to NULL, std::nullopt leaves them out, and any other element takes
// their place.
Bytes rsaKey(ByteView n, std::int64_t e, std::string_view algorithmOid = rsaEncryption,
             std::optional<Bytes> parameters = null()) {
    const Bytes key = sequence({unsignedInteger(n), integer(e)});
    const Bytes alg = parameters ? algorithm(algorithmOid, *parameters) : algorithm(algorithmOid);
    return sequence({alg, bitString(key)});
}

// Builds a SubjectPublicKeyInfo with arbitrary key bits and an arbitrary unused-bit count, for
// keys that rsaKey cannot express.
Bytes keyInfo(std::string_view algorithmOid, std::optional<Bytes> parameters, ByteView key,
              std::uint8_t unusedBits = 0) {
    const Bytes alg = parameters ? algorithm(algorithmOid, *parameters) : algorithm(algorithmOid);
    return sequence({alg, bitString(key, unusedBits)});
}

// Tells build how to sign. A null key means no signing at all. md is null for Ed25519, whose
// one-shot signing uses no separate digest. With pss set, PSS padding uses MGF1 over the same md,
// and saltLength goes to OpenSSL as it is.
struct Signer {
    std::shared_ptr<EVP_PKEY> key;
    const EVP_MD* md = nullptr;
    bool pss = false;
    int saltLength = -1;
};

// Uses two EVP_DigestSign calls. The first, with a null buffer, reports the largest possible
// length. The second signs and may report fewer octets, as a DER ECDSA signature can, hence the
// resize. pctx belongs to ctx and is freed with it.
Bytes signatureOver(ByteView tbs, const Signer& signer) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, signer.md, nullptr, signer.key.get()) != 1) {
        throw std::runtime_error("odd_certificates: sign init");
    }
    // The PSS settings go on the context that init returned, after init and before any signing
    // call.
    if (signer.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, signer.md) != 1 ||
                       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, signer.saltLength) != 1)) {
        throw std::runtime_error("odd_certificates: PSS padding");
    }
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, tbs.data(), tbs.size()) != 1) {
        throw std::runtime_error("odd_certificates: signature length");
    }
    Bytes out(length);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, tbs.data(), tbs.size()) != 1) {
        throw std::runtime_error("odd_certificates: sign");
    }
    out.resize(length);
    return out;
}

// --- the certificate, in parts ------------------------------------------------------

Bytes name(std::string_view cn) { return sequence({set({sequence({oid(commonName), text(0x0c, cn)})})}); }
// Builds a one-RDN name whose single commonName value is `value` exactly as given, with any tag or
// encoding.
Bytes nameWithValue(ByteView value) {
    return sequence({set({sequence({oid(commonName), Bytes(value.begin(), value.end())})})});
}
// Both time helpers write the text unchecked, which lets cases produce malformed times.
Bytes utcTime(std::string_view t) { return text(0x17, t); }
Bytes generalizedTime(std::string_view t) { return text(0x18, t); }
Bytes validity(ByteView notBefore, ByteView notAfter) {
    return sequence({Bytes(notBefore.begin(), notBefore.end()), Bytes(notAfter.begin(), notAfter.end())});
}

// Sets cA TRUE with no path length. The extension is critical unless the caller asks otherwise.
Bytes caConstraints(bool critical = true) { return extension(basicConstraints, critical, sequence({boolean(true)})); }
// Key usage octet 06 with one unused bit sets bits 5 and 6, keyCertSign and cRLSign, and marks the
// trailing zero bit as unused.
Bytes certSignUsage() { return extension(keyUsage, true, bitString(Bytes{0x06}, 1)); }

// Holds one certificate's fields as finished DER elements, which build joins in TBSCertificate
// order. The defaults give a v3 certificate issued by "Odd CA" to itself, with a fixed serial and
// validity. spki stays empty until a case sets it, and there is no signer, so the signature is the
// pattern below.
struct Parts {
    Bytes version = explicitTag(0, integer(2));  // empty: left out (v1)
    Bytes serial = integer(0x0bad'cafe);
    Bytes innerAlgorithm = algorithm(ecdsaSha256);
    std::optional<Bytes> outerAlgorithm;  // empty: the inner one
    Bytes issuer = name("Odd CA");
    Bytes validity = odd::validity(utcTime("250101000000Z"), generalizedTime("20991231235959Z"));
    std::optional<Bytes> subject;  // empty: the issuer
    Bytes spki;
    Bytes uniqueIds;  // written as they are between the key and the extensions
    // The default extensions are critical basic constraints, then critical key usage, in that
    // order.
    std::vector<Bytes> extensions{caConstraints(), certSignUsage()};
    bool extensionsField = true;  // false: no [3] at all, whatever `extensions` holds
    Signer signer;                // no key: `signatureValue` is the signature
    Bytes signatureValue = pattern(64, 7);
    std::uint8_t signatureUnusedBits = 0;
};

// The extensions are concatenated into a SEQUENCE under [3], even when the list is empty, unless
// extensionsField is false. The TBS is assembled verbatim, so an empty version or uniqueIds
// element simply disappears.
Bytes build(const Parts& p) {
    Bytes extensions;
    if (p.extensionsField) {
        Bytes list;
        for (const Bytes& e : p.extensions) list.insert(list.end(), e.begin(), e.end());
        extensions = explicitTag(3, tlv(0x30, list));
    }
    // The subject falls back to the issuer's name, so the default certificate is self-issued.
    const Bytes tbs = tlv(0x30, concat({p.version, p.serial, p.innerAlgorithm, p.issuer, p.validity,
                                        p.subject.value_or(p.issuer), p.spki, p.uniqueIds, extensions}));
    // With a key set, the signature covers the exact TBS bytes, malformed fields included, so it
    // still verifies. The outer identifier repeats the inner one unless outerAlgorithm overrides
    // it.
    const Bytes signature = p.signer.key ? signatureOver(tbs, p.signer) : p.signatureValue;
    return sequence({tbs, p.outerAlgorithm.value_or(p.innerAlgorithm), bitString(signature, p.signatureUnusedBits)});
}

// The real keys, generated once per process.
struct Keys {
    // Members are initialised in declaration order on the first call to keys(). All but the last
    // two come from testKey's per-process cache at slot 0, so they are the same keys cert_builder
    // hands out for those types.
    std::shared_ptr<EVP_PKEY> rsa = testKey(KeyType::rsa2048).pkey;
    std::shared_ptr<EVP_PKEY> rsa1024 = testKey(KeyType::rsa1024).pkey;
    std::shared_ptr<EVP_PKEY> p256 = testKey(KeyType::ecdsaP256).pkey;
    std::shared_ptr<EVP_PKEY> p384 = testKey(KeyType::ecdsaP384).pkey;
    std::shared_ptr<EVP_PKEY> p521 = testKey(KeyType::ecdsaP521).pkey;
    std::shared_ptr<EVP_PKEY> p192 = testKey(KeyType::ecdsaP192).pkey;
    std::shared_ptr<EVP_PKEY> secp256k1 = testKey(KeyType::ecdsaSecp256k1).pkey;
    std::shared_ptr<EVP_PKEY> p256Explicit = testKey(KeyType::ecdsaP256Explicit).pkey;
    std::shared_ptr<EVP_PKEY> ed25519 = testKey(KeyType::ed25519).pkey;
    std::shared_ptr<EVP_PKEY> ed448 = testKey(KeyType::ed448).pkey;
    // brainpoolP256r1 and X25519 have no KeyType, so they are generated here by OpenSSL's one-shot
    // generators. A null result becomes an exception.
    std::shared_ptr<EVP_PKEY> brainpool = generated("brainpoolP256r1", [] { return EVP_EC_gen("brainpoolP256r1"); });
    std::shared_ptr<EVP_PKEY> x25519 =
        generated("X25519", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); });
};

const Keys& keys() {
    // This function-local static is built once, on first use, even when the first calls run
    // concurrently. If a key generator throws, it stays unbuilt and the next call tries again.
    static const Keys k;
    return k;
}

// A certificate whose key is `key` and which that key signed with `md`.
Parts selfSigned(const std::shared_ptr<EVP_PKEY>& key, std::string_view signatureOid, const EVP_MD* md,
                 bool nullParameters = false) {
    // Builds a verifying self-signed case: the SPKI is the key's own and build signs with that
    // key. nullParameters writes NULL parameters in the signature identifier. The RSA cases pass
    // true, while the ECDSA and Edwards cases leave the parameters out.
    Parts p;
    p.spki = spkiOf(key.get());
    p.innerAlgorithm = nullParameters ? algorithm(signatureOid, null()) : algorithm(signatureOid);
    // Only the key and digest are set, so pss stays false and the salt length unused.
    p.signer = {key, md};
    return p;
}

// This is the base most categories start from: a real P-256 key, a verifying ECDSA-with-SHA256
// signature and the default CA extensions.
Parts ecBase() { return selfSigned(keys().p256, ecdsaSha256, EVP_sha256()); }
// A certificate whose key is `spki`, with a signature that does not verify.
Parts withKey(Bytes spki) {
    // There is no signer, so build writes the fixed pattern as the signature, and the default
    // ecdsa-with-SHA256 identifier stays whatever the key's type.
    Parts p;
    p.spki = std::move(spki);
    return p;
}

// Builds RSASSA-PSS-params, writing each field only when it is given: [0] hash, [1] mask
// generation as MGF1 with its hash as parameter, [2] salt length, [3] trailer field. With nothing
// given, the result is an empty SEQUENCE, the form that leaves every field at its default.
Bytes pssParameters(std::optional<std::string_view> hash, std::optional<std::string_view> mgfHash,
                    std::optional<std::int64_t> salt, std::optional<std::int64_t> trailer = std::nullopt) {
    Bytes fields;
    auto add = [&](const Bytes& b) { fields.insert(fields.end(), b.begin(), b.end()); };
    if (hash) add(explicitTag(0, algorithm(*hash)));
    if (mgfHash) add(explicitTag(1, algorithm(mgf1, algorithm(*mgfHash))));
    if (salt) add(explicitTag(2, integer(*salt)));
    if (trailer) add(explicitTag(3, integer(*trailer)));
    return tlv(0x30, fields);
}

// --- the cases --------------------------------------------------------------------------

void keyCases(std::vector<NamedInput>& out) {
    // Each case becomes a whole certificate named key/<case>. Cases built by selfSigned, or given
    // a signer, carry a signature that verifies. withKey cases change only the key and keep the
    // fixed pattern as the signature.
    const Keys& k = keys();
    auto add = [&](std::string n, const Parts& p) { out.push_back({"key/" + std::move(n), build(p)}); };

    add("rsa2048", selfSigned(k.rsa, sha256Rsa, EVP_sha256(), true));
    add("rsa1024", selfSigned(k.rsa1024, sha256Rsa, EVP_sha256(), true));
    // From here the moduli come from modulus(), so only their size and shape vary, and no
    // signature can verify.
    add("rsa4096", withKey(rsaKey(modulus(4096), 65537)));
    add("rsa-e3", withKey(rsaKey(modulus(2048), 3)));
    add("rsa-e1", withKey(rsaKey(modulus(2048), 1)));
    add("rsa-e-negative", withKey(rsaKey(modulus(2048), -3)));
    add("rsa-e0", withKey(rsaKey(modulus(2048), 0)));
    // This key is built by hand because rsaKey takes the exponent as an int64. Here the exponent
    // is a 600-bit value, larger than the 512-bit modulus.
    add("rsa-e-above-modulus",
        withKey(sequence({algorithm(rsaEncryption, null()),
                          bitString(sequence({unsignedInteger(modulus(512)), unsignedInteger(modulus(600))}))})));
    add("rsa16384", withKey(rsaKey(modulus(16384), 65537)));
    add("rsa16385", withKey(rsaKey(modulus(16385), 65537)));
    add("rsa-even-modulus", withKey(rsaKey(modulus(2048, true), 65537)));
    // A one-octet modulus 0f, followed in the next case by a zero modulus.
    add("rsa-tiny-modulus", withKey(rsaKey(Bytes{0x0f}, 3)));
    add("rsa-zero-modulus", withKey(rsaKey(Bytes{0x00}, 3)));
    // integer(-77) writes a negative modulus, which unsignedInteger cannot produce.
    add("rsa-negative-modulus",
        withKey(sequence({algorithm(rsaEncryption, null()), bitString(sequence({integer(-77), integer(3)}))})));
    // std::nullopt leaves the AlgorithmIdentifier's parameters out, and integer(0) puts an element
    // of the wrong type in their place.
    add("rsa-no-parameters", withKey(rsaKey(modulus(2048), 65537, rsaEncryption, std::nullopt)));
    add("rsa-odd-parameters", withKey(rsaKey(modulus(2048), 65537, rsaEncryption, integer(0))));
    // A valid RSAPublicKey followed by a stray NULL inside the BIT STRING.
    add("rsa-trailing-in-key",
        withKey(
            keyInfo(rsaEncryption, null(), concat({sequence({unsignedInteger(modulus(2048)), integer(3)}), null()}))));
    add("rsa-not-a-sequence", withKey(keyInfo(rsaEncryption, null(), integer(5))));

    // RSASSA-PSS keys, signed with PSS by the same key.
    const Bytes rsaBits = publicKeyBits(spkiOf(k.rsa.get()));
    // rsaBits, the RSA key's own RSAPublicKey, goes under the RSASSA-PSS key identifier with each
    // parameter form in turn. Every case is signed by that key with PSS over SHA-256 and salt 32,
    // matching pss256 in the signature identifier, whatever the key's parameters say.
    const Signer pssSigner{k.rsa, EVP_sha256(), true, 32};
    const Bytes pss256 = algorithm(rsassaPss, pssParameters(sha256, sha256, 32));
    for (const auto& [n, parameters] : std::vector<std::pair<std::string, std::optional<Bytes>>>{
             {"rsapss-no-parameters", std::nullopt},
             {"rsapss-sha256", pssParameters(sha256, sha256, 32)},
             {"rsapss-sha512-restricted", pssParameters(sha512, sha512, 64)},
             {"rsapss-empty-parameters", pssParameters(std::nullopt, std::nullopt, std::nullopt)},
             {"rsapss-null-parameters", null()},
             {"rsapss-garbage-parameters", sequence({integer(1)})}}) {
        Parts p = withKey(keyInfo(rsassaPss, parameters, rsaBits));
        p.innerAlgorithm = pss256;
        p.signer = pssSigner;
        add(n, p);
    }

    // EC keys on named curves, signed.
    add("p256", ecBase());
    add("p384", selfSigned(k.p384, ecdsaSha384, EVP_sha384()));
    add("p521", selfSigned(k.p521, ecdsaSha512, EVP_sha512()));
    add("p192", selfSigned(k.p192, ecdsaSha256, EVP_sha256()));
    add("secp256k1", selfSigned(k.secp256k1, ecdsaSha256, EVP_sha256()));
    add("brainpoolP256r1", selfSigned(k.brainpool, ecdsaSha256, EVP_sha256()));
    add("p256-explicit-parameters", selfSigned(k.p256Explicit, ecdsaSha256, EVP_sha256()));
    // Pairs the P-384 key with a SHA-256 signature, the one curve case whose digest does not
    // follow its curve. The next case writes NULL parameters in the ECDSA signature identifier.
    add("p384-signs-sha256", selfSigned(k.p384, ecdsaSha256, EVP_sha256()));
    add("ecdsa-with-null-signature-parameters", selfSigned(k.p256, ecdsaSha256, EVP_sha256(), true));

    // The P-256 point written every other way.
    const Bytes point = publicKeyBits(spkiOf(k.p256.get()));  // 04 || X || Y
    // x is the 32 octets that follow the 04 prefix. The low bit of Y's last octet gives its
    // parity, which decides between the compressed prefixes 02 and 03.
    const Bytes x(point.begin() + 1, point.begin() + 33);
    const std::uint8_t yOdd = point.back() & 1;
    // Each point case keeps ecBase's P-256 signature, so only the key's encoding changes. The
    // parameters default to the P-256 curve identifier, and a case may pass another element, or
    // std::nullopt to leave them out.
    auto ecPoint = [&](std::string n, Bytes bits, std::optional<Bytes> parameters = oid(p256)) {
        Parts p = ecBase();
        p.spki = keyInfo(ecPublicKey, std::move(parameters), bits);
        add(n, p);
    };
    // 02 | parity gives the matching compressed prefix. 03 ^ parity gives the other prefix, naming
    // the point with the same X and the opposite Y.
    ecPoint("p256-compressed", concat({Bytes{static_cast<std::uint8_t>(0x02 | yOdd)}, x}));
    ecPoint("p256-compressed-wrong-sign", concat({Bytes{static_cast<std::uint8_t>(0x03 ^ yOdd)}, x}));
    // The hybrid form uses prefix 06 or 07 by parity, followed by both coordinates.
    ecPoint("p256-hybrid",
            concat({Bytes{static_cast<std::uint8_t>(0x06 | yOdd)}, Bytes(point.begin() + 1, point.end())}));
    Bytes offCurve = point;
    offCurve.back() ^= 0x01;
    ecPoint("p256-off-curve", offCurve);
    // A single 00 octet here, then an empty bit string, then the point cut by one octet and
    // lengthened by one.
    ecPoint("p256-infinity", Bytes{0x00});
    ecPoint("p256-empty-point", Bytes{});
    ecPoint("p256-short-point", Bytes(point.begin(), point.end() - 1));
    ecPoint("p256-long-point", concat({point, Bytes{0x00}}));
    // X becomes 32 octets of ff, a value above the P-256 field size, while the original Y is kept.
    ecPoint("p256-x-too-large", concat({Bytes{0x04}, Bytes(32, 0xff), Bytes(point.begin() + 33, point.end())}));
    ecPoint("ec-null-parameters", point, null());
    ecPoint("ec-no-parameters", point, std::nullopt);
    ecPoint("ec-unknown-curve", point, oid("1.2.3.4"));
    ecPoint("ec-p384-named-p256-point", point, oid("1.3.132.0.34"));
    ecPoint("ec-implicit-ca-parameters", point, sequence({}));
    // The point (0, 0) in uncompressed form, followed in the next case by the 04 prefix alone.
    ecPoint("p256-zero-point", concat({Bytes{0x04}, Bytes(64, 0)}));
    ecPoint("p256-prefix-only", Bytes{0x04});
    ecPoint("p256-point-for-p384", point, oid("1.3.132.0.34"));
    // The other curves' points compressed and hybrid, still signed by their key.
    for (const auto& [n, key, curve, signatureOid, md] : std::vector<
             std::tuple<std::string, std::shared_ptr<EVP_PKEY>, std::string_view, std::string_view, const EVP_MD*>>{
             {"p384", k.p384, "1.3.132.0.34", ecdsaSha384, EVP_sha384()},
             {"p521", k.p521, "1.3.132.0.35", ecdsaSha512, EVP_sha512()}}) {
        // These build the same compressed and hybrid forms for P-384 and P-521. Each case still
        // carries a real signature by its curve's key.
        const Bytes full = publicKeyBits(spkiOf(key.get()));
        // half is the coordinate length. A 97-octet P-384 point gives (97 - 1) / 2 = 48, and the
        // compressed form keeps the 48 octets after the prefix.
        const std::size_t half = (full.size() - 1) / 2;
        const auto sign = static_cast<std::uint8_t>(full.back() & 1);
        for (const auto& [form, bits] : std::vector<std::pair<std::string, Bytes>>{
                 {"compressed",
                  concat({Bytes{static_cast<std::uint8_t>(0x02 | sign)},
                          Bytes(full.begin() + 1, full.begin() + 1 + static_cast<std::ptrdiff_t>(half))})},
                 {"hybrid",
                  concat({Bytes{static_cast<std::uint8_t>(0x06 | sign)}, Bytes(full.begin() + 1, full.end())})}}) {
            // selfSigned supplies the signer and the identifier. Only the SPKI is replaced, and
            // the signature covers the altered key.
            Parts p = selfSigned(key, signatureOid, md);
            p.spki = keyInfo(ecPublicKey, oid(curve), bits);
            add(n + "-" + form, p);
        }
    }

    // Edwards and Montgomery keys.
    const Bytes edKey = publicKeyBits(spkiOf(k.ed25519.get()));
    // Ed25519 signs without a separate digest, so md is null here and in the ed448 case.
    add("ed25519", selfSigned(k.ed25519, ed25519, nullptr));
    // Each Ed25519 variant is signed by the real key over its altered SPKI, whose key bits come
    // from edKey, the key's raw 32 octets.
    auto edCase = [&](std::string n, Bytes spki) {
        Parts p = selfSigned(k.ed25519, ed25519, nullptr);
        p.spki = std::move(spki);
        add(n, p);
    };
    edCase("ed25519-31-bytes", keyInfo(ed25519, std::nullopt, Bytes(edKey.begin(), edKey.end() - 1)));
    edCase("ed25519-33-bytes", keyInfo(ed25519, std::nullopt, concat({edKey, Bytes{0x00}})));
    edCase("ed25519-null-parameters", keyInfo(ed25519, null(), edKey));
    edCase("ed25519-curve-parameters", keyInfo(ed25519, oid(p256), edKey));
    // The low bit is cleared so that the bit declared unused is zero, as DER requires.
    Bytes unused = edKey;
    unused.back() &= 0xfe;
    edCase("ed25519-unused-bits", keyInfo(ed25519, std::nullopt, unused, 1));
    edCase("ed25519-all-zero", keyInfo(ed25519, std::nullopt, Bytes(32, 0)));
    add("ed448", selfSigned(k.ed448, ed448, nullptr));
    // X25519 is a key-agreement key, so nothing can sign with it, and the fixed pattern stays as
    // the signature.
    add("x25519", withKey(spkiOf(k.x25519.get())));

    // DSA keys: parameters p, q, g and the public value.
    const Bytes dsaParameters =
        sequence({unsignedInteger(modulus(1024)), unsignedInteger(modulus(160)), unsignedInteger(modulus(1020))});
    // The DSA parameters p, q and g and the public value come from modulus(), so only their sizes
    // follow a DSA key.
    const Bytes dsaPublic = unsignedInteger(modulus(1018));
    for (const auto& [n, spki] : std::vector<std::pair<std::string, Bytes>>{
             {"dsa", keyInfo(dsa, dsaParameters, dsaPublic)},
             {"dsa-no-parameters", keyInfo(dsa, std::nullopt, dsaPublic)},
             {"dsa-null-parameters", keyInfo(dsa, null(), dsaPublic)},
             {"dsa-not-an-integer", keyInfo(dsa, dsaParameters, octetString(Bytes{1, 2}))}}) {
        Parts p = withKey(spki);
        // Each DSA case replaces ecdsa-with-SHA256 with one fixed signature identifier and keeps
        // the pattern signature.
        p.innerAlgorithm = algorithm("2.16.840.1.101.3.4.3.2");
        add(n, p);
    }

    // Unknown keys and ML-DSA keys of every length but the right one.
    add("unknown-oid", withKey(keyInfo(unknownOid, std::nullopt, pattern(40, 1))));
    add("unknown-oid-known-to-openssl", withKey(keyInfo("1.2.840.113549.1.3.1", null(), pattern(40, 2))));
    // rsaEncryption with an empty bit string as the key.
    add("empty-key", withKey(keyInfo(rsaEncryption, null(), Bytes{})));
    // The key bits are pattern octets, so across these cases only the length and the identifier
    // vary.
    for (const auto& [n, algorithmOid, size] :
         std::vector<std::tuple<std::string, std::string_view, std::size_t>>{{"mldsa44", mlDsa44, 1312},
                                                                             {"mldsa44-short", mlDsa44, 1311},
                                                                             {"mldsa65-long", mlDsa65, 1953},
                                                                             {"mldsa87-as-65", mlDsa87, 1952},
                                                                             {"mldsa65-empty", mlDsa65, 0}}) {
        add(n, withKey(keyInfo(algorithmOid, std::nullopt, pattern(size, 3))));
    }
    add("mldsa44-null-parameters", withKey(keyInfo(mlDsa44, null(), pattern(1312, 3))));
    Bytes mlUnused = pattern(1312, 3);
    mlUnused.back() &= 0xf0;
    // Four unused bits are claimed, and the low four bits of the last octet are cleared to match.
    add("mldsa44-unused-bits", withKey(keyInfo(mlDsa44, std::nullopt, mlUnused, 4)));
}

void extensionCases(std::vector<NamedInput>& out) {
    // Each case is ecBase's signed P-256 certificate with its extension list replaced. Signing
    // happens afterwards, so every case here verifies and only the extensions differ.
    auto add = [&](std::string n, std::vector<Bytes> extensions) {
        Parts p = ecBase();
        p.extensions = std::move(extensions);
        out.push_back({"extension/" + std::move(n), build(p)});
    };
    const Bytes bc = caConstraints();
    const Bytes ku = certSignUsage();
    // A non-critical subjectAltName holding one dNSName, written as implicit [2] text.
    const Bytes san = extension(subjectAltName, false, sequence({implicitTag(2, false, toBytes("odd.test"))}));
    // Builds basicConstraints from raw fields, so the cA flag, the path length and their order can
    // be anything.
    auto constraints = [&](std::initializer_list<Bytes> fields, bool critical = true) {
        return extension(basicConstraints, critical, sequence(fields));
    };
    auto usage = [&](Bytes bits) { return extension(keyUsage, true, bits); };
    // A critical proxyCertInfo that names only a policy language and has no path length.
    const Bytes proxy = extension(proxyCertInfo, true, sequence({sequence({oid(inheritAll)})}));

    add("basic-constraints-only", {bc});
    add("key-usage-only", {ku});
    add("basic-constraints-not-critical", {caConstraints(false), ku});
    add("duplicate-basic-constraints", {bc, ku, bc});
    add("duplicate-key-usage", {bc, ku, ku});
    add("duplicate-san", {bc, ku, san, san});
    add("duplicate-unknown", {bc, ku, extension(unknownOid, false, null()), extension(unknownOid, false, null())});
    // Key usage in several shapes: no bits, one zero bit, only bit 0 (digitalSignature, seven
    // unused), only bit 8 (decipherOnly, in a second octet), and three octets.
    add("key-usage-empty-bits", {bc, usage(bitString(Bytes{}))});
    add("key-usage-zero-bits", {bc, usage(bitString(Bytes{0x00}, 1))});
    add("key-usage-digital-signature", {bc, usage(bitString(Bytes{0x80}, 7))});
    add("key-usage-decipher-only", {bc, usage(bitString(Bytes{0x00, 0x80}, 7))});
    add("key-usage-three-bytes", {bc, usage(bitString(Bytes{0x04, 0x00, 0x01}))});
    add("key-usage-not-a-bit-string", {bc, usage(octetString(Bytes{0x04}))});
    // An empty BasicConstraints SEQUENCE means cA FALSE by default. The next case writes FALSE
    // explicitly, which DER forbids for a DEFAULT value.
    add("not-ca", {constraints({}), ku});
    add("ca-false-written", {constraints({boolean(false)}), ku});
    add("path-length-0", {constraints({boolean(true), integer(0)}), ku});
    add("path-length-5", {constraints({boolean(true), integer(5)}), ku});
    // 2^40 fits in integer(). 2^70 does not fit in an int64, so it is written by hand as 40
    // followed by eight zero octets, nine content octets in all.
    add("path-length-2^40", {constraints({boolean(true), integer(std::int64_t{1} << 40)}), ku});
    add("path-length-2^70", {constraints({boolean(true), tlv(0x02, concat({Bytes{0x40}, Bytes(8, 0)}))}), ku});
    add("path-length-negative", {constraints({boolean(true), integer(-1)}), ku});
    add("path-length-without-ca", {constraints({integer(2)}), ku});
    add("basic-constraints-wrong-order", {constraints({integer(2), boolean(true)}), ku});
    add("basic-constraints-not-a-sequence", {extension(basicConstraints, true, boolean(true)), ku});
    add("proxy-cert-info", {constraints({}), proxy});
    add("proxy-cert-info-with-ca", {bc, ku, proxy});
    add("proxy-cert-info-with-san", {constraints({}), proxy, san});
    add("proxy-cert-info-with-issuer-alt-name",
        {constraints({}), proxy, extension(issuerAltName, false, sequence({implicitTag(2, false, toBytes("x"))}))});
    // Malformed and non-critical, unlike the critical proxyCertInfo in the cases above.
    add("proxy-cert-info-malformed", {bc, ku, extension(proxyCertInfo, false, integer(1))});
    // unknownOid, marked critical, with a NULL value. The next case places a subjectAltName whose
    // value is an INTEGER after it.
    add("critical-unknown", {bc, ku, extension(unknownOid, true, null())});
    add("critical-unknown-after-bad-san",
        {bc, ku, extension(unknownOid, true, null()), extension(subjectAltName, false, integer(1))});
    add("critical-certificate-policies",
        {bc, ku, extension(certificatePolicies, true, sequence({sequence({oid("2.5.29.32.0")})}))});
    add("critical-freshest-crl", {bc, ku, extension(freshestCrl, true, sequence({}))});
    add("critical-authority-info-access", {bc, ku, extension(authorityInfoAccess, true, sequence({}))});
    add("critical-inhibit-any-policy", {bc, ku, extension(inhibitAnyPolicy, true, integer(0))});
    add("critical-policy-constraints",
        {bc, ku, extension(policyConstraints, true, sequence({implicitTag(0, false, Bytes{0})}))});
    add("critical-policy-mappings",
        {bc, ku, extension(policyMappings, true, sequence({sequence({oid("1.2.3"), oid("1.2.4")})}))});
    add("critical-ocsp-no-check", {bc, ku, extension(ocspNoCheck, true, null())});
    add("critical-extended-key-usage", {bc, ku, extension(extKeyUsage, true, sequence({oid("1.3.6.1.5.5.7.3.1")}))});
    add("extended-key-usage-malformed", {bc, ku, extension(extKeyUsage, false, sequence({integer(1)}))});
    add("netscape-cert-type", {bc, ku, extension(netscapeCertType, false, bitString(Bytes{0x04}, 2))});
    add("netscape-cert-type-malformed", {bc, ku, extension(netscapeCertType, false, integer(1))});
    add("ip-addr-blocks-malformed", {bc, ku, extension(ipAddrBlocks, true, integer(1))});
    add("as-ids-malformed", {bc, ku, extension(autonomousSysIds, true, integer(1))});
    add("ip-addr-blocks",
        {bc, ku,
         extension(ipAddrBlocks, true,
                   sequence({sequence({octetString(Bytes{0x00, 0x01}), sequence({bitString(Bytes{10}, 0)})})}))});
    add("san-malformed", {bc, ku, extension(subjectAltName, false, sequence({integer(1)}))});
    add("san-empty", {bc, ku, extension(subjectAltName, false, sequence({}))});
    add("san-critical", {bc, ku, extension(subjectAltName, true, sequence({implicitTag(2, false, toBytes("a"))}))});
    add("akid-malformed", {bc, ku, extension(authorityKeyId, false, integer(1))});
    add("akid", {bc, ku, extension(authorityKeyId, false, sequence({implicitTag(0, false, pattern(20, 4))}))});
    add("akid-critical", {bc, ku, extension(authorityKeyId, true, sequence({implicitTag(0, false, pattern(20, 4))}))});
    add("skid-malformed", {bc, ku, extension(subjectKeyId, false, integer(1))});
    add("skid", {bc, ku, extension(subjectKeyId, false, octetString(pattern(20, 4)))});
    add("skid-critical", {bc, ku, extension(subjectKeyId, true, octetString(pattern(20, 4)))});
    add("name-constraints",
        {bc, ku,
         extension(nameConstraints, true,
                   sequence({implicitTag(0, true, sequence({implicitTag(2, false, toBytes(".test"))}))}))});
    add("name-constraints-malformed", {bc, ku, extension(nameConstraints, true, integer(1))});
    const Bytes uri = implicitTag(6, false, toBytes("http://crl.test/odd.crl"));
    auto distributionPoints = [&](Bytes point) { return extension(crlDistributionPoints, false, sequence({point})); };
    // A fullName distribution point: [0] DistributionPointName holding [0] GeneralNames with one
    // URI under [6].
    add("crl-distribution-point", {bc, ku, distributionPoints(sequence({explicitTag(0, implicitTag(0, true, uri))}))});
    add("crl-distribution-point-malformed", {bc, ku, extension(crlDistributionPoints, false, integer(1))});
    add("crl-distribution-point-empty", {bc, ku, distributionPoints(sequence({}))});
    // Only cRLIssuer, under [2], holding a directoryName under [4], with no distribution point
    // name.
    add("crl-distribution-point-issuer-only",
        {bc, ku, distributionPoints(sequence({implicitTag(2, true, explicitTag(4, name("CRL Issuer")))}))});
    // nameRelativeToCRLIssuer under [1] instead of fullName. Its implicit tag takes the place of
    // the RelativeDistinguishedName's SET tag, so the attribute SEQUENCE follows directly.
    add("crl-distribution-point-relative-name",
        {bc, ku,
         distributionPoints(
             sequence({explicitTag(0, implicitTag(1, true, sequence({oid(commonName), text(0x0c, "relative")})))}))});
    add("crl-distribution-point-relative-name-with-issuer",
        {bc, ku,
         distributionPoints(
             sequence({explicitTag(0, implicitTag(1, true, sequence({oid(commonName), text(0x0c, "r")}))),
                       implicitTag(2, true, explicitTag(4, name("CRL Issuer")))}))});
    // Two attributes in that relative name: the common name first, then the organization.
    add("crl-distribution-point-relative-name-two-values",
        {bc, ku,
         distributionPoints(
             sequence({explicitTag(0, implicitTag(1, true,
                                                  concat({sequence({oid(commonName), text(0x0c, "a")}),
                                                          sequence({oid(organization), text(0x0c, "b")})})))}))});
    // A name relative to the CRL issuer that OpenSSL decodes but cannot
    // complete with the issuer's name (its string does not convert), after
    // other extensions, and in certificates whose key OpenSSL cannot decode.
    using namespace std::string_view_literals;
    // A BMPString (tag 1e) common name in the relative name, which the comment above says does not
    // convert.
    const Bytes unconvertible = distributionPoints(
        sequence({explicitTag(0, implicitTag(1, true, sequence({oid(commonName), text(0x1e, "\xd8\x00"sv)})))}));
    // The same shape under a UTF8String tag, holding the bytes the case name calls bad UTF-8.
    const Bytes badUtf8 = distributionPoints(
        sequence({explicitTag(0, implicitTag(1, true, sequence({oid(commonName), text(0x0c, "\xc3\x28")})))}));
    // The first two cases hold the relative name alone. The cases after put one other fault before
    // it in the extension list: a bad SAN, a negative path length, key usage with no bit set,
    // duplicate key usage, or proxyCertInfo beside a CA.
    add("crl-distribution-point-relative-name-unconvertible", {bc, ku, unconvertible});
    add("crl-distribution-point-relative-name-bad-utf8", {bc, ku, badUtf8});
    add("crl-distribution-point-unconvertible-after-bad-san",
        {bc, ku, extension(subjectAltName, false, integer(1)), unconvertible});
    add("crl-distribution-point-unconvertible-after-negative-path-length",
        {constraints({boolean(true), integer(-1)}), ku, unconvertible});
    add("crl-distribution-point-unconvertible-after-empty-key-usage",
        {bc, usage(bitString(Bytes{0x00}, 1)), unconvertible});
    add("crl-distribution-point-unconvertible-after-duplicate-key-usage", {bc, ku, ku, unconvertible});
    add("crl-distribution-point-unconvertible-after-proxy-with-ca", {bc, ku, proxy, unconvertible});
    // For each key below, every extension list is tried with the signer cleared, so the pattern is
    // the signature. The entries are named extension/<key>-<list>.
    for (const auto& [n, spki] : std::vector<std::pair<std::string, Bytes>>{
             {"unknown-key", keyInfo(unknownOid, std::nullopt, pattern(40, 1))},
             {"x25519-key", spkiOf(keys().x25519.get())},
             {"ed25519-unused-bits-key", keyInfo(ed25519, std::nullopt, Bytes(32, 0), 1)}}) {
        for (const auto& [what, list] : std::vector<std::pair<std::string, std::vector<Bytes>>>{
                 {"crl-unconvertible", {bc, ku, unconvertible}},
                 {"bad-san", {bc, ku, extension(subjectAltName, false, integer(1))}},
                 {"negative-path-length", {constraints({boolean(true), integer(-1)}), ku}},
                 {"akid",
                  {bc, ku, extension(authorityKeyId, false, sequence({implicitTag(0, false, pattern(20, 4))}))}},
                 {"plain", {bc, ku}}}) {
            Parts p = ecBase();
            p.spki = spki;
            // Clearing the signer leaves the fixed pattern as the signature.
            p.signer = {};
            p.extensions = list;
            out.push_back({"extension/" + n + "-" + what, build(p)});
        }
    }
    // A valid BasicConstraints followed by a NULL inside the extnValue OCTET STRING.
    add("extension-value-trailing-bytes",
        {extension(basicConstraints, true, concat({sequence({boolean(true)}), null()})), ku});
    // Hand-built extensions: critical written as an explicit FALSE, critical as an INTEGER, and an
    // extension with no value at all.
    add("critical-false-written",
        {sequence({oid(basicConstraints), boolean(false), octetString(sequence({boolean(true)}))}), ku});
    add("critical-not-boolean",
        {sequence({oid(basicConstraints), integer(1), octetString(sequence({boolean(true)}))}), ku});
    add("extension-without-value", {sequence({oid(basicConstraints)}), ku});
    // The inner SEQUENCE uses the long-form length 81 03 for a length that fits in one octet,
    // which DER forbids. Its contents are BOOLEAN TRUE.
    add("extension-value-not-der", {extension(basicConstraints, true, Bytes{0x30, 0x81, 0x03, 0x01, 0x01, 0xff}), ku});

    // Extensions in certificates of the versions that have none.
    for (const auto& [n, version] :
         std::vector<std::pair<std::string, Bytes>>{{"in-v1", Bytes{}}, {"in-v2", explicitTag(0, integer(1))}}) {
        // The default extensions are kept while the version is absent, meaning v1, or written as
        // 1, meaning v2.
        Parts p = ecBase();
        p.version = version;
        out.push_back({"extension/" + n, build(p)});
    }
    // An empty extensions SEQUENCE, which build still wraps in [3], and then a v3 certificate with
    // no [3] at all.
    Parts emptyList = ecBase();
    emptyList.extensions.clear();
    out.push_back({"extension/empty-sequence", build(emptyList)});
    Parts noField = ecBase();
    noField.extensionsField = false;
    out.push_back({"extension/no-field-v3", build(noField)});
}

void nameCases(std::vector<NamedInput>& out) {
    // Only the subject changes, except in empty-issuer. Otherwise the issuer stays name("Odd CA"),
    // a UTF8String common name, and the signature is made afterwards, so it verifies.
    auto add = [&](std::string n, Bytes subject, std::optional<Bytes> issuer = std::nullopt) {
        Parts p = ecBase();
        p.subject = std::move(subject);
        if (issuer) p.issuer = *issuer;
        out.push_back({"name/" + std::move(n), build(p)});
    };
    // cn wraps a string of any tag as the only common-name value, with its bytes unchecked.
    auto cn = [](std::uint8_t tag, std::string_view value) { return nameWithValue(text(tag, value)); };
    using namespace std::string_view_literals;
    // Tags used: 0c UTF8String, 13 PrintableString, 16 IA5String, 1a VisibleString, 12
    // NumericString, 14 T61String, 1e BMPString, 1c UniversalString.
    add("utf8", cn(0x0c, "Odd \xc3\xa9 CA"));
    add("utf8-invalid", cn(0x0c, "Odd \xc3\x28"));
    // The sv suffix keeps embedded NUL octets, which a plain character pointer would cut off at
    // the first NUL.
    add("utf8-nul", cn(0x0c, "Odd\0CA"sv));
    add("utf8-empty", cn(0x0c, ""));
    add("printable", cn(0x13, "Odd CA"));
    add("printable-bad-characters", cn(0x13, "odd@ca*"));
    add("ia5", cn(0x16, "odd"));
    add("ia5-high-bytes", cn(0x16, "odd\xff"));
    add("visible", cn(0x1a, "odd"));
    add("numeric", cn(0x12, "1234"));
    add("t61-high-bytes", cn(0x14, "Odd \xe9\xfc"));
    // BMPString takes two octets per character and UniversalString four, so the odd-length and
    // bad-length cases break that framing.
    add("bmp", cn(0x1e, "\0O\0d\0d"sv));
    add("bmp-odd-length", cn(0x1e, "\0O\0"sv));
    add("bmp-surrogate", cn(0x1e, "\xd8\x00"sv));
    add("universal", cn(0x1c, "\0\0\0O\0\0\0d"sv));
    add("universal-bad-length", cn(0x1c, "\0\0\0O\0"sv));
    add("universal-out-of-range", cn(0x1c, "\0\x11\0\0"sv));
    add("octet-string-value", nameWithValue(octetString(toBytes("odd"))));
    add("integer-value", nameWithValue(integer(7)));
    // Names that are not well-formed names: an empty SEQUENCE, an empty issuer, an empty RDN, and
    // further on a SET in place of the SEQUENCE.
    add("empty-subject", sequence({}));
    add("empty-issuer", name("Odd"), sequence({}));
    add("empty-rdn", sequence({set({})}));
    add("two-common-names", sequence({set({sequence({oid(commonName), text(0x0c, "First")})}),
                                      set({sequence({oid(commonName), text(0x0c, "Second")})})}));
    add("common-name-after-organization", sequence({set({sequence({oid(organization), text(0x0c, "Org")})}),
                                                    set({sequence({oid(commonName), text(0x0c, "Second")})})}));
    // Two attributes in one RDN. DER sorts a SET OF by its encodings, and the commonName
    // attribute's encoding sorts before the organization's, so the unsorted case puts the
    // organization first.
    add("multi-valued-rdn", sequence({set({sequence({oid(commonName), text(0x0c, "A")}),
                                           sequence({oid(organization), text(0x0c, "B")})})}));
    add("multi-valued-rdn-unsorted", sequence({set({sequence({oid(organization), text(0x0c, "B")}),
                                                    sequence({oid(commonName), text(0x0c, "A")})})}));
    add("attribute-without-value", sequence({set({sequence({oid(commonName)})})}));
    add("not-a-sequence", set({}));
    // 300 octets is past the 64-character bound X.520 gives commonName, and long enough to need a
    // two-octet length.
    add("long-common-name", cn(0x0c, std::string(300, 'x')));
}

void validityCases(std::vector<NamedInput>& out) {
    // Only the validity SEQUENCE changes.
    auto add = [&](std::string n, Bytes notBefore, Bytes notAfter) {
        Parts p = ecBase();
        p.validity = validity(notBefore, notAfter);
        out.push_back({"validity/" + std::move(n), build(p)});
    };
    // fine is a far-future notAfter, used wherever a case varies notBefore.
    const Bytes fine = generalizedTime("20991231235959Z");
    // UTCTime has a two-digit year. Under RFC 5280, 50-99 mean 19xx and 00-49 mean 20xx, so 500101
    // is 1950 and 491231 is 2049.
    add("utc-both", utcTime("250101000000Z"), utcTime("491231235959Z"));
    add("utc-1950", utcTime("500101000000Z"), fine);
    add("generalized-both", generalizedTime("20250101000000Z"), fine);
    add("generalized-1950", generalizedTime("19500101000000Z"), fine);
    // First the GeneralizedTime edge years, then forms outside RFC 5280's YYYYMMDDHHMMSSZ:
    // fractions, an empty fraction, offsets, no zone, no seconds and a lower-case z.
    add("generalized-year-0", generalizedTime("00000101000000Z"), fine);
    add("generalized-year-9999", generalizedTime("20250101000000Z"), generalizedTime("99991231235959Z"));
    add("generalized-fraction", generalizedTime("20250101000000.5Z"), fine);
    add("generalized-fraction-empty", generalizedTime("20250101000000.Z"), fine);
    add("generalized-offset", generalizedTime("20250101000000+0130"), fine);
    add("generalized-negative-offset", generalizedTime("20250101000000-1200"), fine);
    add("generalized-no-zone", generalizedTime("20250101000000"), fine);
    add("generalized-no-seconds", generalizedTime("202501010000Z"), fine);
    add("generalized-lowercase-z", generalizedTime("20250101000000z"), fine);
    add("utc-offset", utcTime("250101000000+0100"), fine);
    add("utc-no-seconds", utcTime("2501010000Z"), fine);
    add("utc-too-short", utcTime("25010100Z"), fine);
    add("utc-empty", utcTime(""), fine);
    // Field values out of range, a letter O where a digit belongs, and an element that is not a
    // time at all.
    add("utc-month-13", utcTime("251301000000Z"), fine);
    add("utc-february-30", utcTime("250230000000Z"), fine);
    add("utc-hour-24", utcTime("250101240000Z"), fine);
    add("utc-second-60", utcTime("250101235960Z"), fine);
    add("utc-letters", utcTime("25O101000000Z"), fine);
    add("not-a-time", integer(20250101), fine);
    // Both times are well-formed, but notAfter comes before notBefore.
    add("not-after-before-not-before", generalizedTime("20991231235959Z"), utcTime("250101000000Z"));
    // A validity SEQUENCE with a single time, built outside add because add always writes two.
    Parts oneTime = ecBase();
    oneTime.validity = sequence({utcTime("250101000000Z")});
    out.push_back({"validity/one-time", build(oneTime)});
}

void signatureCases(std::vector<NamedInput>& out) {
    const Keys& k = keys();
    auto add = [&](std::string n, const Parts& p) { out.push_back({"signature/" + std::move(n), build(p)}); };
    // Every identifier of the table and a few OpenSSL knows beyond it, with
    // NULL parameters and without; the key does not match most of them.
    for (const std::string_view algorithmOid : {"1.2.840.113549.1.1.4",
                                                "1.3.14.3.2.3",
                                                "1.2.840.113549.1.1.5",
                                                "1.3.14.3.2.29",
                                                "1.2.840.113549.1.1.11",
                                                "1.2.840.113549.1.1.12",
                                                "1.2.840.113549.1.1.13",
                                                "1.2.840.10040.4.3",
                                                "1.3.14.3.2.27",
                                                "2.16.840.1.101.3.4.3.2",
                                                "1.2.840.10045.4.1",
                                                "1.2.840.10045.4.3.2",
                                                "1.2.840.10045.4.3.3",
                                                "1.2.840.10045.4.3.4",
                                                "1.3.101.112",
                                                "2.16.840.1.101.3.4.3.17",
                                                "2.16.840.1.101.3.4.3.18",
                                                "2.16.840.1.101.3.4.3.19",
                                                "1.2.840.113549.1.1.14",
                                                "1.2.840.10045.4.3.1",
                                                "1.3.101.113",
                                                "1.2.3.4.5"}) {
        for (const bool withNull : {false, true}) {
            // Each identifier is placed over the P-256 key with the fixed pattern as the
            // signature, so none verifies. The entries are named signature/<dotted identifier>,
            // with -null appended when NULL parameters are written.
            Parts p = withKey(spkiOf(k.p256.get()));
            p.innerAlgorithm = withNull ? algorithm(algorithmOid, null()) : algorithm(algorithmOid);
            add(std::string(algorithmOid) + (withNull ? "-null" : ""), p);
        }
    }
    // The RSA key's own signatures: PKCS #1 v1.5 with every digest, and PSS.
    add("sha384-rsa", selfSigned(k.rsa, "1.2.840.113549.1.1.12", EVP_sha384(), true));
    // These sign for real with the RSA key. sha256-rsa-no-null leaves out the NULL parameters that
    // the other RSA cases write.
    add("sha512-rsa", selfSigned(k.rsa, "1.2.840.113549.1.1.13", EVP_sha512(), true));
    add("sha1-rsa", selfSigned(k.rsa, "1.2.840.113549.1.1.5", EVP_sha1(), true));
    add("sha256-rsa-no-null", selfSigned(k.rsa, sha256Rsa, EVP_sha256(), false));
    const Bytes rsaSpki = spkiOf(k.rsa.get());
    // Each case keeps the RSA SPKI and replaces only the signature identifier. With a Signer the
    // signature is made with the given salt, and with `none` the fixed pattern remains.
    auto pss = [&](std::string n, std::optional<Bytes> parameters, Signer signer) {
        Parts p = withKey(rsaSpki);
        p.innerAlgorithm = parameters ? algorithm(rsassaPss, *parameters) : algorithm(rsassaPss);
        p.signer = std::move(signer);
        add("pss/" + std::move(n), p);
    };
    const Signer none{};
    pss("sha256", pssParameters(sha256, sha256, 32), {k.rsa, EVP_sha256(), true, 32});
    pss("sha384", pssParameters(sha384, sha384, 48), {k.rsa, EVP_sha384(), true, 48});
    pss("sha512", pssParameters(sha512, sha512, 64), {k.rsa, EVP_sha512(), true, 64});
    pss("sha256-salt-0", pssParameters(sha256, sha256, 0), {k.rsa, EVP_sha256(), true, 0});
    // The identifier says salt 20 while the signature uses 32. The next case leaves the salt out,
    // so its default of 20 applies, and signs with 20.
    pss("sha256-wrong-salt", pssParameters(sha256, sha256, 20), {k.rsa, EVP_sha256(), true, 32});
    pss("sha256-default-salt", pssParameters(sha256, sha256, std::nullopt), {k.rsa, EVP_sha256(), true, 20});
    // From here most cases have no real signature, and only the encoding of the PSS parameters
    // varies.
    pss("defaults", pssParameters(std::nullopt, std::nullopt, std::nullopt), none);
    pss("absent", std::nullopt, none);
    pss("null", null(), none);
    pss("not-a-sequence", integer(1), none);
    pss("garbage-sequence", sequence({integer(1)}), none);
    // Garbage PSS parameters paired with a second fault: an RSA key whose bits are an INTEGER, a
    // bad MGF1 hash with that same key, a repeated extension, or a month 13.
    Parts garbageWithBadKey = withKey(keyInfo(rsaEncryption, null(), integer(5)));
    garbageWithBadKey.innerAlgorithm = algorithm(rsassaPss, sequence({integer(1)}));
    add("pss/garbage-sequence-undecodable-key", garbageWithBadKey);
    Parts badMgfWithBadKey = withKey(keyInfo(rsaEncryption, null(), integer(5)));
    badMgfWithBadKey.innerAlgorithm = algorithm(
        rsassaPss,
        sequence({explicitTag(0, algorithm(sha256)), explicitTag(1, algorithm(mgf1, sequence({integer(1)})))}));
    add("pss/bad-mgf1-hash-undecodable-key", badMgfWithBadKey);
    Parts garbageWithBadExtensions = withKey(rsaSpki);
    garbageWithBadExtensions.innerAlgorithm = algorithm(rsassaPss, sequence({integer(1)}));
    garbageWithBadExtensions.extensions = {caConstraints(), caConstraints()};
    add("pss/garbage-sequence-repeated-extension", garbageWithBadExtensions);
    Parts garbageWithBadTime = withKey(rsaSpki);
    garbageWithBadTime.innerAlgorithm = algorithm(rsassaPss, sequence({integer(1)}));
    garbageWithBadTime.validity = validity(utcTime("251301000000Z"), generalizedTime("20991231235959Z"));
    add("pss/garbage-sequence-bad-time", garbageWithBadTime);
    pss("sha256-mgf1-sha1", pssParameters(sha256, sha1, 32), none);
    pss("sha1-mgf1-sha256", pssParameters(sha1, sha256, 32), none);
    pss("sha256-default-mgf", pssParameters(sha256, std::nullopt, 32), none);
    pss("sha224", pssParameters(sha224, sha224, 28), none);
    pss("sha256-mgf1-sha224", pssParameters(sha256, sha224, 32), none);
    // Salt lengths of -1 and 2^40, then trailer fields 1 and 2.
    pss("salt-negative", pssParameters(sha256, sha256, -1), none);
    pss("salt-huge", pssParameters(sha256, sha256, std::int64_t{1} << 40), none);
    pss("trailer-1", pssParameters(sha256, sha256, 32, 1), none);
    pss("trailer-2", pssParameters(sha256, sha256, 32, 2), none);
    // Hash identifiers with NULL parameters inside the PSS parameters, signed for real with
    // SHA-256 and salt 32.
    pss("hash-with-null",
        sequence({explicitTag(0, algorithm(sha256, null())), explicitTag(1, algorithm(mgf1, algorithm(sha256, null()))),
                  explicitTag(2, integer(32))}),
        {k.rsa, EVP_sha256(), true, 32});
    pss("mgf-not-mgf1",
        sequence({explicitTag(0, algorithm(sha256)), explicitTag(1, algorithm("1.2.3", algorithm(sha256))),
                  explicitTag(2, integer(32))}),
        none);
    pss("mgf1-without-hash",
        sequence({explicitTag(0, algorithm(sha256)), explicitTag(1, algorithm(mgf1)), explicitTag(2, integer(32))}),
        none);
    pss("mgf1-hash-not-a-sequence",
        sequence(
            {explicitTag(0, algorithm(sha256)), explicitTag(1, algorithm(mgf1, null())), explicitTag(2, integer(32))}),
        none);
    // The salt [2] comes before the hash [0], against the order the SEQUENCE requires.
    pss("fields-out-of-order", sequence({explicitTag(2, integer(32)), explicitTag(0, algorithm(sha256))}), none);

    // Inner and outer identifiers that differ.
    auto differing = [&](std::string n, Bytes outer) {
        // The outer signatureAlgorithm differs from the one inside the TBS. The signature is still
        // made over the TBS as built, with the inner identifier's digest.
        Parts p = ecBase();
        p.outerAlgorithm = std::move(outer);
        add("differ/" + std::move(n), p);
    };
    differing("oid", algorithm(ecdsaSha384));
    differing("null-parameters", algorithm(ecdsaSha256, null()));
    // Both PSS identifiers sit over the RSA key and differ only in the salt, with the fixed
    // pattern as the signature.
    Parts pssDiffer = withKey(rsaSpki);
    pssDiffer.innerAlgorithm = algorithm(rsassaPss, pssParameters(sha256, sha256, 32));
    pssDiffer.outerAlgorithm = algorithm(rsassaPss, pssParameters(sha256, sha256, 20));
    add("differ/pss-salt", pssDiffer);

    // The signature bit string.
    Parts unusedBits = ecBase();
    // A pattern signature is used so that the last octet can be altered. Four unused bits are
    // claimed, with the low four bits cleared to match.
    unusedBits.signer = {};
    unusedBits.signatureValue = pattern(64, 9);
    unusedBits.signatureValue.back() &= 0xf0;
    unusedBits.signatureUnusedBits = 4;
    add("unused-bits", unusedBits);
    Parts empty = ecBase();
    empty.signer = {};
    empty.signatureValue = {};
    add("empty", empty);
    // The sha256WithRSAEncryption identifier with its NULL parameters is kept over a P-256 key,
    // and the pattern serves as the signature.
    Parts rsaMismatch = selfSigned(k.rsa, sha256Rsa, EVP_sha256(), true);
    rsaMismatch.spki = spkiOf(k.p256.get());
    rsaMismatch.signer = {};
    add("rsa-signature-ec-key", rsaMismatch);
    // An Ed25519 identifier over the P-256 key, with no real signature.
    Parts ed = ecBase();
    ed.innerAlgorithm = algorithm(ed25519);
    ed.signer = {};
    add("ed25519-signature-ec-key", ed);
}

void fieldCases(std::vector<NamedInput>& out) {
    auto add = [&](std::string n, const Parts& p) { out.push_back({"field/" + std::move(n), build(p)}); };
    // Unique identifiers are BIT STRING contents under implicit [1] (issuer) and [2] (subject):
    // each is a zero unused-bits octet followed by eight pattern octets.
    const Bytes issuerId = implicitTag(1, false, concat({Bytes{0x00}, pattern(8, 5)}));
    const Bytes subjectId = implicitTag(2, false, concat({Bytes{0x00}, pattern(8, 6)}));
    // Each row gives the version element, the unique-identifier bytes placed between the key and
    // the extensions, and whether [3] is written. v1-written writes version 0 explicitly although
    // DER omits a DEFAULT value. v4 writes the value 3, and version-not-explicit drops the [0]
    // wrapper.
    for (const auto& [n, version, ids, extensions] : std::vector<std::tuple<std::string, Bytes, Bytes, bool>>{
             {"unique-ids-v3", explicitTag(0, integer(2)), concat({issuerId, subjectId}), true},
             {"issuer-unique-id-v3", explicitTag(0, integer(2)), issuerId, true},
             {"subject-unique-id-v3", explicitTag(0, integer(2)), subjectId, true},
             {"unique-ids-v2", explicitTag(0, integer(1)), concat({issuerId, subjectId}), false},
             {"unique-ids-v1", Bytes{}, concat({issuerId, subjectId}), false},
             {"unique-ids-swapped", explicitTag(0, integer(2)), concat({subjectId, issuerId}), true},
             {"unique-id-constructed", explicitTag(0, integer(2)), implicitTag(1, true, null()), true},
             {"unique-id-unused-bits", explicitTag(0, integer(2)), implicitTag(1, false, Bytes{0x03, 0xf8}), true},
             {"v1", Bytes{}, Bytes{}, false},
             {"v2", explicitTag(0, integer(1)), Bytes{}, false},
             {"v1-written", explicitTag(0, integer(0)), Bytes{}, false},
             {"v4", explicitTag(0, integer(3)), Bytes{}, true},
             {"version-negative", explicitTag(0, integer(-1)), Bytes{}, true},
             {"version-not-explicit", integer(2), Bytes{}, true}}) {
        Parts p = ecBase();
        p.version = version;
        p.uniqueIds = ids;
        p.extensionsField = extensions;
        add(n, p);
    }
    // Serial edge cases: zero, negative, a 21-octet magnitude (past the 20 octets RFC 5280
    // allows), no content octets, a redundant leading zero, and an OCTET STRING.
    for (const auto& [n, serial] :
         std::vector<std::pair<std::string, Bytes>>{{"serial-zero", integer(0)},
                                                    {"serial-negative", integer(-5)},
                                                    {"serial-21-bytes", unsignedInteger(pattern(21, 8))},
                                                    {"serial-empty", tlv(0x02, Bytes{})},
                                                    {"serial-padded", tlv(0x02, Bytes{0x00, 0x01})},
                                                    {"serial-not-an-integer", octetString(Bytes{1})}}) {
        Parts p = ecBase();
        p.serial = serial;
        add(n, p);
    }
}

// --- a certificate's elements, written again with one of them in BER ---------------

// One element: its tag and its contents, or the elements inside it, for a
// constructed element and for an OCTET STRING or BIT STRING that holds DER
// (extension values, public keys).
struct Node {
    // tag is the single identifier octet. parseElements rejects high tag numbers, so one octet
    // always suffices.
    std::uint8_t tag = 0;
    Bytes contents;
    std::vector<Node> children;
    // Set only for a primitive OCTET STRING or BIT STRING whose contents parsed as elements.
    // encodeNode then rebuilds such a string from its children instead of from contents.
    bool holdsElements = false;
};

// Parses a run of elements and fails the whole parse on a high tag number, an indefinite length, a
// length field over four octets, a length past the end, or a depth over 32. Constructed elements
// always recurse. Primitive strings recurse only when they seem to hold a SEQUENCE, and a failed
// inner parse leaves them as plain bytes.
std::optional<std::vector<Node>> parseElements(ByteView der, int depth) {
    if (depth > 32) return std::nullopt;
    std::vector<Node> out;
    std::size_t at = 0;
    while (at < der.size()) {
        // At least a tag octet and one length octet must remain.
        if (at + 2 > der.size() || (der[at] & 0x1f) == 0x1f) return std::nullopt;
        Node node;
        node.tag = der[at++];
        std::size_t length = der[at++];
        if (length == 0x80) return std::nullopt;
        if (length > 0x80) {
            const std::size_t octets = length & 0x7f;
            // Capping the length at four octets keeps the accumulated value within 32 bits, and
            // the bounds check covers the reads.
            if (octets > 4 || at + octets > der.size()) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[at++];
        }
        // Written as a subtraction so that a huge length cannot wrap at + length, since `at` never
        // exceeds the size here.
        if (length > der.size() - at) return std::nullopt;
        const ByteView contents = der.subspan(at, length);
        at += length;
        if ((node.tag & 0x20) != 0) {
            auto children = parseElements(contents, depth + 1);
            if (!children) return std::nullopt;
            node.children = std::move(*children);
        } else {
            node.contents.assign(contents.begin(), contents.end());
            // Encapsulated DER: an OCTET STRING, or a BIT STRING without unused bits.
            const std::size_t skip = node.tag == 0x03 ? 1 : 0;
            // A BIT STRING qualifies only with zero unused bits, and either string only when its
            // contents start with a SEQUENCE tag. So an extension value or an RSAPublicKey is
            // descended into, while an EC point starting 04 is not.
            if ((node.tag == 0x04 || (node.tag == 0x03 && !contents.empty() && contents[0] == 0)) &&
                contents.size() > skip && contents[skip] == 0x30) {
                if (auto inner = parseElements(contents.subspan(skip), depth + 1)) {
                    node.children = std::move(*inner);
                    node.holdsElements = true;
                }
            }
        }
        out.push_back(std::move(node));
    }
    return out;
}

// The BER form applied to the one target node. Every other node is written in minimal DER.
enum class Twist { none, longerLength, indefiniteLength, constructedString };

Bytes encodeNode(const Node& node, const Node* target, Twist twist);

Bytes encodeNodes(const std::vector<Node>& nodes, const Node* target, Twist twist) {
    Bytes out;
    for (const Node& node : nodes) {
        const Bytes element = encodeNode(node, target, twist);
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

// Rebuilds the contents bottom-up, so every ancestor's length grows to fit a twisted descendant.
// The target is recognised by its address in the same tree.
Bytes encodeNode(const Node& node, const Node* target, Twist twist) {
    Bytes contents;
    if ((node.tag & 0x20) != 0) {
        contents = encodeNodes(node.children, target, twist);
    } else if (node.holdsElements) {
        // A BIT STRING holding elements gets back its zero unused-bits octet, which parseElements
        // skipped.
        if (node.tag == 0x03) contents.push_back(0x00);
        const Bytes inner = encodeNodes(node.children, target, twist);
        contents.insert(contents.end(), inner.begin(), inner.end());
    } else {
        contents = node.contents;
    }
    if (&node != target) return tlv(node.tag, contents);
    switch (twist) {
        case Twist::longerLength: {
            const Bytes minimal = tlv(node.tag, contents);
            // Writes one more length octet than the minimal form needs, which is valid BER but not
            // DER. For 5 octets of contents, the minimal 05 becomes 81 05. For 300 octets, the
            // minimal 82 01 2c becomes 83 00 01 2c.
            const std::size_t octets = minimal[1] < 0x80 ? 1 : (minimal[1] & 0x7fu) + 1;
            Bytes out{node.tag, static_cast<std::uint8_t>(0x80 | octets)};
            for (std::size_t i = octets; i-- > 0;) {
                // A length octet beyond the width of size_t would need a shift past its bits, so
                // it is written as zero.
                out.push_back(static_cast<std::uint8_t>(i < sizeof(std::size_t) ? contents.size() >> (8 * i) : 0));
            }
            out.insert(out.end(), contents.begin(), contents.end());
            return out;
        }
        case Twist::indefiniteLength: {
            // The indefinite length 80 is followed by the contents and an end-of-contents 00 00.
            // It is used only for constructed nodes.
            Bytes out{node.tag, 0x80};
            out.insert(out.end(), contents.begin(), contents.end());
            out.insert(out.end(), {0x00, 0x00});
            return out;
        }
        // The primitive string is rewritten as a constructed one holding a single primitive
        // segment of the same type.
        case Twist::constructedString: return tlv(static_cast<std::uint8_t>(node.tag | 0x20), tlv(node.tag, contents));
        case Twist::none: break;
    }
    return tlv(node.tag, contents);
}

// Lists every node in pre-order with a dotted index path: the certificate is 0, its TBS 0.0, and
// the TBS's first child 0.0.0. The pointers refer into the tree, so the tree must outlive the
// list.
void collectNodes(const std::vector<Node>& nodes, const std::string& path,
                  std::vector<std::pair<const Node*, std::string>>& out) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string here = path.empty() ? std::to_string(i) : path + "." + std::to_string(i);
        out.emplace_back(&nodes[i], here);
        collectNodes(nodes[i].children, here, out);
    }
}

}  // namespace

// Returns mutations of one DER input, each named name/<kind>-<position>: every proper prefix
// including the empty one, three kinds of trailing data, BER rewrites of every element, and
// single-octet changes. A 100-octet input gives 100 prefixes and up to 400 octet changes.
std::vector<NamedInput> framingVariants(const std::string& name, ByteView der) {
    std::vector<NamedInput> out;
    const Bytes whole(der.begin(), der.end());
    for (std::size_t n = 0; n < der.size(); ++n) {
        out.push_back(
            {name + "/prefix-" + std::to_string(n), Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n))});
    }
    out.push_back({name + "/trailing-zero", concat({whole, Bytes{0x00}})});
    out.push_back({name + "/trailing-copy", concat({whole, whole})});
    out.push_back({name + "/trailing-null", concat({whole, null()})});
    // Every element, down into extension values and public keys, written in
    // each of the BER forms DER forbids: a longer length, an indefinite
    // length (constructed elements), constructed form (primitive ones).
    if (const auto tree = parseElements(der, 0)) {
        // Input that parseElements rejects, such as one with an indefinite length, gets no BER
        // variants, only the other kinds.
        std::vector<std::pair<const Node*, std::string>> nodes;
        collectNodes(*tree, "", nodes);
        for (const auto& [node, path] : nodes) {
            // A string holding elements is primitive by its tag, so it gets the constructed-form
            // twist while its children get their own variants.
            const bool constructed = (node->tag & 0x20) != 0;
            for (const auto& [twist, what] :
                 {std::pair{Twist::longerLength, "longer-length"},
                  std::pair{constructed ? Twist::indefiniteLength : Twist::constructedString,
                            constructed ? "indefinite-length" : "constructed"}}) {
                // The whole tree is re-encoded from the top, so only the target's form differs and
                // every enclosing length adjusts to match.
                out.push_back({name + "/" + what + "-" + path, encodeNodes(*tree, node, twist)});
            }
        }
    }
    // One octet changed at every position: flipped, cleared, and its top bit toggled.
    for (std::size_t i = 0; i < der.size(); ++i) {
        for (const auto& [what, change] :
             std::vector<std::pair<std::string, std::function<std::uint8_t(std::uint8_t)>>>{
                 {"flip", [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); }},
                 {"zero", [](std::uint8_t) { return std::uint8_t{0}; }},
                 {"top", [](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x80); }},
                 {"plus1", [](std::uint8_t b) { return static_cast<std::uint8_t>(b + 1); }}}) {
            Bytes changed = whole;
            changed[i] = change(changed[i]);
            // A change that leaves the octet as it was, such as zeroing an octet already 00, is
            // skipped, so no variant equals the input.
            if (changed != whole) out.push_back({name + "/" + what + "-" + std::to_string(i), std::move(changed)});
        }
    }
    return out;
}

std::vector<NamedInput> oddCertificates() {
    // The categories are appended in a fixed order under distinct name prefixes (key/, extension/,
    // name/, validity/, signature/, field/). The first call also generates the shared keys through
    // keys().
    std::vector<NamedInput> out;
    keyCases(out);
    extensionCases(out);
    nameCases(out);
    validityCases(out);
    signatureCases(out);
    fieldCases(out);
    return out;
}

}  // namespace vexa::test::odd
