// The old reading of certificates, as the installer had it: the strict
// walk, parse and verify below are its x509_der.cpp, x509_parse.cpp and
// x509_verify.cpp with the value types of x509_parse.hpp, changed only
// where they name those types.
#include "support/x509_reference.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "crypto/der.hpp"
#include "crypto/hex.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/x509_der.hpp"

namespace vexa::test::reference {

using x509::KeyAlgorithm;
using x509::mlDsaName;
using x509::mlDsaSignature;
using x509::oidECPublicKey;
using x509::oidRSA;
using x509::oidRSAPSS;
using x509::PssParameters;
using x509::readKeySize;
using x509::SignatureAlgorithm;

// --- the strict DER walk -----------------------------------------------------------

namespace {

using der::Reader;
using x509::defaultCritical;
using x509::defaultVersion;
using x509::versionOutOfRange;

Status failRule(std::string_view rule) { return fail(rule); }

// version [0] EXPLICIT INTEGER { v1(0), v2(1), v3(2) } DEFAULT v1
Status checkVersion(Reader& tbs) {
    Reader wrapper;
    bool present = false;
    // An absent [0] wrapper means the default v1 and passes. A failed read returns its error.
    // Either way `s` is what gets returned, so one condition covers both cases.
    if (auto s = tbs.getOptionalElement(der::explicitTag(0), wrapper, present); !s || !present) return s;
    Reader version;
    if (auto s = wrapper.getElement(der::integer, version, "version INTEGER"); !s) return s;
    if (auto s = wrapper.expectEnd("version"); !s) return s;
    if (auto s = der::checkInteger(version.bytes()); !s) return s;
    const ByteView value = version.bytes();
    // DER forbids encoding a DEFAULT value, so an explicit version 0 (v1) is refused even though
    // it means the same as leaving the field out.
    if (value.size() == 1 && value[0] == 0) return failRule(defaultVersion);
    // Only the one-byte values 1 and 2 (v2, v3) remain. For example, bytes 03, or a two-byte value
    // such as 01 00 (256), both fail with versionOutOfRange.
    if (value.size() != 1 || value[0] > 2) return failRule(versionOutOfRange);
    return {};
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
Status checkAlgorithm(Reader& from, std::string_view what) {
    Reader algorithm;
    if (auto s = from.getElement(der::sequence, algorithm, what); !s) return s;
    if (auto s = der::checkElements(algorithm); !s) return s;
    Reader oid;
    if (auto s = algorithm.getElement(der::objectIdentifier, oid, "algorithm identifier"); !s) return s;
    // The parameters may have any tag and are consumed without looking inside. Both an RSA NULL
    // and the absent parameters of an ECDSA identifier pass, but a second extra element fails at
    // expectEnd.
    if (!algorithm.empty()) {
        der::Tag tag = 0;
        Reader parameters;
        if (auto s = algorithm.getAnyElement(tag, parameters); !s) return s;
    }
    return algorithm.expectEnd("AlgorithmIdentifier");
}

// An element whose inner structure is not looked at, only its encoding.
Status checkAny(Reader& from, der::Tag tag, std::string_view what) {
    Reader contents;
    if (auto s = from.getElement(tag, contents, what); !s) return s;
    return der::checkElements(contents);
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
Status checkValidity(Reader& tbs) {
    Reader validity;
    if (auto s = tbs.getElement(der::sequence, validity, "validity"); !s) return s;
    if (auto s = der::checkElements(validity); !s) return s;
    for (int i = 0; i < 2; ++i) {
        der::Tag tag = 0;
        Reader time;
        // The two times are taken by any tag, so UTCTime and GeneralizedTime are not told apart
        // here. With fewer than two elements the reader's own error is replaced by the fixed text
        // "missing validity time".
        if (auto s = validity.getAnyElement(tag, time); !s) return fail("missing validity time");
    }
    // A third element inside Validity fails here.
    return validity.expectEnd("Validity");
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
Status checkPublicKeyInfo(Reader& tbs, ByteView* element) {
    // Keeps the bytes before the read. What remains in `tbs` afterwards, subtracted from this, is
    // exactly the SubjectPublicKeyInfo element with its tag and length. For example, 300 bytes
    // left before and 200 after give the first 100 bytes.
    const ByteView from = tbs.bytes();
    Reader info;
    if (auto s = tbs.getElement(der::sequence, info, "subjectPublicKeyInfo"); !s) return s;
    // `element` is optional; callers that only check the encoding pass null.
    if (element != nullptr) *element = from.first(from.size() - tbs.bytes().size());
    if (auto s = checkAlgorithm(info, "public-key algorithm"); !s) return s;
    Reader key;
    if (auto s = info.getElement(der::bitString, key, "subjectPublicKey"); !s) return s;
    if (auto s = der::checkBitString(key.bytes()); !s) return s;
    return info.expectEnd("SubjectPublicKeyInfo");
}

// issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL, and subjectUniqueID [2]
Status checkUniqueID(Reader& tbs, unsigned number) {
    // Called with 1 and then 2, in that order, because `tbs` is read front to back. An absent ID
    // passes, and a present one must be a well-formed BIT STRING.
    Reader id;
    bool present = false;
    if (auto s = tbs.getOptionalElement(der::implicitTag(number), id, present); !s || !present) return s;
    return der::checkBitString(id.bytes());
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING holding one DER value }
Status checkExtension(Reader& extensions) {
    Reader extension;
    if (auto s = extensions.getElement(der::sequence, extension, "Extension"); !s) return s;
    Reader oid;
    if (auto s = extension.getElement(der::objectIdentifier, oid, "extnID"); !s) return s;
    Reader critical;
    bool present = false;
    if (auto s = extension.getOptionalElement(der::boolean, critical, present); !s) return s;
    if (present) {
        if (auto s = der::checkBoolean(critical.bytes()); !s) return s;
        // Relies on checkBoolean having passed before byte 0 is read. DER forbids spelling out
        // DEFAULT FALSE, so a present flag with value 0x00 is refused.
        if (critical.bytes()[0] == 0x00) return failRule(defaultCritical);
    }
    Reader value;
    if (auto s = extension.getElement(der::octetString, value, "extnValue"); !s) return s;
    if (auto s = extension.expectEnd("Extension"); !s) return s;

    // The OCTET STRING must hold exactly one element. Its contents are checked, one element is
    // taken (an empty value gives "empty extnValue"), and expectEnd then refuses a second one.
    if (auto s = der::checkElements(value); !s) return s;
    der::Tag tag = 0;
    Reader inner;
    if (auto s = value.getAnyElement(tag, inner); !s) return fail("empty extnValue");
    return value.expectEnd("extnValue");
}

// extensions [3] EXPLICIT SEQUENCE SIZE (1..MAX) OF Extension OPTIONAL
Status checkExtensions(Reader& tbs) {
    Reader wrapper;
    bool present = false;
    if (auto s = tbs.getOptionalElement(der::explicitTag(3), wrapper, present); !s || !present) return s;
    Reader extensions;
    if (auto s = wrapper.getElement(der::sequence, extensions, "Extensions"); !s) return s;
    if (auto s = wrapper.expectEnd("extensions"); !s) return s;
    // Each pass consumes one Extension; the first failing extension ends the walk with its error.
    while (!extensions.empty()) {
        if (auto s = checkExtension(extensions); !s) return s;
    }
    return {};
}

// Reads the fields strictly in ASN.1 order on one Reader, so each check consumes its element and
// the next check sees what follows. Swapping two calls would make valid certificates fail. When
// `publicKeyInfo` is not null it receives the SPKI element.
Status checkTBSCertificate(Reader& certificate, ByteView* publicKeyInfo) {
    Reader tbs;
    if (auto s = certificate.getElement(der::sequence, tbs, "TBSCertificate"); !s) return s;
    if (auto s = checkVersion(tbs); !s) return s;
    Reader serial;
    if (auto s = tbs.getElement(der::integer, serial, "serialNumber"); !s) return s;
    if (auto s = der::checkInteger(serial.bytes()); !s) return s;
    if (auto s = checkAlgorithm(tbs, "signature algorithm"); !s) return s;
    if (auto s = checkAny(tbs, der::sequence, "issuer"); !s) return s;
    if (auto s = checkValidity(tbs); !s) return s;
    if (auto s = checkAny(tbs, der::sequence, "subject"); !s) return s;
    if (auto s = checkPublicKeyInfo(tbs, publicKeyInfo); !s) return s;
    if (auto s = checkUniqueID(tbs, 1); !s) return s;
    if (auto s = checkUniqueID(tbs, 2); !s) return s;
    if (auto s = checkExtensions(tbs); !s) return s;
    return tbs.expectEnd("TBSCertificate");
}

}  // namespace

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
Status checkCertificateEncoding(ByteView der, ByteView* publicKeyInfo) {
    // The whole input must be one Certificate SEQUENCE. The TBS part, the outer algorithm and the
    // signature BIT STRING are then taken in that order, with nothing after them.
    Reader input(der);
    Reader certificate;
    if (auto s = input.getElement(der::sequence, certificate, "Certificate"); !s) return s;
    // Checked before the inner walk, so bytes after the outer SEQUENCE are reported as such rather
    // than as some inner rule.
    if (!input.empty()) return fail("trailing data after the certificate");
    if (auto s = checkTBSCertificate(certificate, publicKeyInfo); !s) return s;
    if (auto s = checkAlgorithm(certificate, "signatureAlgorithm"); !s) return s;
    Reader signature;
    if (auto s = certificate.getElement(der::bitString, signature, "signatureValue"); !s) return s;
    if (auto s = der::checkBitString(signature.bytes()); !s) return s;
    return certificate.expectEnd("Certificate");
}

// --- parse ---------------------------------------------------------------------

namespace {

// Lets X509Ptr free the decoded certificate whenever parseCertificate returns early. On success
// the pointer is moved into Parsed instead.
struct X509Deleter {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Dotted numeric texts compared with what objectText returns, so they must be written in that same
// notation.
constexpr std::string_view oidDSA = "1.2.840.10040.4.1";
constexpr std::string_view oidEd25519 = "1.3.101.112";
constexpr std::string_view oidMLDSA44 = "2.16.840.1.101.3.4.3.17";
constexpr std::string_view oidMLDSA65 = "2.16.840.1.101.3.4.3.18";
constexpr std::string_view oidMLDSA87 = "2.16.840.1.101.3.4.3.19";

// One row of the lookup table: an identifier's dotted text and the algorithm it stands for.
// Several identifiers may map to one algorithm.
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

// One functor with an overload per OpenSSL type, so Owned<T> calls the matching free function for
// each of them.
struct Deleters {
    void operator()(RSA_PSS_PARAMS* p) const noexcept { RSA_PSS_PARAMS_free(p); }
    void operator()(X509_ALGOR* p) const noexcept { X509_ALGOR_free(p); }
    void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleters>;

// With no_name set to 1, OBJ_obj2txt always writes the dotted numeric form. It returns the full
// length even when `buf` is too small, so a result of 128 or more would be truncated. Such a
// result is dropped as empty, which then matches no table entry.
std::string objectText(const ASN1_OBJECT* obj) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// For an object OpenSSL has no NID for, OBJ_obj2nid gives NID_undef, so the text is "0".
std::string nidText(const ASN1_OBJECT* obj) { return std::to_string(OBJ_obj2nid(obj)); }

// A null pointer or a length of zero or less gives empty Bytes rather than a failure.
Bytes copyOf(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return {};
    return Bytes(data, data + length);
}

// Maps the three ML-DSA OIDs to their parameter set and gives nullopt for every other OID.
// keyAlgorithm uses it as a test, and readPublicKey uses it to pick the set.
std::optional<mldsa::ParameterSet> mlDsaSet(std::string_view oid) {
    if (oid == oidMLDSA44) return mldsa::ParameterSet::mlDsa44;
    if (oid == oidMLDSA65) return mldsa::ParameterSet::mlDsa65;
    if (oid == oidMLDSA87) return mldsa::ParameterSet::mlDsa87;
    return std::nullopt;
}

// --- DER framing -------------------------------------------------------------

// The TBSCertificate element, the first inside the outer Certificate SEQUENCE.
std::optional<Bytes> tbsElement(ByteView der) {
    der::Reader input(der);
    der::Reader certificate;
    if (!input.getElement(der::sequence, certificate, "Certificate")) return std::nullopt;
    // `rest` is the Certificate contents before the TBS element is taken. After the read, the size
    // difference covers that element with its tag and length, which are the exact bytes the
    // signature covers.
    const ByteView rest = certificate.bytes();
    der::Reader tbs;
    if (!certificate.getElement(der::sequence, tbs, "TBSCertificate")) return std::nullopt;
    const ByteView bytes = rest.first(rest.size() - certificate.bytes().size());
    return Bytes(bytes.begin(), bytes.end());
}

// --- validity ------------------------------------------------------------------

// UTCTime or GeneralizedTime (years up to 9999) as an instant in UTC.
std::optional<Time> asTime(const ASN1_TIME* t) {
    // Null or unconvertible times give nullopt. tm_year counts from 1900 and tm_mon from 0, hence
    // the +1900 and +1 before the civil-to-Unix conversion.
    if (t == nullptr) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return Time::fromUnix(unixSecondsFromCivil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                               static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                                               static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)));
}

// --- names -----------------------------------------------------------------------

Bytes nameBytes(const X509_NAME* name) {
    // The DER comes from inside the name object, so it is copied. Any failure gives empty Bytes.
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(name, &der, &length) != 1 || der == nullptr) return {};
    return Bytes(der, der + length);
}

// The first commonName attribute as UTF-8; its raw bytes when it does not
// convert (a malformed BMPString, say), so that it is still shown as written.
std::string commonName(const X509_NAME* name) {
    // Searching from -1 starts at the beginning, so only the first commonName is read. A name
    // without one gives an empty string.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // On success, OpenSSL allocates `utf8` and the length is 0 or more; a negative length means
    // the conversion failed.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        // Removes the conversion error from the queue so that a later opensslReason does not
        // report it as its own.
        ERR_clear_error();
        return std::string(asText(copyOf(ASN1_STRING_get0_data(data), ASN1_STRING_length(data))));
    }
    // `owned` is destroyed only after the returned string has been built from `utf8`, so the copy
    // reads memory that is still allocated.
    Owned<unsigned char> owned(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

// --- algorithms ------------------------------------------------------------------

const EVP_MD* pssDigest(const X509_ALGOR* alg) {
    // Any digest other than these four gives nullptr, which readPssParameters treats as unreadable
    // parameters.
    if (alg == nullptr) return EVP_sha1();  // the RSASSA-PSS default
    switch (OBJ_obj2nid(alg->algorithm)) {
        case NID_sha1: return EVP_sha1();
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;
    }
}

// pssDigest only ever returns these EVP_shaN() pointers, so comparing by identity decides the
// case. SHA-1 and nullptr both count as weak.
bool strongDigest(const EVP_MD* md) { return md == EVP_sha256() || md == EVP_sha384() || md == EVP_sha512(); }

// RSASSA-PSS-params with their defaults applied (RFC 4055: SHA-1, MGF1 with
// SHA-1, salt 20, trailer 1); empty when they cannot be read.
std::optional<PssParameters> readPssParameters(const X509_ALGOR* alg) {
    int type = 0;
    const void* value = nullptr;
    // Only the parameter type and value are needed here, so the OID pointer is null.
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    // Absent parameters, or NULL ones, are not a SEQUENCE, so PSS without explicit parameters
    // counts as unreadable here.
    if (type != V_ASN1_SEQUENCE) return std::nullopt;
    const auto* seq = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    // The parameters are decoded from the SEQUENCE's own bytes. The result is owned and freed on
    // every return.
    Owned<RSA_PSS_PARAMS> pss(d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
    if (!pss) return std::nullopt;

    PssParameters out;
    out.hash = pssDigest(pss->hashAlgorithm);
    out.mgf1Hash = EVP_sha1();
    if (pss->maskGenAlgorithm != nullptr) {
        // Only MGF1 is accepted as the mask generation function. Any other OID makes the whole
        // parameter set unreadable.
        if (OBJ_obj2nid(pss->maskGenAlgorithm->algorithm) != NID_mgf1) return std::nullopt;
        int mgfType = 0;
        const void* mgfValue = nullptr;
        X509_ALGOR_get0(nullptr, &mgfType, &mgfValue, pss->maskGenAlgorithm);
        if (mgfType != V_ASN1_SEQUENCE) return std::nullopt;
        const auto* mgfSeq = static_cast<const ASN1_STRING*>(mgfValue);
        const unsigned char* q = ASN1_STRING_get0_data(mgfSeq);
        // The MGF1 parameter is itself an AlgorithmIdentifier naming the hash, so it is decoded as
        // an X509_ALGOR and passed to pssDigest.
        Owned<X509_ALGOR> mgfHash(d2i_X509_ALGOR(nullptr, &q, ASN1_STRING_length(mgfSeq)));
        if (!mgfHash) return std::nullopt;
        out.mgf1Hash = pssDigest(mgfHash.get());
    }
    out.saltLength = 20;
    if (pss->saltLength != nullptr) {
        const long salt = ASN1_INTEGER_get(pss->saltLength);
        // A negative or oversized salt is refused. This also catches the -1 that ASN1_INTEGER_get
        // returns on error.
        if (salt < 0 || salt > INT_MAX) return std::nullopt;
        out.saltLength = static_cast<int>(salt);
    }
    // An absent trailer field keeps the default 1; any other value is refused.
    if (pss->trailerField != nullptr && ASN1_INTEGER_get(pss->trailerField) != 1) return std::nullopt;
    // Catches digests pssDigest did not recognise, for the message hash and the MGF1 hash alike.
    if (out.hash == nullptr || out.mgf1Hash == nullptr) return std::nullopt;
    return out;
}

// The one change to the old reading: parameters that cannot be read leave
// nothing in OpenSSL's error queue. The old code left the decoder's error
// there, and a later refusal of the same certificate took it for its own
// reason ("RSA public key cannot be decoded: wrong tag", the wrong tag being
// in the signature's parameters).
std::optional<PssParameters> pssParameters(const X509_ALGOR* alg) {
    std::optional<PssParameters> out = readPssParameters(alg);
    if (!out) ERR_clear_error();
    return out;
}

// Both hashes must be strong. For example, SHA-256 with MGF1 over SHA-1 gives rsaPssOther.
// Otherwise the message hash alone picks the variant.
SignatureAlgorithm pssAlgorithm(const X509_ALGOR* alg) {
    const auto pss = pssParameters(alg);
    if (!pss || !strongDigest(pss->hash) || !strongDigest(pss->mgf1Hash)) return SignatureAlgorithm::rsaPssOther;
    if (pss->hash == EVP_sha256()) return SignatureAlgorithm::sha256RsaPss;
    if (pss->hash == EVP_sha384()) return SignatureAlgorithm::sha384RsaPss;
    // Both hashes passed strongDigest and SHA-256 and SHA-384 were ruled out, so SHA-512 is the
    // only case left.
    return SignatureAlgorithm::sha512RsaPss;
}

// The one reading of a signature algorithm identifier: a known algorithm,
// or unknown, never a guess.
SignatureAlgorithm signatureAlgorithm(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const std::string oid = objectText(obj);
    // RSASSA-PSS is not in the table and is checked first, because its parameters and not its OID
    // decide the result.
    if (oid == oidRSAPSS) return pssAlgorithm(alg);
    for (const auto& entry : signatureOIDs) {
        if (entry.oid == oid) return entry.algorithm;
    }
    // Also reached when objectText gave an empty string for an identifier too long for its buffer.
    return SignatureAlgorithm::unknown;
}

KeyAlgorithm keyAlgorithm(std::string_view oid) {
    // The rsaEncryption OID and the RSASSA-PSS OID both count as an RSA key.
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
    // When termText gives no name, the NID digits stand in, so the field is never empty.
    const std::string_view name = termText(algorithm);
    return name.empty() ? nidText(obj) : std::string(name);
}

// --- parsing -----------------------------------------------------------------------

Status readExtensions(X509* x, Certificate::Parsed& out) {
    // Computes and caches OpenSSL's view of the extensions; -1 means one of
    // them is malformed or repeated.
    if (X509_check_purpose(x, -1, 0) != 1) {
        return fail("malformed or repeated certificate extension: " + opensslReason("invalid extension"));
    }
    const std::uint32_t flags = X509_get_extension_flags(x);
    // Checked on its own as well: the flag can be set while caching the extensions even when the
    // purpose call returned 1.
    if (flags & EXFLAG_INVALID) return fail("malformed or repeated certificate extension");
    out.basicConstraints = (flags & EXFLAG_BCONS) != 0;
    out.ca = (flags & EXFLAG_CA) != 0;
    const long pathLength = X509_get_pathlen(x);
    // X509_get_pathlen gives -1 when no limit is set, so pathLength stays empty for a CA without
    // pathLenConstraint and for a certificate without basic constraints.
    if (out.basicConstraints && pathLength >= 0) out.pathLength = pathLength;
    out.keyUsage = (flags & EXFLAG_KUSAGE) != 0;
    // Certificate signing counts only when a keyUsage extension is present; without one, certSign
    // stays false.
    out.certSign = out.keyUsage && (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) != 0;
    // OpenSSL sets EXFLAG_CRITICAL for a critical extension it does not handle; the flag is
    // recorded, not refused, here.
    out.unhandledCritical = (flags & EXFLAG_CRITICAL) != 0;
    return {};
}

Status readPublicKey(X509* x, Certificate::Parsed& out) {
    ASN1_OBJECT* obj = nullptr;
    // Only the algorithm OID is asked for; a missing SPKI or OID ends parsing.
    if (X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x)) != 1 || obj == nullptr) {
        return fail("unreadable subject public key info");
    }
    const std::string oid = objectText(obj);
    out.keyAlgorithm = keyAlgorithm(oid);
    out.publicKeyAlgorithm = algorithmName(out.keyAlgorithm, obj);
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    if (bits == nullptr) return fail("unreadable subject public key");
    // The raw BIT STRING contents are kept for every algorithm, including ones OpenSSL cannot
    // decode.
    out.publicKey = copyOf(ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits));

    if (const auto set = mlDsaSet(oid)) {
        // OpenSSL 3.0 cannot decode ML-DSA keys: take the raw FIPS 204 encoding.
        out.mlDsaKey = set;
        // With ASN1_STRING_FLAG_BITS_LEFT set, the low three flag bits hold the count of unused
        // bits. Any non-zero count means the key does not end on a byte boundary.
        if ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (bits->flags & 0x07) != 0) {
            return fail("ML-DSA public key is not a whole number of bytes");
        }
        // The raw key must have the exact size FIPS 204 gives its parameter set. Any other length
        // is reported with both numbers.
        if (out.publicKey.size() != mldsa::publicKeySize(*set)) {
            return fail(std::string(mlDsaName(*set)) + " public key has " + std::to_string(out.publicKey.size()) +
                        " bytes, expected " + std::to_string(mldsa::publicKeySize(*set)));
        }
        // Returns before X509_get0_pubkey, which would fail for these keys.
        return {};
    }
    // Only keys of a known algorithm must decode in OpenSSL. An unknown one is kept as raw bytes,
    // and checkIssuerRules refuses it later if it is used as an issuer.
    if (out.keyAlgorithm != KeyAlgorithm::unknown && X509_get0_pubkey(x) == nullptr) {
        return fail(out.publicKeyAlgorithm + " public key cannot be decoded: " + opensslReason("invalid key"));
    }
    // Drops whatever the decode or earlier calls left in the queue, so that later opensslReason
    // calls do not take it for their own.
    ERR_clear_error();
    return {};
}

Status readValidity(const X509* x, Certificate::Parsed& out) {
    const auto notBefore = asTime(X509_get0_notBefore(x));
    const auto notAfter = asTime(X509_get0_notAfter(x));
    // Either time failing to convert refuses the certificate; no partial period is stored.
    if (!notBefore || !notAfter) return fail("malformed validity period");
    out.notBefore = *notBefore;
    out.notAfter = *notAfter;
    return {};
}

Status readSignature(const X509* x, Certificate::Parsed& out) {
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, x);
    if (sig == nullptr || alg == nullptr) return fail("missing signature");
    // X509_ALGOR_cmp compares the OID and the parameters. The outer signatureAlgorithm must
    // therefore equal the TBS signature field exactly, parameters included.
    if (X509_ALGOR_cmp(alg, X509_get0_tbs_sigalg(x)) != 0) {
        return fail("signature algorithm differs from the one named inside the certificate");
    }
    out.signatureAlgorithmID = signatureAlgorithm(alg);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    out.signatureAlgorithm = algorithmName(out.signatureAlgorithmID, obj);
    // The signature is stored as its raw BIT STRING bytes; checkSignature checks the unused-bit
    // count separately.
    out.signature = copyOf(ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig));
    return {};
}

}  // namespace

