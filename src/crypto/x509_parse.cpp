#include "crypto/x509_parse.hpp"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "base/time.hpp"
#include "crypto/der.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/x509_der.hpp"

namespace vexa::x509 {

void KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

constexpr std::string_view oidDSA = "1.2.840.10040.4.1";
constexpr std::string_view oidEd25519 = "1.3.101.112";
constexpr std::string_view oidMLDSA44 = "2.16.840.1.101.3.4.3.17";
constexpr std::string_view oidMLDSA65 = "2.16.840.1.101.3.4.3.18";
constexpr std::string_view oidMLDSA87 = "2.16.840.1.101.3.4.3.19";

struct SignatureOID {
    std::string_view oid;
    SignatureAlgorithm algorithm;
};

// Every signature algorithm identifier the installer tells apart but
// RSASSA-PSS, which its parameters decide (pssAlgorithm below).
constexpr std::array signatureOIDs{
    SignatureOID{"1.2.840.113549.1.1.4", SignatureAlgorithm::md5Rsa},
    SignatureOID{"1.3.14.3.2.3", SignatureAlgorithm::md5Rsa},
    SignatureOID{"1.2.840.113549.1.1.5", SignatureAlgorithm::sha1Rsa},
    SignatureOID{"1.3.14.3.2.29", SignatureAlgorithm::sha1Rsa},
    SignatureOID{"1.2.840.113549.1.1.11", SignatureAlgorithm::sha256Rsa},
    SignatureOID{"1.2.840.113549.1.1.12", SignatureAlgorithm::sha384Rsa},
    SignatureOID{"1.2.840.113549.1.1.13", SignatureAlgorithm::sha512Rsa},
    SignatureOID{"1.2.840.10040.4.3", SignatureAlgorithm::dsaSha1},
    SignatureOID{"1.3.14.3.2.27", SignatureAlgorithm::dsaSha1},
    SignatureOID{"2.16.840.1.101.3.4.3.2", SignatureAlgorithm::dsaSha256},
    SignatureOID{"1.2.840.10045.4.1", SignatureAlgorithm::ecdsaSha1},
    SignatureOID{"1.2.840.10045.4.3.2", SignatureAlgorithm::ecdsaSha256},
    SignatureOID{"1.2.840.10045.4.3.3", SignatureAlgorithm::ecdsaSha384},
    SignatureOID{"1.2.840.10045.4.3.4", SignatureAlgorithm::ecdsaSha512},
    SignatureOID{oidEd25519, SignatureAlgorithm::ed25519},
    SignatureOID{oidMLDSA44, SignatureAlgorithm::mlDsa44},
    SignatureOID{oidMLDSA65, SignatureAlgorithm::mlDsa65},
    SignatureOID{oidMLDSA87, SignatureAlgorithm::mlDsa87},
};

struct Deleters {
    void operator()(RSA_PSS_PARAMS* p) const noexcept { RSA_PSS_PARAMS_free(p); }
    void operator()(X509_ALGOR* p) const noexcept { X509_ALGOR_free(p); }
    void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
    void operator()(ASN1_TIME* p) const noexcept { ASN1_TIME_free(p); }
    void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleters>;

std::string objectText(const ASN1_OBJECT* obj) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string nidText(const ASN1_OBJECT* obj) { return std::to_string(OBJ_obj2nid(obj)); }

Bytes copyOf(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return {};
    return Bytes(data, data + length);
}

std::optional<mldsa::ParameterSet> mlDsaSet(std::string_view oid) {
    if (oid == oidMLDSA44) return mldsa::ParameterSet::mlDsa44;
    if (oid == oidMLDSA65) return mldsa::ParameterSet::mlDsa65;
    if (oid == oidMLDSA87) return mldsa::ParameterSet::mlDsa87;
    return std::nullopt;
}

// --- validity ------------------------------------------------------------------

// UTCTime or GeneralizedTime (years up to 9999) as an instant in UTC.
std::optional<Time> asTime(const ASN1_TIME* t) {
    if (t == nullptr) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return Time::fromUnix(unixSecondsFromCivil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                               static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                                               static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)));
}

// --- names -----------------------------------------------------------------------

