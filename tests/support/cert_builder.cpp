/*
 * Builds X.509 certificates for tests with OpenSSL from a CertSpec. Each certificate gets a cached
 * key, a random serial, validity around now, and a subject name in a chosen string encoding.
 * Version 3 certificates also get optional extensions. The result is signed by the issuer's key,
 * or by its own key for a root, and returned with its DER. makeRoot and issue both go through
 * build, and testKey keeps one key per type and slot so specs can share or separate keys.
 * writeFile and sha256Hex produce the files and pins the tests use.
 */
#include "cert_builder.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "crypto/hex.hpp"

namespace vexa::test {
namespace {

// Test set-up problems are programming errors of the test: stop loudly.
void require(bool ok, const char* what) {
    // Set-up failures throw instead of returning, so no builder step runs on half-made state.
    if (!ok) throw std::runtime_error(std::string("cert_builder: ") + what);
}

// Ties the key's lifetime to its last shared owner through EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

// A failed generator yields null, which testKey turns into an exception.
std::shared_ptr<EVP_PKEY> generate(KeyType type) {
    switch (type) {
        case KeyType::rsa2048: return own(EVP_RSA_gen(2048));
        case KeyType::rsa4096: return own(EVP_RSA_gen(4096));
        case KeyType::ecdsaP256: return own(EVP_EC_gen("P-256"));
        case KeyType::ecdsaP384: return own(EVP_EC_gen("P-384"));
        case KeyType::ecdsaP521: return own(EVP_EC_gen("P-521"));
        case KeyType::rsa1024: return own(EVP_RSA_gen(1024));
        case KeyType::rsa2047: return own(EVP_RSA_gen(2047));
        case KeyType::ecdsaP192: return own(EVP_EC_gen("P-192"));
        case KeyType::ecdsaSecp256k1: return own(EVP_EC_gen("secp256k1"));
        case KeyType::ecdsaP256Explicit: {
            // Encoded with explicit parameters wherever the key is written,
            // the subjectPublicKeyInfo of a certificate included.
            auto key = own(EVP_EC_gen("P-256"));
            require(key && EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                                          OSSL_PKEY_EC_ENCODING_EXPLICIT) == 1,
                    "explicit EC parameters");
            return key;
        }
        case KeyType::ed25519: return own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        case KeyType::ed448: return own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
        // Parameters come first (1024-bit p, 160-bit q), then a key from them. `owned` frees the
        // parameters on return, after kctx, which is declared later, is destroyed.
        case KeyType::dsa1024: {
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
                EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
            EVP_PKEY* params = nullptr;
            require(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) == 1 &&
                        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) == 1 &&
                        EVP_PKEY_paramgen(pctx.get(), &params) == 1,
                    "DSA parameters");
            auto owned = own(params);
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
                EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), EVP_PKEY_CTX_free);
            EVP_PKEY* key = nullptr;
            require(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 && EVP_PKEY_keygen(kctx.get(), &key) == 1, "DSA key");
            return own(key);
        }
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

const EVP_MD* digest(Hash hash) {
    switch (hash) {
        case Hash::md5: return EVP_md5();
        case Hash::sha1: return EVP_sha1();
        case Hash::sha256: return EVP_sha256();
        case Hash::sha384: return EVP_sha384();
        case Hash::sha512: return EVP_sha512();
    }
    return nullptr;
}

void setTime(ASN1_TIME* field, const Time& t) {
    // Stores whole seconds since the Unix epoch; any fraction in Time is not carried.
    require(ASN1_TIME_set(field, static_cast<time_t>(t.unixSeconds)) != nullptr, "validity time");
}

void addText(X509_NAME* name, const char* attribute, const std::string& value) {
    // An empty value adds no attribute, so an unset organization leaves O out of the subject.
    if (value.empty()) return;
    require(
        X509_NAME_add_entry_by_txt(name, attribute, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) == 1,
        "name attribute");
}

