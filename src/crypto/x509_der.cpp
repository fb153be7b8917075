/*
 * Checks that a certificate is in strict DER by walking it with der::Reader, one helper per ASN.1
 * field, in the order the fields appear. Each helper reads its element off the front of the parent
 * reader, so the calls must run in field order. Where an element is needed later, its helper
 * records a ByteView into the input in CertificateElements. Results go into a local
 * CertificateElements and are copied to the caller only once the whole walk succeeds.
 */
#include "crypto/x509_der.hpp"

#include <string>

#include "crypto/der.hpp"

namespace vexa::x509 {
namespace {

using der::Reader;

// Turns one of the header's rule texts into a failure, so the error reads exactly as that
// constant.
Status failRule(std::string_view rule) { return fail(rule); }

// The element a reader has just moved past: `before` is what it held before.
ByteView passed(ByteView before, const Reader& after) { return before.first(before.size() - after.bytes().size()); }

// version [0] EXPLICIT INTEGER { v1(0), v2(1), v3(2) } DEFAULT v1
Status checkVersion(Reader& tbs, ByteView& value) {
    Reader wrapper;
    bool present = false;
    // Returns `s` unchanged on a read error or when [0] is absent; in the absent case `value`
    // stays empty, which later means v1.
    if (auto s = tbs.getOptionalElement(der::explicitTag(0), wrapper, present); !s || !present) return s;
    Reader version;
    if (auto s = wrapper.getElement(der::integer, version, "version INTEGER"); !s) return s;
    if (auto s = wrapper.expectEnd("version"); !s) return s;
    if (auto s = der::checkInteger(version.bytes()); !s) return s;
    value = version.bytes();
    // An explicit 0 is v1 written out, which DER forbids for a DEFAULT. Examples: 02 01 02 passes
    // as v3, and 02 01 00 fails here.
    if (value.size() == 1 && value[0] == 0) return failRule(defaultVersion);
    // checkInteger has already checked the minimal form, so any multi-byte value or a single byte
    // such as 0x03 or 0xFF is out of range.
    if (value.size() != 1 || value[0] > 2) return failRule(versionOutOfRange);
    return {};
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
Status checkAlgorithm(Reader& from, std::string_view what, ByteView& element) {
    const ByteView before = from.bytes();
    Reader algorithm;
    if (auto s = from.getElement(der::sequence, algorithm, what); !s) return s;
    // Taken right after the read, so `element` spans the tag, length and contents even if a later
    // check fails.
    element = passed(before, from);
    if (auto s = der::checkElements(algorithm); !s) return s;
    Reader oid;
    if (auto s = algorithm.getElement(der::objectIdentifier, oid, "algorithm identifier"); !s) return s;
    // Parameters are optional and may be of any type. expectEnd then refuses a second element
    // after them.
    if (!algorithm.empty()) {
        der::Tag tag = 0;
        Reader parameters;
        if (auto s = algorithm.getAnyElement(tag, parameters); !s) return s;
    }
    return algorithm.expectEnd("AlgorithmIdentifier");
}

// An element whose inner structure is not looked at, only its encoding.
Status checkAny(Reader& from, der::Tag tag, std::string_view what, ByteView& element) {
    const ByteView before = from.bytes();
    Reader contents;
    if (auto s = from.getElement(tag, contents, what); !s) return s;
    element = passed(before, from);
    return der::checkElements(contents);
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
Status checkValidity(Reader& tbs, CertificateElements& out) {
    Reader validity;
    if (auto s = tbs.getElement(der::sequence, validity, "validity"); !s) return s;
    if (auto s = der::checkElements(validity); !s) return s;
    // Both Times are read with any tag. Only their presence and encoding are checked here.
    for (ByteView* time : {&out.notBefore, &out.notAfter}) {
        const ByteView before = validity.bytes();
        der::Tag tag = 0;
        Reader contents;
        // Any reader error is replaced by one message, so a short Validity reads the same however
        // it is cut.
        if (auto s = validity.getAnyElement(tag, contents); !s) return fail("missing validity time");
        *time = passed(before, validity);
    }
    return validity.expectEnd("Validity");
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
Status checkPublicKeyInfo(Reader& tbs, CertificateElements& out) {
    const ByteView before = tbs.bytes();
    Reader info;
    if (auto s = tbs.getElement(der::sequence, info, "subjectPublicKeyInfo"); !s) return s;
    // Records the whole SubjectPublicKeyInfo element before its inner fields are checked.
    out.publicKeyInfo = passed(before, tbs);
    if (auto s = checkAlgorithm(info, "public-key algorithm", out.publicKeyAlgorithm); !s) return s;
    Reader key;
    if (auto s = info.getElement(der::bitString, key, "subjectPublicKey"); !s) return s;
    if (auto s = der::checkBitString(key.bytes()); !s) return s;
    // The value keeps its leading unused-bits octet.
    out.publicKey = key.bytes();
    return info.expectEnd("SubjectPublicKeyInfo");
}

// issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL, and subjectUniqueID [2]
Status checkUniqueID(Reader& tbs, unsigned number) {
    Reader id;
    bool present = false;
    // Tag 1 is the issuer ID and tag 2 the subject ID. Both are optional, so an absent one returns
    // `s` unchanged.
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
        // checkBoolean has passed, so the value is one octet and [0] can be read. An explicit
        // FALSE is a written-out DEFAULT.
        if (critical.bytes()[0] == 0x00) return failRule(defaultCritical);
    }
    Reader value;
    if (auto s = extension.getElement(der::octetString, value, "extnValue"); !s) return s;
    // The Extension's fields must end here before its value is looked into.
    if (auto s = extension.expectEnd("Extension"); !s) return s;

    if (auto s = der::checkElements(value); !s) return s;
    der::Tag tag = 0;
    Reader inner;
    // The OCTET STRING must hold one DER element. An empty one fails here, and a second element
    // fails at expectEnd.
    if (auto s = value.getAnyElement(tag, inner); !s) return fail("empty extnValue");
    return value.expectEnd("extnValue");
}

// extensions [3] EXPLICIT SEQUENCE SIZE (1..MAX) OF Extension OPTIONAL
Status checkExtensions(Reader& tbs, ByteView& element) {
    Reader wrapper;
    bool present = false;
    if (auto s = tbs.getOptionalElement(der::explicitTag(3), wrapper, present); !s || !present) return s;
    const ByteView before = wrapper.bytes();
    Reader extensions;
    if (auto s = wrapper.getElement(der::sequence, extensions, "Extensions"); !s) return s;
    // `element` is the SEQUENCE inside [3], not the [3] wrapper itself.
    element = passed(before, wrapper);
    if (auto s = wrapper.expectEnd("extensions"); !s) return s;
    // Each call reads one Extension off the front of the list.
    while (!extensions.empty()) {
        if (auto s = checkExtension(extensions); !s) return s;
    }
    return {};
}

// The TBSCertificate fields, checked in ASN.1 order. Each call advances `tbs`, so the order of the
// calls must match the order of the fields.
Status checkTBSCertificate(Reader& certificate, CertificateElements& out) {
    const ByteView before = certificate.bytes();
    Reader tbs;
    if (auto s = certificate.getElement(der::sequence, tbs, "TBSCertificate"); !s) return s;
    // The full TBSCertificate element, tag and length included, which is the part the signature
    // covers.
    out.tbs = passed(before, certificate);
    if (auto s = checkVersion(tbs, out.version); !s) return s;
    Reader serial;
    if (auto s = tbs.getElement(der::integer, serial, "serialNumber"); !s) return s;
    if (auto s = der::checkInteger(serial.bytes()); !s) return s;
    if (auto s = checkAlgorithm(tbs, "signature algorithm", out.innerAlgorithm); !s) return s;
    if (auto s = checkAny(tbs, der::sequence, "issuer", out.issuer); !s) return s;
    if (auto s = checkValidity(tbs, out); !s) return s;
    if (auto s = checkAny(tbs, der::sequence, "subject", out.subject); !s) return s;
    if (auto s = checkPublicKeyInfo(tbs, out); !s) return s;
    if (auto s = checkUniqueID(tbs, 1); !s) return s;
    if (auto s = checkUniqueID(tbs, 2); !s) return s;
    if (auto s = checkExtensions(tbs, out.extensions); !s) return s;
    // Nothing may follow the extensions inside the TBSCertificate.
    return tbs.expectEnd("TBSCertificate");
}

}  // namespace

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
Status checkCertificateEncoding(ByteView der, CertificateElements* elements) {
    // Parts are filled locally so that `*elements` is left untouched on any failure.
    CertificateElements parts;
    Reader input(der);
    Reader certificate;
    if (auto s = input.getElement(der::sequence, certificate, "Certificate"); !s) return s;
    // The input must hold exactly one element, so bytes after the certificate are refused before
    // its inside is walked.
    if (!input.empty()) return fail("trailing data after the certificate");
    if (auto s = checkTBSCertificate(certificate, parts); !s) return s;
    if (auto s = checkAlgorithm(certificate, "signatureAlgorithm", parts.outerAlgorithm); !s) return s;
    Reader signature;
    if (auto s = certificate.getElement(der::bitString, signature, "signatureValue"); !s) return s;
    if (auto s = der::checkBitString(signature.bytes()); !s) return s;
    // Like publicKey, the signature value keeps its unused-bits octet first.
    parts.signature = signature.bytes();
    if (auto s = certificate.expectEnd("Certificate"); !s) return s;
    if (elements != nullptr) *elements = parts;
    return {};
}

}  // namespace vexa::x509