// The first commonName attribute as UTF-8; its raw bytes when it does not
// convert (a malformed BMPString, say), so that it is still shown as written.
std::string commonName(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        ERR_clear_error();
        return std::string(asText(copyOf(ASN1_STRING_get0_data(data), ASN1_STRING_length(data))));
    }
    Owned<unsigned char> owned(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

// --- algorithms ------------------------------------------------------------------

const EVP_MD* pssDigest(const X509_ALGOR* alg) {
    if (alg == nullptr) return EVP_sha1();  // the RSASSA-PSS default
    switch (OBJ_obj2nid(alg->algorithm)) {
        case NID_sha1: return EVP_sha1();
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;
    }
}

bool strongDigest(const EVP_MD* md) { return md == EVP_sha256() || md == EVP_sha384() || md == EVP_sha512(); }

// RSASSA-PSS-params with their defaults applied (RFC 4055: SHA-1, MGF1 with
// SHA-1, salt 20, trailer 1); empty when there are none or they cannot be read.
std::optional<PssParameters> pssParameters(const X509_ALGOR* alg) {
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    if (type != V_ASN1_SEQUENCE) return std::nullopt;
    const auto* seq = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    Owned<RSA_PSS_PARAMS> pss(d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
    if (!pss) return std::nullopt;

    PssParameters out;
    out.hash = pssDigest(pss->hashAlgorithm);
    out.mgf1Hash = EVP_sha1();
    if (pss->maskGenAlgorithm != nullptr) {
        if (OBJ_obj2nid(pss->maskGenAlgorithm->algorithm) != NID_mgf1) return std::nullopt;
        int mgfType = 0;
        const void* mgfValue = nullptr;
        X509_ALGOR_get0(nullptr, &mgfType, &mgfValue, pss->maskGenAlgorithm);
        if (mgfType != V_ASN1_SEQUENCE) return std::nullopt;
        const auto* mgfSeq = static_cast<const ASN1_STRING*>(mgfValue);
        const unsigned char* q = ASN1_STRING_get0_data(mgfSeq);
        Owned<X509_ALGOR> mgfHash(d2i_X509_ALGOR(nullptr, &q, ASN1_STRING_length(mgfSeq)));
        if (!mgfHash) return std::nullopt;
        out.mgf1Hash = pssDigest(mgfHash.get());
    }
    out.saltLength = 20;
    if (pss->saltLength != nullptr) {
        const long salt = ASN1_INTEGER_get(pss->saltLength);
        if (salt < 0 || salt > INT_MAX) return std::nullopt;
        out.saltLength = static_cast<int>(salt);
    }
    if (pss->trailerField != nullptr && ASN1_INTEGER_get(pss->trailerField) != 1) return std::nullopt;
    if (out.hash == nullptr || out.mgf1Hash == nullptr) return std::nullopt;
    return out;
}

SignatureAlgorithm pssAlgorithm(const std::optional<PssParameters>& pss) {
    if (!pss || !strongDigest(pss->hash) || !strongDigest(pss->mgf1Hash)) return SignatureAlgorithm::rsaPssOther;
    if (pss->hash == EVP_sha256()) return SignatureAlgorithm::sha256RsaPss;
    if (pss->hash == EVP_sha384()) return SignatureAlgorithm::sha384RsaPss;
    return SignatureAlgorithm::sha512RsaPss;
}

// The one reading of a signature algorithm identifier: a known algorithm,
// or unknown, never a guess.
SignatureAlgorithm signatureAlgorithm(const X509_ALGOR* alg, const std::optional<PssParameters>& pss) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const std::string oid = objectText(obj);
    if (oid == oidRSAPSS) return pssAlgorithm(pss);
    for (const auto& entry : signatureOIDs) {
        if (entry.oid == oid) return entry.algorithm;
    }
    return SignatureAlgorithm::unknown;
}

KeyAlgorithm keyAlgorithm(std::string_view oid) {
    if (oid == oidRSA || oid == oidRSAPSS) return KeyAlgorithm::rsa;
    if (oid == oidDSA) return KeyAlgorithm::dsa;
    if (oid == oidECPublicKey) return KeyAlgorithm::ecdsa;
    if (oid == oidEd25519) return KeyAlgorithm::ed25519;
    if (mlDsaSet(oid)) return KeyAlgorithm::mlDsa;
    return KeyAlgorithm::unknown;
}

// An algorithm's name, or the NID of its identifier when it has none.
template <class Algorithm>
std::string algorithmName(Algorithm algorithm, const ASN1_OBJECT* obj) {
    const std::string_view name = termText(algorithm);
    return name.empty() ? nidText(obj) : std::string(name);
}

// --- the parts, through OpenSSL's decoders -------------------------------------------

// What OpenSSL's decoders make of the parts of a certificate.
struct Decoded {
    Owned<X509_ALGOR> innerAlgorithm;
    Owned<X509_NAME> issuer;
    Owned<ASN1_TIME> notBefore;
    Owned<ASN1_TIME> notAfter;
    Owned<X509_NAME> subject;
    Owned<X509_ALGOR> publicKeyAlgorithm;
    Owned<STACK_OF(X509_EXTENSION)> extensions;  // null when there are none
    Owned<X509_ALGOR> outerAlgorithm;
};

// One element through the d2i function of its type; null when OpenSSL
// refuses it, with its reason queued.
template <class T>
bool decode(T* (*d2i)(T**, const unsigned char**, long), ByteView element, Owned<T>& out) {
    const unsigned char* p = element.data();
    out.reset(d2i(nullptr, &p, static_cast<long>(element.size())));
    return out != nullptr;
}

// Decodes every part OpenSSL decodes when it reads a whole certificate, in
// its order, and fails where it would, with its reason.
Status decodeParts(const CertificateElements& e, Decoded& out) {
    const bool decoded =
        decode(d2i_X509_ALGOR, e.innerAlgorithm, out.innerAlgorithm) && decode(d2i_X509_NAME, e.issuer, out.issuer) &&
        decode(d2i_ASN1_TIME, e.notBefore, out.notBefore) && decode(d2i_ASN1_TIME, e.notAfter, out.notAfter) &&
        decode(d2i_X509_NAME, e.subject, out.subject) &&
        decode(d2i_X509_ALGOR, e.publicKeyAlgorithm, out.publicKeyAlgorithm) &&
        (e.extensions.empty() || decode(d2i_X509_EXTENSIONS, e.extensions, out.extensions)) &&
        decode(d2i_X509_ALGOR, e.outerAlgorithm, out.outerAlgorithm);
    if (!decoded) return fail("not a DER X.509 certificate: " + opensslReason("decode error"));
    return {};
}

// The strict walk refused `der`. Says why in the words readers know: when
// OpenSSL cannot read it either, that it is not a certificate at all; when
// OpenSSL reads it but would write it back otherwise, that it is not
// canonical; else the rule it breaks.
Status refusal(ByteView der, const Error& rule) {
    const unsigned char* p = der.data();
    const Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!x) return fail("not a DER X.509 certificate: " + rule.text());
    if (p != der.data() + der.size()) return fail("trailing data after the certificate");
    unsigned char* reencoded = nullptr;
    const int length = i2d_X509(x.get(), &reencoded);
    const Owned<unsigned char> owned(reencoded);
    ERR_clear_error();
    if (length < 0 || static_cast<std::size_t>(length) != der.size() ||
        !std::equal(der.begin(), der.end(), reencoded)) {
        return fail("certificate is not in canonical DER form");
    }
    return fail(rule);
}

