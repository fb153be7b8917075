// The encoding rules of a whole X.509 certificate (RFC 5280, section 4.1):
// every element of it in DER, walked to the bottom, extension values
// included, so that one certificate has exactly one accepted byte form.
#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vexa::x509 {

// The certificate-level rules, as the texts of the errors that name them.
// The DER rules of every element are those of crypto/der.hpp.
inline constexpr std::string_view defaultVersion = "DEFAULT value encoded: version v1";
inline constexpr std::string_view defaultCritical = "DEFAULT value encoded: critical FALSE";
inline constexpr std::string_view versionOutOfRange = "version not v1, v2 or v3";

// The parts of a certificate, as they stand in its DER. An element is its
// tag, length and contents; a value is the contents alone.
struct CertificateElements {
    ByteView tbs;                 // the TBSCertificate element
    ByteView version;             // value of the version INTEGER; empty when left out (v1)
    ByteView innerAlgorithm;      // the signature AlgorithmIdentifier inside the TBSCertificate
    ByteView issuer;              // the issuer Name element
    ByteView notBefore;           // the Time elements of the validity
    ByteView notAfter;
    ByteView subject;             // the subject Name element
    ByteView publicKeyInfo;       // the SubjectPublicKeyInfo element
    ByteView publicKeyAlgorithm;  // its AlgorithmIdentifier element
    ByteView publicKey;           // value of its BIT STRING: the unused-bits octet, then the key
    ByteView extensions;          // the Extensions SEQUENCE inside [3]; empty when there is none
    ByteView outerAlgorithm;      // the signatureAlgorithm element after the TBSCertificate
    ByteView signature;           // value of the signatureValue BIT STRING, unused-bits octet first
};

// Checks that `der` is one Certificate in DER, nothing after it: definite,
// minimal lengths everywhere; BOOLEAN 0x00 or 0xFF; minimal INTEGERs; the
// version and an extension's critical flag left out when they hold their
// DEFAULT; version v1 to v3; BIT STRING unused bits 0 to 7 (0 when empty)
// and zero; no bytes left over inside any constructed element, nor inside
// an extension's value. When `elements` is given and the check passes, it
// receives the certificate's parts.
Status checkCertificateEncoding(ByteView der, CertificateElements* elements = nullptr);

}  // namespace vexa::x509