// UTF-8 to UCS-2 big-endian, for characters of the Basic Multilingual Plane.
std::string ucs2(const std::string& utf8) {
    std::string out;
    // Decodes one- to three-byte UTF-8 sequences; for example, "é" (0xC3 0xA9) gives code
    // (0x03<<6)|0x29 = 0xE9, written as 0x00 0xE9.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        unsigned code = c;
        std::size_t length = 1;
        if (c >= 0xe0) {
            code = (c & 0x0fu) << 12 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu) << 6 |
                   (static_cast<unsigned char>(utf8[i + 2]) & 0x3fu);
            length = 3;
        } else if (c >= 0xc0) {
            code = (c & 0x1fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
            length = 2;
        }
        // High byte first, which makes the output big-endian.
        out += static_cast<char>(code >> 8);
        out += static_cast<char>(code & 0xff);
        i += length;
    }
    return out;
}

void addBmpCommonName(X509_NAME* name, const std::string& value) {
    const std::string bytes = ucs2(value);
    // A type without the MBSTRING flag makes OpenSSL store the bytes unconverted, as the BMPString
    // content.
    require(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), -1, 0) == 1,
            "BMPString name attribute");
}

// The CN as a string of the given ASN.1 type; ASCII text only for UCS-4.
void addTypedCommonName(X509_NAME* name, const std::string& value, int type) {
    std::string bytes;
    if (type == V_ASN1_UNIVERSALSTRING) {
        // Each byte becomes four (three zero bytes, then the byte), so "A" becomes 00 00 00 41; a
        // multi-byte UTF-8 character would become several characters.
        for (const char c : value) bytes += std::string(3, '\0') + c;
    } else {
        bytes = value;
    }
    require(X509_NAME_add_entry_by_NID(name, NID_commonName, type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), -1, 0) == 1,
            "typed name attribute");
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    // Parses OpenSSL's extension config syntax; ctx supplies the certificates that values such as
    // "hash" are computed from.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    require(ext != nullptr, "extension");
    require(X509_add_ext(cert, ext, -1) == 1, "add extension");
    // X509_add_ext adds a copy, so the local extension is freed here.
    X509_EXTENSION_free(ext);
}

void addUnknownCritical(X509* cert) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.7.1", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    const unsigned char null[] = {0x05, 0x00};
    require(oid && data && ASN1_OCTET_STRING_set(data, null, sizeof null) == 1, "unknown extension value");
    // The 1 marks the extension critical; after this call, all three local objects are freed.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
    require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "unknown extension");
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(oid);
}

void randomSerial(X509* cert) {
    unsigned char bytes[16];
    require(RAND_bytes(bytes, sizeof bytes) == 1, "serial");
    // Clearing the top bit keeps the serial positive, and setting the low bit makes the first byte
    // 0x01 to 0x7f: 0xff becomes 0x7f and 0x00 becomes 0x01.
    bytes[0] &= 0x7f;
    bytes[0] |= 0x01;  // positive, no leading zero byte
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    require(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr, "serial");
    BN_free(bn);
}

void sign(X509* cert, const CertSpec& spec, const Key& issuerKey) {
    // Ed25519 and Ed448 sign without a separate digest, so spec.hash is ignored for them.
    const bool edwards = issuerKey.type == KeyType::ed25519 || issuerKey.type == KeyType::ed448;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    require(ctx && EVP_DigestSignInit(ctx.get(), &pctx, edwards ? nullptr : digest(spec.hash), nullptr,
                                      issuerKey.pkey.get()) == 1,
            "sign init");
    if (spec.pss) {
        // pctx comes from EVP_DigestSignInit above, so the padding applies to this signature.
        require(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, spec.pssSaltLength) == 1,
                "PSS padding");
    }
    // Also writes the signature algorithm into the certificate before signing.
    require(X509_sign_ctx(cert, ctx.get()) > 0, "sign");
}