// --- extensions --------------------------------------------------------------------

// One extension decoded as OpenSSL's extension cache decodes it
// (X509V3_get_d2i): `found` is -1 when it is absent, -2 when it is repeated,
// else its critical flag; the value is null when absent, repeated or malformed.
class Extension {
public:
    Extension(const STACK_OF(X509_EXTENSION) * extensions, int nid)
        : value_(X509V3_get_d2i(extensions, nid, &found_, nullptr)), method_(X509V3_EXT_get_nid(nid)) {}
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;
    ~Extension() {
        if (value_ == nullptr) return;
        if (method_->it != nullptr) {
            ASN1_item_free(static_cast<ASN1_VALUE*>(value_), ASN1_ITEM_ptr(method_->it));
        } else {
            method_->ext_free(value_);
        }
    }

    template <class T>
    T* get() const noexcept {
        return static_cast<T*>(value_);
    }
    // Present but unreadable or repeated: the certificate is invalid.
    bool malformed() const noexcept { return value_ == nullptr && found_ != -1; }

private:
    int found_ = -1;
    void* value_;
    const X509V3_EXT_METHOD* method_;
};

// Why OpenSSL's extension cache refuses `der` when completing a CRL
// distribution point's name fails. It then quotes the first reason it queued
// on its way through every extension (and through its self-signed check),
// which only its own reading of the whole certificate reproduces; so rare a
// failure can afford it.
std::string reasonOfWholeReading(ByteView der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    const Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || X509_check_purpose(x.get(), -1, 0) == 1) ERR_clear_error();
    return opensslReason("invalid extension");
}