Result<Certificate> parseCertificate(ByteView der) {
    if (der.empty()) return fail("empty certificate");
    // d2i_X509 takes its length as a long, so larger input is refused before the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return fail("certificate too large");
    const unsigned char* p = der.data();
    // d2i_X509 moves `p` past the bytes it consumed; the trailing-data test compares this end
    // point with the input's end.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) {
        // Name the encoding rule the bytes break where there is one.
        const std::string reason = opensslReason("decode error");
        const Status strict = checkCertificateEncoding(der);
        return fail("not a DER X.509 certificate: " + (strict ? reason : strict.error().text()));
    }
    if (p != der.data() + der.size()) {
        return fail("trailing data after the certificate");
    }
    // DER has one encoding per value; OpenSSL also reads some BER forms, which
    // encode back differently.
    unsigned char* reencoded = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer, which `owned` then frees.
    const int length = i2d_X509(x.get(), &reencoded);
    Owned<unsigned char> owned(reencoded);
    if (length < 0 || static_cast<std::size_t>(length) != der.size() ||
        !std::equal(der.begin(), der.end(), reencoded)) {
        ERR_clear_error();
        return fail("certificate is not in canonical DER form");
    }
    // The comparison above covers the outer wrapper only: OpenSSL writes the
    // signed part back exactly as it was read.
    ByteView publicKeyInfo;
    // Runs the strict walk again on accepted bytes, both to apply its DER rules and to collect the
    // SPKI element that readKeySize needs.
    if (auto s = checkCertificateEncoding(der, &publicKeyInfo); !s) return fail(s.error());

    auto parsed = std::make_shared<Certificate::Parsed>();
    auto tbs = tbsElement(der);
    if (!tbs) return fail("malformed certificate framing");
    parsed->tbs = std::move(*tbs);
    // X509_get_version is zero-based: a v3 certificate gives 2, stored as 3.
    parsed->version = static_cast<int>(X509_get_version(x.get())) + 1;
    parsed->rawSubject = nameBytes(X509_get_subject_name(x.get()));
    parsed->rawIssuer = nameBytes(X509_get_issuer_name(x.get()));
    parsed->subjectCommonName = commonName(X509_get_subject_name(x.get()));
    // The readers run in a fixed order and the first failure is reported. readPublicKey comes last
    // of the four because it clears the error queue.
    if (auto s = readValidity(x.get(), *parsed); !s) return fail(s.error());
    if (auto s = readSignature(x.get(), *parsed); !s) return fail(s.error());
    if (auto s = readExtensions(x.get(), *parsed); !s) return fail(s.error());
    if (auto s = readPublicKey(x.get(), *parsed); !s) return fail(s.error());
    // Key sizes come from the SPKI bytes found by the strict walk, not from OpenSSL's decoded key.
    auto keySize = readKeySize(publicKeyInfo);
    if (!keySize) return fail(keySize.error());
    parsed->keySize = std::move(*keySize);
    ERR_clear_error();
    // The certificate is handed over only after every check has passed; on any earlier return
    // X509Ptr frees it.
    parsed->x509 = std::move(x);
    return Certificate(std::move(parsed));
}

