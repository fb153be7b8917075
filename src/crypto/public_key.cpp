/*
 * Reads the size of a public key from a DER SubjectPublicKeyInfo. readKeySize walks the outer
 * SEQUENCE, the AlgorithmIdentifier and the subjectPublicKey BIT STRING with der::Reader,
 * returning the first error any step reports. An RSA key's octets after the unused-bits octet go
 * to rsaModulusBits. For an EC key, the algorithm reader, now past its object identifier, goes to
 * readCurve. Every other algorithm yields a default KeySize.
 */
#include "crypto/public_key.hpp"

#include <bit>

#include "crypto/der.hpp"

namespace vexa::x509 {
namespace {

using der::Reader;

struct NamedCurve {
    std::string_view oid;
    Curve curve;
};

// A curve not listed here keeps Curve::unknown, and readCurve still records its dotted identifier
// in curveIdentifier.
constexpr std::array namedCurves{
    NamedCurve{"1.2.840.10045.3.1.1", Curve::p192}, NamedCurve{"1.3.132.0.33", Curve::p224},
    NamedCurve{"1.2.840.10045.3.1.7", Curve::p256}, NamedCurve{"1.3.132.0.34", Curve::p384},
    NamedCurve{"1.3.132.0.35", Curve::p521},
};

Curve curveOf(std::string_view oid) {
    for (const NamedCurve& named : namedCurves) {
        if (named.oid == oid) return named.curve;
    }
    return Curve::unknown;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
Result<std::size_t> rsaModulusBits(ByteView keyBits) {
    Reader key(keyBits);
    Reader rsa;
    if (auto s = key.getElement(der::sequence, rsa, "RSAPublicKey"); !s) return fail(s.error());
    if (auto s = key.expectEnd("subjectPublicKey"); !s) return fail(s.error());
    Reader modulus;
    Reader exponent;
    if (auto s = rsa.getElement(der::integer, modulus, "RSA modulus"); !s) return fail(s.error());
    if (auto s = der::checkInteger(modulus.bytes()); !s) return fail(s.error());
    if (auto s = rsa.getElement(der::integer, exponent, "RSA public exponent"); !s) return fail(s.error());
    if (auto s = der::checkInteger(exponent.bytes()); !s) return fail(s.error());
    if (auto s = rsa.expectEnd("RSAPublicKey"); !s) return fail(s.error());

    ByteView value = modulus.bytes();
    // A set top bit in the first octet makes a DER INTEGER negative in two's complement.
    if ((value[0] & 0x80) != 0) return fail("RSA modulus not positive");
    // A minimal INTEGER has a leading zero octet only in front of a set top bit.
    if (value[0] == 0x00) value = value.subspan(1);
    // Reached when the modulus is zero, encoded as the single octet 0x00, which is empty once that
    // octet is dropped.
    if (value.empty()) return fail("RSA modulus not positive");
    // For example, octets 0x00 0xC5 followed by 255 more: dropping the zero leaves 256 octets,
    // bit_width(0xC5) is 8, so the result is 8 * 255 + 8 = 2048.
    return 8 * (value.size() - 1) + static_cast<std::size_t>(std::bit_width(value[0]));
}

// ECParameters ::= CHOICE { namedCurve OBJECT IDENTIFIER, implicitCurve NULL,
//                           specifiedCurve SpecifiedECDomain }
Status readCurve(Reader parameters, KeySize& size) {
    Reader element;
    // A SEQUENCE means specifiedCurve: its contents are not read, only flagged. NULL or absent
    // parameters fail at the objectIdentifier read below.
    if (parameters.peekTag(der::sequence)) {
        if (auto s = parameters.getElement(der::sequence, element, "EC parameters"); !s) return s;
        size.explicitCurve = true;
        return parameters.expectEnd("AlgorithmIdentifier");
    }
    if (auto s = parameters.getElement(der::objectIdentifier, element, "EC named curve"); !s) return s;
    if (auto s = parameters.expectEnd("AlgorithmIdentifier"); !s) return s;
    auto oid = der::objectIdentifierText(element.bytes());
    if (!oid) return fail(oid.error());
    // readCurve takes its reader by value, so these reads leave the caller's algorithm reader
    // unchanged.
    size.curveIdentifier = std::move(*oid);
    size.curve = curveOf(size.curveIdentifier);
    return {};
}

}  // namespace

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
Result<KeySize> readKeySize(ByteView spki) {
    Reader input(spki);
    Reader info;
    if (auto s = input.getElement(der::sequence, info, "subjectPublicKeyInfo"); !s) return fail(s.error());
    if (auto s = input.expectEnd("subjectPublicKeyInfo"); !s) return fail(s.error());
    Reader algorithm;
    if (auto s = info.getElement(der::sequence, algorithm, "public-key algorithm"); !s) return fail(s.error());
    Reader oidElement;
    if (auto s = algorithm.getElement(der::objectIdentifier, oidElement, "algorithm identifier"); !s) {
        return fail(s.error());
    }
    auto oid = der::objectIdentifierText(oidElement.bytes());
    if (!oid) return fail(oid.error());
    Reader key;
    if (auto s = info.getElement(der::bitString, key, "subjectPublicKey"); !s) return fail(s.error());
    if (auto s = info.expectEnd("SubjectPublicKeyInfo"); !s) return fail(s.error());
    // The bit string's contents are checked here, before their first octet (the unused-bits count)
    // is read for RSA below.
    if (auto s = der::checkBitString(key.bytes()); !s) return fail(s.error());

    KeySize size;
    if (*oid == oidRSA || *oid == oidRSAPSS) {
        // The key octets follow the unused-bits octet, which must be 0.
        if (key.bytes()[0] != 0) return fail("RSA public key is not a whole number of bytes");
        auto bits = rsaModulusBits(key.bytes().subspan(1));
        if (!bits) return fail(bits.error());
        size.rsaModulusBits = *bits;
    } else if (*oid == oidECPublicKey) {
        // algorithm has already yielded its object identifier, so what remains in it is the
        // parameters.
        if (auto s = readCurve(algorithm, size); !s) return fail(s.error());
    }
    return size;
}

}  // namespace vexa::x509