// The first two octets of a BIT STRING extension value as OpenSSL keeps them.
std::uint32_t firstBits(const ASN1_BIT_STRING* bits) {
    std::uint32_t value = 0;
    if (bits->length > 0) value = bits->data[0];
    if (bits->length > 1) value |= static_cast<std::uint32_t>(bits->data[1]) << 8;
    return value;
}

// A CRL distribution point the way OpenSSL sets it up: it must name a point
// or an issuer, and a name relative to the CRL issuer is completed with it.
// -1 when completing the name fails.
int setUpDistributionPoint(DIST_POINT* dp, const X509_NAME* issuer) {
    if (dp->distpoint == nullptr && sk_GENERAL_NAME_num(dp->CRLissuer) <= 0) return 0;
    if (dp->distpoint == nullptr || dp->distpoint->type != 1) return 1;
    const X509_NAME* name = nullptr;
    for (int i = 0; i < sk_GENERAL_NAME_num(dp->CRLissuer) && name == nullptr; ++i) {
        const GENERAL_NAME* general = sk_GENERAL_NAME_value(dp->CRLissuer, i);
        if (general->type == GEN_DIRNAME) name = general->d.directoryName;
    }
    return DIST_POINT_set_dpname(dp->distpoint, name != nullptr ? name : issuer) == 1 ? 1 : -1;
}

// What OpenSSL's extension cache (behind X509_check_purpose) finds in a
// certificate's extensions: the same decoders, the same refusals (a
// malformed or repeated extension it reads, a negative path length, an
// empty key usage, a proxy certificate that is a CA or names alternative
// names, a CRL distribution point without a name or an issuer) and the same
// list of critical extensions it handles.
Status readExtensions(ByteView der, const STACK_OF(X509_EXTENSION) * extensions, const X509_NAME* issuer,
                      Certificate::Parsed& out) {
    const std::string refused = "malformed or repeated certificate extension: ";
    bool invalid = false;

    if (const Extension bc(extensions, NID_basic_constraints); const auto* value = bc.get<BASIC_CONSTRAINTS>()) {
        out.basicConstraints = true;
        out.ca = value->ca != 0;
        if (value->pathlen != nullptr) {
            if (value->pathlen->type == V_ASN1_NEG_INTEGER) {
                invalid = true;
            } else if (const long pathLength = ASN1_INTEGER_get(value->pathlen); pathLength >= 0) {
                out.pathLength = pathLength;
            }
        }
    } else {
        invalid |= bc.malformed();
    }
    if (const Extension proxy(extensions, NID_proxyCertInfo); proxy.get<PROXY_CERT_INFO_EXTENSION>() != nullptr) {
        invalid |= out.ca || X509v3_get_ext_by_NID(extensions, NID_subject_alt_name, -1) >= 0 ||
                   X509v3_get_ext_by_NID(extensions, NID_issuer_alt_name, -1) >= 0;
    } else {
        invalid |= proxy.malformed();
    }
    if (const Extension usage(extensions, NID_key_usage); const auto* bits = usage.get<ASN1_BIT_STRING>()) {
        out.keyUsage = true;
        out.certSign = (firstBits(bits) & KU_KEY_CERT_SIGN) != 0;
        invalid |= firstBits(bits) == 0;
    } else {
        invalid |= usage.malformed();
    }
    for (const int nid : {NID_ext_key_usage, NID_netscape_cert_type, NID_subject_key_identifier,
                          NID_authority_key_identifier, NID_subject_alt_name, NID_name_constraints}) {
        invalid |= Extension(extensions, nid).malformed();
    }
    if (const Extension points(extensions, NID_crl_distribution_points); points.malformed()) {
        invalid = true;
    } else if (auto* list = points.get<CRL_DIST_POINTS>()) {
        for (int i = 0; i < sk_DIST_POINT_num(list); ++i) {
            const int setUp = setUpDistributionPoint(sk_DIST_POINT_value(list, i), issuer);
            if (setUp < 0) return fail(refused + reasonOfWholeReading(der));
            if (setUp == 0) {
                invalid = true;
                break;
            }
        }
    }
    for (const int nid : {NID_sbgp_ipAddrBlock, NID_sbgp_autonomousSysNum}) {
        invalid |= Extension(extensions, nid).malformed();
    }
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        if (X509_EXTENSION_get_critical(extension) != 0 && X509_supported_extension(extension) == 0) {
            out.unhandledCritical = true;
            break;
        }
    }
    if (invalid) return fail(refused + "invalid certificate");
    return {};
}