// Reads the outer signatureAlgorithm. readSignature has already required it to equal the TBS one,
// so either would give the same result.
std::optional<PssParameters> pssParameters(const Certificate& certificate) {
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, certificate.openssl());
    return pssParameters(alg);
}

// --- verify --------------------------------------------------------------------

namespace {

// Refused whatever the key: MD5, SHA-1 and DSA.
constexpr bool refusedSignature(SignatureAlgorithm algorithm) noexcept {
    // ecdsaSha1 is refused too, as is DSA with SHA-256; these cases return before any key is
    // looked at.
    switch (algorithm) {
        case SignatureAlgorithm::md5Rsa:
        case SignatureAlgorithm::sha1Rsa:
        case SignatureAlgorithm::dsaSha1:
        case SignatureAlgorithm::dsaSha256:
        case SignatureAlgorithm::ecdsaSha1: return true;
        default: return false;
    }
}

// Rules are checked in this order and the first that fails is reported. A v1 or v2 issuer carries
// no extensions and passes the first rule.
Status checkIssuerRules(const Certificate& issuer) {
    if (issuer.version() == 3 && !issuer.hasBasicConstraints()) {
        return fail("issuer is a version 3 certificate without basic constraints");
    }
    if (issuer.hasBasicConstraints() && !issuer.isCA()) return fail("issuer's basic constraints do not mark a CA");
    if (issuer.hasKeyUsage() && !issuer.allowsCertificateSigning()) {
        return fail("issuer's key usage does not allow certificate signing");
    }
    if (issuer.keyAlgorithm() == KeyAlgorithm::unknown) {
        return fail("issuer's public-key algorithm " + issuer.publicKeyAlgorithm() + " is not supported");
    }
    return {};
}

// One EVP_DigestVerify over the TBSCertificate; `configure` sets padding for RSA.
template <class Configure>
Status evpVerify(const Certificate& child, const Certificate& issuer, const EVP_MD* md, Configure configure) {
    // The key is borrowed from the issuer's X509 and is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(issuer.openssl());
    if (key == nullptr) return fail("issuer's public key cannot be decoded: " + opensslReason("invalid key"));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // A null digest is what Ed25519 needs, since it signs the message directly. `configure`
    // returning false counts as a setup failure.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1 || !configure(pctx)) {
        return fail("cannot verify with the issuer's key: " + opensslReason("setup failed"));
    }
    const Bytes& tbs = child.tbs();
    const Bytes& sig = child.signature();
    // EVP_DigestVerify returns 1 on a match, 0 on a mismatch and a negative value on error. Every
    // non-1 result gives the same refusal.
    const int verified = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size());
    ERR_clear_error();
    if (verified != 1) return fail("signature does not verify with the issuer's key");
    return {};
}

