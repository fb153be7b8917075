// Builds CA certificates for tests on the fly, with OpenSSL.
// #include "support/cert_builder.hpp" (the vexa_test_support library).
//
//   using namespace vexa::test;
//   TestCert root = makeRoot({.commonName = "Root", .key = KeyType::rsa2048});
//   TestCert mid = issue({.commonName = "Mid", .pathLength = 0}, root);
//   writeFile(dir + "/mid.der", mid.der);
//
// Every field of CertSpec has a default that gives a valid CA certificate:
// version 3, critical basic constraints with the CA flag, critical key usage
// keyCertSign + cRLSign, an ECDSA P-256 key, signed with SHA-256, valid from a
// day ago for a year. Change one field to get the certificate a test needs:
// no basic constraints, no CA flag, a path-length limit, no key usage or one
// without certificate signing, an unknown critical extension, an explicit
// validity window (years up to 9999), SHA-1 or MD5 signatures, RSA-PSS, a
// version 1 certificate without extensions.
//
// Keys come from a per-process cache keyed by (type, slot): the same slot gives
// the same key, so RSA keys are generated once per process (slow under ASan).
// Give two certificates different slots when their keys must differ. Every
// certificate gets a fresh random serial number, so two certificates built
// from one spec still have different bytes.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/time.hpp"

namespace vexa::test {

enum class KeyType {
    rsa2048,
    rsa4096,
    ecdsaP256,
    ecdsaP384,
    ecdsaP521,
    ed25519,
    // Keys too weak for a CA, or encoded as no CA key may be.
    rsa1024,
    rsa2047,
    ecdsaP192,
    ecdsaSecp256k1,     // a named curve outside the NIST set
    ecdsaP256Explicit,  // P-256 with its parameters written out instead of named
    ed448,    // a key algorithm the installer does not support
    dsa1024,  // only for testing that DSA signatures are refused
};

// The digest of a signature; Ed25519 signs without one and ignores it.
enum class Hash { md5, sha1, sha256, sha384, sha512 };

struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
    KeyType type = KeyType::ecdsaP256;
};

// The cached key of this type and slot, generated on first use.
Key testKey(KeyType type, int slot = 0);

struct CertSpec {
    std::string commonName = "Test CA";
    std::string organization{};  // the subject's O attribute; left out when empty
    bool bmpCommonName = false;  // write the CN as a BMPString (UCS-2) instead of UTF8String
    // Any other ASN.1 string type for the CN (V_ASN1_PRINTABLESTRING, ...):
    // the text's bytes as they are, or as UCS-4 for V_ASN1_UNIVERSALSTRING.
    int commonNameType = 0;
    KeyType key = KeyType::ecdsaP256;
    int keySlot = 0;
    Hash hash = Hash::sha256;  // the digest the issuer signs with
    bool pss = false;          // RSA-PSS instead of PKCS #1 v1.5, MGF1 with the same digest
    int pssSaltLength = -1;    // -1: as long as the digest
    std::optional<Time> notBefore{};  // default: one day before now
    std::optional<Time> notAfter{};   // default: 365 days after now
    int version = 3;                // 1 leaves out every extension
    bool basicConstraints = true;
    bool ca = true;
    std::optional<int> pathLength{};
    bool keyUsage = true;
    bool certSign = true;
    bool unknownCriticalExtension = false;
};

struct TestCert {
    Bytes der;
    Key key;                      // the subject's key, which signs the certificates it issues
    std::shared_ptr<X509> x509;   // the certificate itself, for its subject name
};

// A self-signed certificate: subject and issuer names equal, signed by its own key.
TestCert makeRoot(const CertSpec& spec);

// A certificate whose issuer name is `issuer`'s subject, signed by `issuer`'s key.
TestCert issue(const CertSpec& spec, const TestCert& issuer);

// Writes bytes to a file, replacing it; fails the calling test on error.
void writeFile(const std::string& path, ByteView bytes);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(ByteView bytes);

}  // namespace vexa::test