// --- the public key ------------------------------------------------------------------

// The key as OpenSSL's decoder makes it from the whole SubjectPublicKeyInfo.
// It finds its way to every kind of key OpenSSL knows, at the cost of a
// search through its decoders; null when the key cannot be decoded.
KeyPtr decoderKey(ByteView publicKeyInfo) {
    const unsigned char* p = publicKeyInfo.data();
    KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    ERR_clear_error();
    return key;
}

// A public key made from its parts by the key manager of `type`, where the
// decoder ends too; null when the manager refuses the parts.
KeyPtr keyFromParts(const char* type, OSSL_PARAM* parts) {
    const Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, parts) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return KeyPtr(key);
}

// An unsigned big-endian integer as an OSSL_PARAM wants it: in the byte
// order of the machine.
Bytes nativeOrder(ByteView bigEndian) {
    Bytes out(bigEndian.begin(), bigEndian.end());
    if constexpr (std::endian::native == std::endian::little) std::reverse(out.begin(), out.end());
    return out;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }: the
// two INTEGERs' octets when the key holds them and nothing else, the modulus
// has octets and the exponent is not zero; the keys made from their parts.
struct RsaParts {
    ByteView modulus;
    ByteView exponent;
};
std::optional<RsaParts> rsaParts(ByteView key) {
    der::Reader input(key);
    der::Reader rsa;
    der::Reader modulus;
    der::Reader exponent;
    if (!input.getElement(der::sequence, rsa, "RSAPublicKey") || !input.empty() ||
        !rsa.getElement(der::integer, modulus, "modulus") || !rsa.getElement(der::integer, exponent, "exponent") ||
        !rsa.empty() || modulus.empty() ||
        std::ranges::none_of(exponent.bytes(), [](std::uint8_t b) { return b != 0; })) {
        return std::nullopt;
    }
    return RsaParts{.modulus = modulus.bytes(), .exponent = exponent.bytes()};
}

// An RSA key as OpenSSL reads it: each INTEGER's octets as an unsigned number.
KeyPtr rsaKey(ByteView key) {
    const auto parts = rsaParts(key);
    if (!parts) return nullptr;
    Bytes n = nativeOrder(parts->modulus);
    Bytes e = nativeOrder(parts->exponent);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, n.data(), n.size()),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, e.data(), e.size()), OSSL_PARAM_END};
    return keyFromParts("RSA", params);
}

using KeyParts = Certificate::Parsed::KeyParts;

// The NIST curves whose keys are made from their parts (uncompressed points
// only); keys on every other curve, or in another form, go through the decoder.
struct NistCurve {
    int nid;
    const char* name;
    KeyParts parts;
    std::size_t pointSize;
};
constexpr std::array nistCurves{
    NistCurve{NID_X9_62_prime256v1, "P-256", KeyParts::ecP256, 65},
    NistCurve{NID_secp384r1, "P-384", KeyParts::ecP384, 97},
    NistCurve{NID_secp521r1, "P-521", KeyParts::ecP521, 133},
};

const NistCurve* nistCurve(const X509_ALGOR* algorithm) {
    int type = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &type, &parameter, algorithm);
    if (type != V_ASN1_OBJECT) return nullptr;
    const int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter));
    const auto* found =
        std::find_if(nistCurves.begin(), nistCurves.end(), [&](const NistCurve& c) { return c.nid == nid; });
    return found != nistCurves.end() ? found : nullptr;
}