// Used only for the RSA PKCS#1 and ECDSA cases that name a digest; every other algorithm gives
// nullptr.
const EVP_MD* digestOf(SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case SignatureAlgorithm::sha256Rsa:
        case SignatureAlgorithm::ecdsaSha256: return EVP_sha256();
        case SignatureAlgorithm::sha384Rsa:
        case SignatureAlgorithm::ecdsaSha384: return EVP_sha384();
        case SignatureAlgorithm::sha512Rsa:
        case SignatureAlgorithm::ecdsaSha512: return EVP_sha512();
        default: return nullptr;
    }
}

Status mismatch(std::string_view signature, std::string_view key) {
    return fail("signature algorithm " + std::string(signature) + " does not fit the issuer's " + std::string(key) +
                " key");
}

// Parameters using SHA-1 in either hash get the "refused" wording. Unreadable or otherwise
// unsupported parameters get the generic one.
Status unsupportedPss(const Certificate& child) {
    const auto pss = pssParameters(child);
    if (pss && (pss->hash == EVP_sha1() || pss->mgf1Hash == EVP_sha1())) {
        return fail("signature algorithm RSASSA-PSS with SHA-1 is refused");
    }
    return fail("signature algorithm RSASSA-PSS with these parameters is not supported");
}

}  // namespace