TestCert build(const CertSpec& spec, const TestCert* issuer) {
    TestCert out;
    // The same key type and slot give the same key, so certificates can share a key.
    out.key = testKey(spec.key, spec.keySlot);
    out.x509 = std::shared_ptr<X509>(X509_new(), X509_free);
    X509* cert = out.x509.get();
    require(cert != nullptr, "X509_new");
    // The version field counts from zero: spec.version 3 is stored as 2.
    require(X509_set_version(cert, spec.version - 1) == 1, "version");
    randomSerial(cert);

    const Time now = vexa::now();
    // By default a certificate is valid from one day before now to 365 days after.
    setTime(X509_getm_notBefore(cert), spec.notBefore.value_or(now.addSeconds(-86400)));
    setTime(X509_getm_notAfter(cert), spec.notAfter.value_or(now.addSeconds(365 * 86400)));

    X509_NAME* subject = X509_get_subject_name(cert);
    addText(subject, "O", spec.organization);
    if (spec.bmpCommonName) {
        addBmpCommonName(subject, spec.commonName);
    } else if (spec.commonNameType != 0) {
        addTypedCommonName(subject, spec.commonName, spec.commonNameType);
    } else {
        addText(subject, "CN", spec.commonName);
    }
    // A root names its own subject as issuer, which is why the subject is filled in first.
    require(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->x509.get()) : subject) == 1,
            "issuer name");
    require(X509_set_pubkey(cert, out.key.pkey.get()) == 1, "public key");

    // For version 1 or 2, no extensions are added, whatever the spec says.
    if (spec.version == 3) {
        X509V3_CTX ctx;
        // A root acts as its own issuer for extension values.
        X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : cert, cert, nullptr, nullptr, 0);
        if (spec.basicConstraints) {
            // For example, a CA with pathLength 0 gives "critical,CA:TRUE,pathlen:0".
            std::string value = spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
            if (spec.pathLength) value += ",pathlen:" + std::to_string(*spec.pathLength);
            addExtension(cert, &ctx, NID_basic_constraints, value);
        }
        if (spec.keyUsage) {
            addExtension(cert, &ctx, NID_key_usage,
                         spec.certSign ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
        }
        // Always added for version 3; it is computed from the public key set above.
        addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
        if (spec.unknownCriticalExtension) addUnknownCritical(cert);
    }

    // Roots sign with their own key, issued certificates with the issuer's key.
    sign(cert, spec, issuer ? issuer->key : out.key);
    unsigned char* der = nullptr;
    // i2d_X509 allocates the buffer, which is copied and then released with OPENSSL_free.
    const int length = i2d_X509(cert, &der);
    require(length > 0, "encode");
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

Key testKey(KeyType type, int slot) {
    static std::mutex mutex;
    static std::map<std::pair<KeyType, int>, std::shared_ptr<EVP_PKEY>> cache;
    // The lock is held during generation, so concurrent callers for one key wait rather than
    // generate twice. A failed attempt leaves a null entry, so the next call tries again.
    std::lock_guard lock(mutex);
    auto& key = cache[{type, slot}];
    if (!key) key = generate(type);
    require(key != nullptr, "key generation");
    return Key{key, type};
}

TestCert makeRoot(const CertSpec& spec) { return build(spec, nullptr); }

TestCert issue(const CertSpec& spec, const TestCert& issuer) { return build(spec, &issuer); }

void writeFile(const std::string& path, ByteView bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT macros mark the test failed and return from writeFile without throwing, so callers
    // carry on.
    ASSERT_NE(f, nullptr) << "open " << path;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    // The close is checked before the byte count, so the file is closed even after a short write.
    ASSERT_EQ(std::fclose(f), 0) << "close " << path;
    ASSERT_EQ(written, bytes.size()) << "write " << path;
}

std::string sha256Hex(ByteView bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) == 1, "sha256");
    // The digest is returned as text through encodeHex; writeCatalogText uses it as the catalog
    // pin.
    return encodeHex(ByteView(md, length));
}

}  // namespace vexa::test