// Whether `point` decodes to a point on the curve, as the decoder decides it
// (EC_POINT_oct2point on the curve's group). The groups are made once.
bool onCurve(const NistCurve& curve, ByteView point) {
    using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
    static const std::array<Group, nistCurves.size()> groups = [] {
        return std::array<Group, nistCurves.size()>{
            Group(EC_GROUP_new_by_curve_name(nistCurves[0].nid), EC_GROUP_free),
            Group(EC_GROUP_new_by_curve_name(nistCurves[1].nid), EC_GROUP_free),
            Group(EC_GROUP_new_by_curve_name(nistCurves[2].nid), EC_GROUP_free)};
    }();
    const EC_GROUP* group = groups[static_cast<std::size_t>(&curve - nistCurves.data())].get();
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> decoded(group != nullptr ? EC_POINT_new(group) : nullptr,
                                                                      EC_POINT_free);
    const bool ok = decoded && EC_POINT_oct2point(group, decoded.get(), point.data(), point.size(), nullptr) == 1;
    ERR_clear_error();
    return ok;
}

KeyPtr ecKey(const char* curve, ByteView point) {
    OSSL_PARAM parts[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
                          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                            const_cast<std::uint8_t*>(point.data()), point.size()),
                          OSSL_PARAM_END};
    return keyFromParts("EC", parts);
}

bool parametersAbsent(const X509_ALGOR* algorithm) {
    int type = 0;
    X509_ALGOR_get0(nullptr, &type, nullptr, algorithm);
    return type == V_ASN1_UNDEF;
}

// How a certificate's key is made. The common kinds (an RSA key, an EC key
// on P-256, P-384 or P-521 with an uncompressed point, an Ed25519 key) are
// checked now as the decoder would check them and made from their parts on
// first use; every other key, or one whose parts are unusual, is decoded
// now, and the decoder alone says whether it can be decoded at all.
KeyParts keyParts(std::string_view oid, const X509_ALGOR* algorithm, ByteView bitString) {
    if (bitString[0] != 0) return KeyParts::none;  // not a whole number of bytes
    const ByteView key = bitString.subspan(1);
    if (oid == oidRSA) return rsaParts(key) ? KeyParts::rsa : KeyParts::none;
    if (oid == oidEd25519) return parametersAbsent(algorithm) && key.size() == 32 ? KeyParts::ed25519 : KeyParts::none;
    if (oid != oidECPublicKey) return KeyParts::none;
    const NistCurve* curve = nistCurve(algorithm);
    if (curve == nullptr || key.size() != curve->pointSize || key[0] != 0x04 || !onCurve(*curve, key)) {
        return KeyParts::none;
    }
    return curve->parts;
}

// The key made from the parts keyParts chose.
KeyPtr keyFrom(KeyParts parts, ByteView key) {
    switch (parts) {
        case KeyParts::none: return nullptr;
        case KeyParts::rsa: return rsaKey(key);
        case KeyParts::ecP256: return ecKey(nistCurves[0].name, key);
        case KeyParts::ecP384: return ecKey(nistCurves[1].name, key);
        case KeyParts::ecP521: return ecKey(nistCurves[2].name, key);
        case KeyParts::ed25519: {
            KeyPtr made(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.data(), key.size()));
            ERR_clear_error();
            return made;
        }
    }
    return nullptr;
}

// --- parsing -----------------------------------------------------------------------

Status readValidity(const Decoded& decoded, Certificate::Parsed& out) {
    const auto notBefore = asTime(decoded.notBefore.get());
    const auto notAfter = asTime(decoded.notAfter.get());
    if (!notBefore || !notAfter) return fail("malformed validity period");
    out.notBefore = *notBefore;
    out.notAfter = *notAfter;
    return {};
}

Status readSignature(const Decoded& decoded, const CertificateElements& e, Certificate::Parsed& out) {
    const X509_ALGOR* alg = decoded.outerAlgorithm.get();
    if (X509_ALGOR_cmp(alg, decoded.innerAlgorithm.get()) != 0) {
        return fail("signature algorithm differs from the one named inside the certificate");
    }
    out.pss = pssParameters(alg);
    out.signatureAlgorithmID = signatureAlgorithm(alg, out.pss);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    out.signatureAlgorithm = algorithmName(out.signatureAlgorithmID, obj);
    out.signatureUnusedBits = e.signature[0];
    out.signature.assign(e.signature.begin() + 1, e.signature.end());
    return {};
}