Status checkSignature(const Certificate& child, const Certificate& issuer) {
    // The issuer's own rules come first, so an unfit issuer is reported even when the signature
    // algorithm would also be refused.
    if (auto rules = checkIssuerRules(issuer); !rules) return rules;

    const SignatureAlgorithm algorithm = child.signatureAlgorithmID();
    const std::string& name = child.signatureAlgorithm();
    const std::string& key = issuer.publicKeyAlgorithm();
    if (refusedSignature(algorithm)) return fail("signature algorithm " + name + " is refused");
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, child.openssl());
    // Same byte-alignment test as for ML-DSA keys: a BIT STRING with unused bits cannot hold a
    // signature of whole bytes.
    if ((sig->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (sig->flags & 0x07) != 0) {
        return fail("signature is not a whole number of bytes");
    }

    switch (algorithm) {
        case SignatureAlgorithm::mlDsa44:
        case SignatureAlgorithm::mlDsa65:
        case SignatureAlgorithm::mlDsa87: {
            // The issuer's key must be ML-DSA with the same parameter set. For example, an
            // ML-DSA-65 signature over an ML-DSA-44 key gives a mismatch naming ML-DSA-44.
            if (issuer.keyAlgorithm() != KeyAlgorithm::mlDsa) return mismatch(name, key);
            const auto keySet = issuer.mlDsaKey();
            if (!keySet) return mismatch(name, key);
            if (mlDsaSignature(*keySet) != algorithm) return mismatch(name, mlDsaName(*keySet));
            // Verified with the empty context string, over the raw TBS bytes and signature.
            if (!mldsa::verify(*keySet, issuer.publicKeyBytes(), child.tbs(), {}, child.signature())) {
                return fail("signature does not verify with the issuer's key");
            }
            return {};
        }
        case SignatureAlgorithm::ed25519:
            if (issuer.keyAlgorithm() != KeyAlgorithm::ed25519) return mismatch(name, key);
            return evpVerify(child, issuer, nullptr, [](EVP_PKEY_CTX*) { return true; });
        case SignatureAlgorithm::ecdsaSha256:
        case SignatureAlgorithm::ecdsaSha384:
        case SignatureAlgorithm::ecdsaSha512:
            if (issuer.keyAlgorithm() != KeyAlgorithm::ecdsa) return mismatch(name, key);
            return evpVerify(child, issuer, digestOf(algorithm), [](EVP_PKEY_CTX*) { return true; });
        case SignatureAlgorithm::sha256RsaPss:
        case SignatureAlgorithm::sha384RsaPss:
        case SignatureAlgorithm::sha512RsaPss: {
            if (issuer.keyAlgorithm() != KeyAlgorithm::rsa) return mismatch(name, key);
            // The algorithm ID only records the message hash, so the parameters are read again for
            // the MGF1 hash and the salt length.
            const auto pss = pssParameters(child);
            if (!pss) return unsupportedPss(child);
            return evpVerify(child, issuer, pss->hash, [&](EVP_PKEY_CTX* pctx) {
                return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, pss->mgf1Hash) == 1 &&
                       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss->saltLength) == 1;
            });
        }
        case SignatureAlgorithm::sha256Rsa:
        case SignatureAlgorithm::sha384Rsa:
        case SignatureAlgorithm::sha512Rsa:
            if (issuer.keyAlgorithm() != KeyAlgorithm::rsa) return mismatch(name, key);
            return evpVerify(child, issuer, digestOf(algorithm), [](EVP_PKEY_CTX* pctx) {
                return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
            });
        case SignatureAlgorithm::rsaPssOther: return unsupportedPss(child);
        // refusedSignature has already returned for the last five of these, so in practice only
        // unknown falls through to the message below.
        case SignatureAlgorithm::unknown:
        case SignatureAlgorithm::md5Rsa:
        case SignatureAlgorithm::sha1Rsa:
        case SignatureAlgorithm::dsaSha1:
        case SignatureAlgorithm::dsaSha256:
        case SignatureAlgorithm::ecdsaSha1: break;
    }
    return fail("signature algorithm " + name + " is not supported");
}

// --- facts ---------------------------------------------------------------------

namespace {

// Works on both Certificate types because they share accessor names. `pss` supplies each type's
// own reading of the RSASSA-PSS parameters.
template <class Cert, class Pss>
CertificateFacts factsThrough(const Cert& c, Pss pss) {
    CertificateFacts f;
    f.rawSubject = c.rawSubject();
    f.rawIssuer = c.rawIssuer();
    f.subjectCommonName = c.subjectCommonName();
    f.notBefore = c.notBefore();
    f.notAfter = c.notAfter();
    f.version = c.version();
    f.hasBasicConstraints = c.hasBasicConstraints();
    f.isCA = c.isCA();
    f.pathLengthLimit = c.pathLengthLimit();
    f.hasKeyUsage = c.hasKeyUsage();
    f.allowsCertificateSigning = c.allowsCertificateSigning();
    f.hasUnhandledCriticalExtension = c.hasUnhandledCriticalExtension();
    f.publicKeyAlgorithm = c.publicKeyAlgorithm();
    f.keyAlgorithm = c.keyAlgorithm();
    f.mlDsaKey = c.mlDsaKey();
    f.rsaModulusBits = c.keySize().rsaModulusBits;
    f.explicitCurve = c.keySize().explicitCurve;
    f.curveIdentifier = c.keySize().curveIdentifier;
    f.curve = c.keySize().curve;
    f.publicKeyBytes = c.publicKeyBytes();
    f.signatureAlgorithm = c.signatureAlgorithm();
    f.signatureAlgorithmID = c.signatureAlgorithmID();
    f.tbs = c.tbs();
    f.signature = c.signature();
    // Without readable parameters, hasPssParameters stays false and the pss fields keep their
    // defaults.
    if (const std::optional<PssParameters> p = pss(c)) {
        f.hasPssParameters = true;
        f.pssHash = p->hash;
        f.pssMgf1Hash = p->mgf1Hash;
        f.pssSaltLength = p->saltLength;
    }
    return f;
}

// Adds the object's address to the name, so two digests print the same only when they are the same
// EVP_MD object, not merely the same algorithm.
std::string digestName(const EVP_MD* md) {
    if (md == nullptr) return "none";
    const char* name = EVP_MD_get0_name(md);
    std::ostringstream out;
    out << (name != nullptr ? name : "?") << " @" << static_cast<const void*>(md);
    return out.str();
}

// An empty value prints as "none", so it differs from any number.
std::string optionalText(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "none"; }

// One "name: value" line per fact, in the order of CertificateFacts.
std::vector<std::string> lines(const CertificateFacts& f) {
    // The order is fixed and every call yields the same number of lines, which lets differences
    // compare the lines by index. Byte fields and the common name are hex, so stray bytes show.
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return {
        "rawSubject: " + encodeHex(f.rawSubject),
        "rawIssuer: " + encodeHex(f.rawIssuer),
        "subjectCommonName: " + encodeHex(toBytes(f.subjectCommonName)),
        "notBefore: " + formatUTC(f.notBefore),
        "notAfter: " + formatUTC(f.notAfter),
        "version: " + std::to_string(f.version),
        "hasBasicConstraints: " + flag(f.hasBasicConstraints),
        "isCA: " + flag(f.isCA),
        "pathLengthLimit: " + optionalText(f.pathLengthLimit),
        "hasKeyUsage: " + flag(f.hasKeyUsage),
        "allowsCertificateSigning: " + flag(f.allowsCertificateSigning),
        "hasUnhandledCriticalExtension: " + flag(f.hasUnhandledCriticalExtension),
        "publicKeyAlgorithm: " + f.publicKeyAlgorithm,
        "keyAlgorithm: " + std::to_string(static_cast<int>(f.keyAlgorithm)),
        "mlDsaKey: " + (f.mlDsaKey ? std::to_string(static_cast<int>(*f.mlDsaKey)) : std::string("none")),
        "keySize.rsaModulusBits: " + std::to_string(f.rsaModulusBits),
        "keySize.explicitCurve: " + flag(f.explicitCurve),
        "keySize.curveIdentifier: " + f.curveIdentifier,
        "keySize.curve: " + std::to_string(static_cast<int>(f.curve)),
        "publicKeyBytes: " + encodeHex(f.publicKeyBytes),
        "signatureAlgorithm: " + f.signatureAlgorithm,
        "signatureAlgorithmID: " + std::to_string(static_cast<int>(f.signatureAlgorithmID)),
        "tbs: " + encodeHex(f.tbs),
        "signature: " + encodeHex(f.signature),
        "pssParameters: " + flag(f.hasPssParameters),
        "pss.hash: " + digestName(f.pssHash),
        "pss.mgf1Hash: " + digestName(f.pssMgf1Hash),
        "pss.saltLength: " + std::to_string(f.pssSaltLength),
    };
}

}  // namespace

// Facts as the reference reading in this file gives them.
CertificateFacts factsOf(const Certificate& certificate) {
    return factsThrough(certificate, [](const Certificate& c) { return pssParameters(c); });
}

// The same facts through the x509 reading, so both can be passed to differences.
CertificateFacts factsOf(const x509::Certificate& certificate) {
    return factsThrough(certificate, [](const x509::Certificate& c) { return x509::pssParameters(c); });
}

// Each line ends in a newline, so an empty string never results.
std::string describe(const CertificateFacts& facts) {
    std::string out;
    for (const std::string& line : lines(facts)) out += line + "\n";
    return out;
}

// Pairs lines by index, labelling the expected one "old" and the actual one "new". An empty result
// means every line matched.
std::string differences(const CertificateFacts& expected, const CertificateFacts& actual) {
    const std::vector<std::string> a = lines(expected);
    const std::vector<std::string> b = lines(actual);
    std::string out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) out += "  old " + a[i] + "\n  new " + b[i] + "\n";
    }
    return out;
}

}  // namespace vexa::test::reference