Status readPublicKey(const Decoded& decoded, const CertificateElements& e, Certificate::Parsed& out) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, decoded.publicKeyAlgorithm.get());
    const std::string oid = objectText(obj);
    out.keyAlgorithm = keyAlgorithm(oid);
    out.publicKeyAlgorithm = algorithmName(out.keyAlgorithm, obj);
    out.publicKey.assign(e.publicKey.begin() + 1, e.publicKey.end());

    if (const auto set = mlDsaSet(oid)) {
        // OpenSSL 3.0 cannot decode ML-DSA keys: take the raw FIPS 204 encoding.
        out.mlDsaKey = set;
        if (e.publicKey[0] != 0) return fail("ML-DSA public key is not a whole number of bytes");
        if (out.publicKey.size() != mldsa::publicKeySize(*set)) {
            return fail(std::string(mlDsaName(*set)) + " public key has " + std::to_string(out.publicKey.size()) +
                        " bytes, expected " + std::to_string(mldsa::publicKeySize(*set)));
        }
        return {};
    }
    if (out.keyAlgorithm == KeyAlgorithm::unknown) return {};
    out.keyParts = keyParts(oid, decoded.publicKeyAlgorithm.get(), e.publicKey);
    if (out.keyParts != KeyParts::none) return {};
    out.key = decoderKey(e.publicKeyInfo);
    if (!out.key) return fail(out.publicKeyAlgorithm + " public key cannot be decoded: decode error");
    return {};
}

Result<std::shared_ptr<Certificate::Parsed>> readCertificate(ByteView der) {
    if (der.empty()) return fail("empty certificate");
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return fail("certificate too large");
    CertificateElements elements;
    if (auto s = checkCertificateEncoding(der, &elements); !s) return fail(refusal(der, s.error()).error());
    Decoded decoded;
    if (auto s = decodeParts(elements, decoded); !s) return fail(s.error());

    auto parsed = std::make_shared<Certificate::Parsed>();
    parsed->tbs.assign(elements.tbs.begin(), elements.tbs.end());
    parsed->version = elements.version.empty() ? 1 : elements.version[0] + 1;
    parsed->rawSubject.assign(elements.subject.begin(), elements.subject.end());
    parsed->rawIssuer.assign(elements.issuer.begin(), elements.issuer.end());
    parsed->subjectCommonName = commonName(decoded.subject.get());
    if (auto s = readValidity(decoded, *parsed); !s) return fail(s.error());
    if (auto s = readSignature(decoded, elements, *parsed); !s) return fail(s.error());
    if (auto s = readExtensions(der, decoded.extensions.get(), decoded.issuer.get(), *parsed); !s) {
        return fail(s.error());
    }
    if (auto s = readPublicKey(decoded, elements, *parsed); !s) return fail(s.error());
    auto keySize = readKeySize(elements.publicKeyInfo);
    if (!keySize) return fail(keySize.error());
    parsed->keySize = std::move(*keySize);
    return parsed;
}

}  // namespace

// Leaves OpenSSL's error queue empty, whatever the outcome, so that no later
// refusal quotes a reason queued here.
Result<Certificate> parseCertificate(ByteView der) {
    auto parsed = readCertificate(der);
    ERR_clear_error();
    if (!parsed) return fail(parsed.error());
    return Certificate(std::move(*parsed));
}

SignatureAlgorithm mlDsaSignature(mldsa::ParameterSet set) noexcept {
    switch (set) {
        case mldsa::ParameterSet::mlDsa44: return SignatureAlgorithm::mlDsa44;
        case mldsa::ParameterSet::mlDsa65: return SignatureAlgorithm::mlDsa65;
        case mldsa::ParameterSet::mlDsa87: return SignatureAlgorithm::mlDsa87;
    }
    return SignatureAlgorithm::unknown;
}

std::string_view mlDsaName(mldsa::ParameterSet set) noexcept {
    switch (set) {
        case mldsa::ParameterSet::mlDsa44: return "ML-DSA-44";
        case mldsa::ParameterSet::mlDsa65: return "ML-DSA-65";
        case mldsa::ParameterSet::mlDsa87: return "ML-DSA-87";
    }
    return "ML-DSA";
}

std::optional<PssParameters> pssParameters(const Certificate& certificate) { return certificate.p_->pss; }

EVP_PKEY* Certificate::evpPublicKey() const {
    std::call_once(p_->keyMade, [&parsed = *p_] {
        if (!parsed.key) parsed.key = keyFrom(parsed.keyParts, parsed.publicKey);
    });
    return p_->key.get();
}

}  // namespace vexa::x509
