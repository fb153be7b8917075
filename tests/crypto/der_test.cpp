// The strict DER walk of certificates: each rule refused with its own cause,
// shown on bytes made by editing a good certificate; and every real
// certificate at hand (Debian's Mozilla roots, the public ML-DSA examples,
// the committed fixtures) still accepted.
#include "crypto/der.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/pem.hpp"
#include "crypto/x509_der.hpp"
#include "crypto/x509_parse.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// --- a small DER tree, to edit a certificate and encode it again --------------

enum class LengthForm {
    // Short form below 128 bytes; otherwise 0x80 plus the count of length octets, using as few
    // octets as possible.
    minimal,
    longForm,     // 0x81 and one octet, also for lengths below 128
    leadingZero,  // the minimal long form with a needless 0x00 octet in front
    indefinite,   // 0x80, contents, then the end-of-contents octets 00 00
};

// One decoded element, editable and re-encodable. The tag octet keeps its class and constructed
// bit, and the length field chooses how encode writes the length, so a test can turn valid DER
// into a BER variant.
struct Node {
    std::uint8_t tag = 0;
    Bytes contents;              // a primitive element's contents
    std::vector<Node> children;  // a constructed element's elements
    LengthForm length = LengthForm::minimal;
    // Bit 0x20 of the identifier octet marks a constructed encoding.
    bool constructed() const { return (tag & 0x20) != 0; }
};

// Reads one well-formed DER element from the front of `in`. Test input only:
// throws on anything it does not expect.
Node parseNode(ByteView& in) {
    // Needs at least a tag and a length octet. It refuses tag number 31 (all five low bits set),
    // so only single-octet tags are read.
    if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) throw std::runtime_error("bad header");
    Node node;
    node.tag = in[0];
    std::size_t header = 2;
    std::size_t length = in[1];
    // Long form: the low 7 bits count the length octets, which are read big-endian; a count of 0
    // (indefinite) or above 4 is refused. For example 0x82 0x01 0x2c gives count 2, length 0x012c
    // = 300 and a header of 4.
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > 4 || in.size() < 2 + count) throw std::runtime_error("bad length");
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
        header += count;
    }
    // The checks above guarantee header <= in.size(), so this subtraction cannot wrap.
    if (in.size() - header < length) throw std::runtime_error("element too long");
    ByteView contents = in.subspan(header, length);
    in = in.subspan(header + length);
    if (!node.constructed()) {
        node.contents.assign(contents.begin(), contents.end());
        return node;
    }
    while (!contents.empty()) node.children.push_back(parseNode(contents));
    return node;
}

// Requires the input to be exactly one element, with nothing after it.
Node parseOne(ByteView in) {
    Node node = parseNode(in);
    if (!in.empty()) throw std::runtime_error("trailing bytes");
    return node;
}

// A constructed node's body is its own contents followed by each child's encoding. parseNode
// leaves contents empty for constructed nodes.
Bytes encode(const Node& node) {
    Bytes body = node.contents;
    if (node.constructed()) {
        for (const Node& child : node.children) {
            const Bytes inner = encode(child);
            body.insert(body.end(), inner.begin(), inner.end());
        }
    }
    Bytes lengthOctets;
    // The size is broken into minimal big-endian octets, with no octets for size 0. For example
    // 300 gives {0x01, 0x2c}.
    for (std::size_t n = body.size(); n > 0; n >>= 8) lengthOctets.insert(lengthOctets.begin(), n & 0xff);
    Bytes out{node.tag};
    switch (node.length) {
        case LengthForm::minimal:
            if (body.size() < 0x80) {
                out.push_back(static_cast<std::uint8_t>(body.size()));
                break;
            }
            out.push_back(static_cast<std::uint8_t>(0x80 | lengthOctets.size()));
            out.insert(out.end(), lengthOctets.begin(), lengthOctets.end());
            break;
        case LengthForm::longForm:
            // Always 0x81 and one octet, even for a length such as 5 that the short form would
            // hold.
            if (body.size() >= 0x100) throw std::runtime_error("longForm needs a length below 256");
            out.push_back(0x81);
            out.push_back(static_cast<std::uint8_t>(body.size()));
            break;
        case LengthForm::leadingZero:
            // Adds one needless 0x00 octet. A body of 5 bytes becomes 0x82 0x00 0x05, and an empty
            // body becomes 0x81 0x00.
            out.push_back(static_cast<std::uint8_t>(0x80 | (lengthOctets.size() + 1)));
            out.push_back(0x00);
            out.insert(out.end(), lengthOctets.begin(), lengthOctets.end());
            break;
        case LengthForm::indefinite: out.push_back(0x80); break;
    }
    out.insert(out.end(), body.begin(), body.end());
    // The indefinite form ends with the two end-of-contents octets after the body.
    if (node.length == LengthForm::indefinite) out.insert(out.end(), {0x00, 0x00});
    return out;
}

Node primitive(std::uint8_t tag, Bytes contents) {
    Node node;
    node.tag = tag;
    node.contents = std::move(contents);
    return node;
}

// Does not set bit 0x20 itself, so the tag passed in must already be a constructed one (0x30,
// 0x2c).
Node constructedNode(std::uint8_t tag, std::vector<Node> children) {
    Node node;
    node.tag = tag;
    node.children = std::move(children);
    return node;
}

// Places in a version 3 certificate.
Node& tbs(Node& cert) { return cert.children.at(0); }
// These indexes follow a version 3 TBSCertificate with no unique identifiers: [0] version, serial,
// signature algorithm, issuer, validity, subject, public key info, then [3] wrapping the SEQUENCE
// of extensions at index 7.
Node& version(Node& cert) { return tbs(cert).children.at(0); }
Node& serial(Node& cert) { return tbs(cert).children.at(1); }
Node& validity(Node& cert) { return tbs(cert).children.at(4); }
Node& subject(Node& cert) { return tbs(cert).children.at(5); }
Node& publicKeyInfo(Node& cert) { return tbs(cert).children.at(6); }
std::vector<Node>& extensions(Node& cert) { return tbs(cert).children.at(7).children.at(0).children; }

const Bytes oidBasicConstraints{0x55, 0x1d, 0x13};
const Bytes oidKeyUsage{0x55, 0x1d, 0x0f};

// Matches on the contents of each Extension's first child, its extnID. The first match is
// returned, and it throws when none matches.
Node& extension(Node& cert, const Bytes& oid) {
    for (Node& ext : extensions(cert)) {
        if (ext.children.at(0).contents == oid) return ext;
    }
    throw std::runtime_error("no such extension");
}

// Edits the DER value inside an extension's OCTET STRING.
void editValue(Node& ext, const std::function<void(Node&)>& edit) {
    // extnValue is the last child whether or not a critical BOOLEAN comes before it.
    Bytes& octets = ext.children.back().contents;
    Node value = parseOne(octets);
    edit(value);
    // Only the inner value is re-encoded here. The enclosing OCTET STRING's length is recomputed
    // when the whole certificate is encoded.
    octets = encode(value);
}

Bytes fixture(const std::string& name) { return test::readBytes(std::string(VEXA_FIXTURES) + "/" + name); }

// --- the rules of single values ---------------------------------------------------

TEST(Der, PrimitiveValueRules) {
    // check is the der:: function under test; expected is "ok" or the error text produced by
    // test::outcome.
    struct Case {
        Status (*check)(ByteView);
        Bytes contents;
        std::string expected;
    };
    // An INTEGER may lead with 0x00 only before a set top bit ({0x00, 0x80} is 128), and with 0xff
    // only before a clear one. A BIT STRING's first octet counts unused bits, 0 to 7, and must be
    // 0 when no data follows. In {0x03, 0x04}, the three low bits of 0x04 are unused but bit 2 is
    // set.
    const Case cases[] = {
        {der::checkBoolean, {0xff}, "ok"},
        {der::checkBoolean, {0x00}, "ok"},
        {der::checkBoolean, {0x01}, "BOOLEAN not 0x00 or 0xFF"},
        {der::checkBoolean, {0xff, 0xff}, "BOOLEAN not 0x00 or 0xFF"},
        {der::checkBoolean, {}, "BOOLEAN not 0x00 or 0xFF"},
        {der::checkInteger, {0x00}, "ok"},
        {der::checkInteger, {0x00, 0x80}, "ok"},
        {der::checkInteger, {0xff, 0x7f}, "ok"},
        {der::checkInteger, {0x80, 0x00}, "ok"},
        {der::checkInteger, {0x00, 0x7f}, "INTEGER not minimally encoded"},
        {der::checkInteger, {0x00, 0x00}, "INTEGER not minimally encoded"},
        {der::checkInteger, {0xff, 0x80}, "INTEGER not minimally encoded"},
        {der::checkInteger, {}, "INTEGER without content octets"},
        {der::checkBitString, {0x00}, "ok"},
        {der::checkBitString, {0x07, 0x80}, "ok"},
        {der::checkBitString, {0x00, 0xff}, "ok"},
        {der::checkBitString, {0x08, 0x00}, "BIT STRING unused bits out of range"},
        {der::checkBitString, {0x01}, "BIT STRING unused bits out of range"},
        {der::checkBitString, {}, "BIT STRING unused bits out of range"},
        {der::checkBitString, {0x03, 0x04}, "BIT STRING unused bits not zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.contents));
        EXPECT_EQ(test::outcome(c.check(c.contents)), c.expected);
    }
}

TEST(Der, ObjectIdentifierText) {
    struct Case {
        Bytes contents;
        std::string expected;
    };
    // The first subidentifier is 40·X + Y: 0x27 = 39 gives 0.39, 0x28 = 40 gives 1.0 and 0x50 = 80
    // gives 2.0. 0x88 0x37 decodes to (8 << 7) | 0x37 = 1079, and 1079 − 80 = 999, giving 2.999.
    // 0x81, eight 0xff and 0x7f add up to 1 + 56 + 7 = 64 one-bits, the 64-bit maximum; starting
    // with 0x82 instead needs 65 bits.
    const Case cases[] = {
        {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, "1.2.840.10045.3.1.7"},  // P-256
        {{0x2b, 0x81, 0x04, 0x00, 0x23}, "1.3.132.0.35"},                          // P-521
        {{0x00}, "0.0"},
        {{0x27}, "0.39"},
        {{0x28}, "1.0"},
        {{0x4f}, "1.39"},
        {{0x50}, "2.0"},
        {{0x88, 0x37, 0x03}, "2.999.3"},  // the first subidentifier past 2.39
        {{0x2a, 0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, "1.2.18446744073709551615"},
        {{0x2a, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "above 64 bits"},
        {{}, "cut short"},
        {{0x2a, 0x86}, "cut short"},
        {{0x2a, 0x80, 0x01}, "leading zero"},
        {{0x80, 0x01}, "leading zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.contents));
        const Result<std::string> text = der::objectIdentifierText(c.contents);
        // An expected value containing a dot is a success. Any other value is only a label,
        // because every failure must carry the single text der::badObjectIdentifier.
        if (c.expected.find('.') != std::string::npos) {
            ASSERT_TRUE(text) << text.error().text();
            EXPECT_EQ(*text, c.expected);
        } else {
            ASSERT_FALSE(text) << *text;
            EXPECT_EQ(text.error().text(), der::badObjectIdentifier);
        }
    }
}

// --- the rules, each broken in one certificate ------------------------------------

TEST(Der, EachRuleBrokenInACertificateIsRefusedByName) {
    const Bytes good = fixture("mldsa/mldsa44-root.der");
    const Node original = parseOne(good);
    // Re-encoding the unedited tree must give back the same bytes, so any change seen below comes
    // from the edit alone.
    ASSERT_EQ(encode(original), good);  // the editor itself changes nothing
    ASSERT_TRUE(x509::parseCertificate(good));

    struct Case {
        const char* label;
        std::function<void(Node&)> edit;
        std::string cause;
    };
    const Case cases[] = {
        // Lengths: definite and minimal, in the signed part and inside extension values.
        {"indefinite length of the validity", [](Node& c) { validity(c).length = LengthForm::indefinite; },
         "length not in definite form"},
        {"indefinite length inside basic constraints",
         [](Node& c) {
             editValue(extension(c, oidBasicConstraints), [](Node& v) { v.length = LengthForm::indefinite; });
         },
         "length not in definite form"},
        {"long form for a short length of the serial number", [](Node& c) { serial(c).length = LengthForm::longForm; },
         "length not minimally encoded"},
        {"length of the subject with a leading zero octet",
         [](Node& c) { subject(c).length = LengthForm::leadingZero; }, "length not minimally encoded"},
        {"long form inside key usage",
         [](Node& c) { editValue(extension(c, oidKeyUsage), [](Node& v) { v.length = LengthForm::longForm; }); },
         "length not minimally encoded"},
        // BOOLEAN.
        {"CA flag written as BER TRUE 0x01",
         [](Node& c) {
             // The fixture's basicConstraints value starts with the cA BOOLEAN, and here it is
             // rewritten as 0x01.
             editValue(extension(c, oidBasicConstraints), [](Node& v) { v.children.at(0).contents = {0x01}; });
         },
         "BOOLEAN not 0x00 or 0xFF"},
        {"critical flag written as 0x01", [](Node& c) { extension(c, oidKeyUsage).children.at(1).contents = {0x01}; },
         "BOOLEAN not 0x00 or 0xFF"},
        // INTEGER.
        {"serial number with a needless leading octet",
         [](Node& c) { serial(c).contents.insert(serial(c).contents.begin(), 0x00); }, "INTEGER not minimally encoded"},
        {"path length limit with a needless leading octet",
         [](Node& c) {
             editValue(extension(c, oidBasicConstraints), [](Node& v) {
                 // {0x00, 0x01} is the value 1 with a needless leading zero, appended as
                 // pathLenConstraint.
                 v.children.push_back(primitive(der::integer, {0x00, 0x01}));
             });
         },
         "INTEGER not minimally encoded"},
        {"empty path length limit",
         [](Node& c) {
             editValue(extension(c, oidBasicConstraints),
                       [](Node& v) { v.children.push_back(primitive(der::integer, {})); });
         },
         "INTEGER without content octets"},
        {"version INTEGER with a needless leading octet",
         [](Node& c) {
             // The [0] version wraps an INTEGER; {0x00, 0x02} is 2 (v3) with a needless leading
             // octet.
             version(c).children.at(0).contents = {0x00, 0x02};
         },
         "INTEGER not minimally encoded"},
        // DEFAULT values and the version's range.
        {"version v1 written out",
         [](Node& c) {
             // 0 is v1, the DEFAULT, so the explicit [0] element must not be present at all.
             version(c).children.at(0).contents = {0x00};
             tbs(c).children.pop_back();  // a v1 certificate has no extensions
         },
         "DEFAULT value encoded: version v1"},
        {"version v4", [](Node& c) { version(c).children.at(0).contents = {0x03}; }, "version not v1, v2 or v3"},
        {"version value 5", [](Node& c) { version(c).children.at(0).contents = {0x05}; }, "version not v1, v2 or v3"},
        {"negative version", [](Node& c) { version(c).children.at(0).contents = {0xff}; }, "version not v1, v2 or v3"},
        {"critical FALSE written out", [](Node& c) { extension(c, oidKeyUsage).children.at(1).contents = {0x00}; },
         "DEFAULT value encoded: critical FALSE"},
        // BIT STRING.
        {"key usage with 8 unused bits",
         [](Node& c) { editValue(extension(c, oidKeyUsage), [](Node& v) {
                           // 8 unused bits is above the maximum of 7.
                           v.contents = {0x08, 0x86};
                       }); },
         "BIT STRING unused bits out of range"},
        {"empty key usage with an unused bit",
         [](Node& c) { editValue(extension(c, oidKeyUsage), [](Node& v) { v.contents = {0x01}; }); },
         "BIT STRING unused bits out of range"},
        {"key usage with an unused bit set",
         [](Node& c) { editValue(extension(c, oidKeyUsage), [](Node& v) {
                           // One unused bit is declared, but the low bit of 0x87 is set.
                           v.contents = {0x01, 0x87};
                       }); },
         "BIT STRING unused bits not zero"},
        {"public key with 8 unused bits", [](Node& c) { publicKeyInfo(c).children.at(1).contents.at(0) = 0x08; },
         "BIT STRING unused bits out of range"},
        // Nothing left over inside constructed elements.
        {"an extra element inside an extension",
         [](Node& c) { extension(c, oidKeyUsage).children.push_back(primitive(0x05, {})); },
         "bytes left over inside Extension"},
        {"bytes after the value inside an extension's OCTET STRING",
         [](Node& c) {
             Bytes& octets = extension(c, oidBasicConstraints).children.back().contents;
             // Appends an encoded NULL (05 00) after the value inside the OCTET STRING.
             octets.insert(octets.end(), {0x05, 0x00});
         },
         "bytes left over inside extnValue"},
        {"an extra element inside the version", [](Node& c) { version(c).children.push_back(primitive(0x05, {})); },
         "bytes left over inside version"},
        {"an extra element inside the validity",
         [](Node& c) { validity(c).children.push_back(validity(c).children.at(1)); },
         "bytes left over inside Validity"},
        {"an element after the extensions", [](Node& c) { tbs(c).children.push_back(primitive(0x05, {})); },
         "bytes left over inside TBSCertificate"},
        {"an element that runs past the end of its SEQUENCE",
         [](Node& c) {
             // basic constraints SEQUENCE { BOOLEAN TRUE, INTEGER claiming 5 octets of 1 }
             extension(c, oidBasicConstraints).children.back().contents = {0x30, 0x06, 0x01, 0x01,
                                                                           0xff, 0x02, 0x05, 0x01};
         },
         "element runs past the end of what encloses it"},
        // The other BER forms and limits inside a value.
        {"common name as a constructed UTF8String",
         [](Node& c) {
             // Walks subject → second RDN → its first attribute → the attribute value. 0x2c is the
             // UTF8String tag 0x0c with the constructed bit set.
             Node& text = subject(c).children.at(1).children.at(0).children.at(1);
             text = constructedNode(0x2c, {text});
         },
         "constructed encoding of a primitive type"},
        {"tag in high-tag-number form inside an extension value",
         [](Node& c) {
             // SEQUENCE { BOOLEAN TRUE, [UNIVERSAL 32] with no contents }
             extension(c, oidBasicConstraints).children.back().contents = {0x30, 0x06, 0x01, 0x01,
                                                                           0xff, 0x1f, 0x20, 0x00};
         },
         "tag in high-tag-number form"},
        {"an extension value nested 70 deep",
         [](Node& c) {
             Node value = primitive(0x05, {});
             for (int i = 0; i < 70; ++i) value = constructedNode(der::sequence, {value});
             const Node oid = primitive(der::objectIdentifier, {0x2a, 0x03, 0x04});  // 1.2.3.4
             extensions(c).push_back(constructedNode(der::sequence, {oid, primitive(0x04, encode(value))}));
         },
         "elements nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from a fresh copy, so the edits do not accumulate.
        Node cert = original;
        c.edit(cert);
        const Bytes bad = encode(cert);
        // Checks that the edit really changed the bytes, so a refusal cannot come from an unedited
        // certificate.
        ASSERT_NE(bad, good);
        EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(bad)), c.cause);
        // Where OpenSSL refuses the bytes first, its refusal carries the same cause.
        const std::string parsed = test::outcome(x509::parseCertificate(bad));
        EXPECT_TRUE(parsed == c.cause || parsed == "not a DER X.509 certificate: " + c.cause) << parsed;
    }
}

// The RSA key inside the subjectPublicKey is DER too, read to the bottom:
// OpenSSL's decoder takes each of these keys, the parse refuses them.
TEST(Der, RsaKeyInsideTheCertificate) {
    // An RSA-2048 root made by the test builder; it must parse before it is edited.
    const Bytes good = test::makeRoot({.key = test::KeyType::rsa2048}).der;
    ASSERT_TRUE(x509::parseCertificate(good));
    // The RSAPublicKey, behind the BIT STRING's unused-bits octet.
    const auto editKey = [](Node& cert, const std::function<void(Node&)>& edit) {
        // The BIT STRING contents are an unused-bits octet followed by the RSAPublicKey SEQUENCE
        // {modulus, exponent}. The edit keeps that first octet and appends the re-encoded key.
        Bytes& bits = publicKeyInfo(cert).children.at(1).contents;
        Node key = parseOne(ByteView(bits).subspan(1));
        edit(key);
        const Bytes encoded = encode(key);
        bits.resize(1);
        bits.insert(bits.end(), encoded.begin(), encoded.end());
    };
    struct Case {
        const char* label;
        std::function<void(Node&)> edit;
        std::string cause;
    };
    const Case cases[] = {
        {"exponent length in long form", [](Node& key) { key.children.at(1).length = LengthForm::longForm; },
         "length not minimally encoded"},
        {"indefinite length of the key", [](Node& key) { key.length = LengthForm::indefinite; },
         "length not in definite form"},
        {"negative modulus",
         [](Node& key) {
             Bytes& modulus = key.children.at(0).contents;
             // A 2048-bit modulus has its top bit set and so carries a leading 0x00. Without it,
             // the INTEGER is still minimal but reads as negative.
             modulus.erase(modulus.begin());  // the zero octet in front of the set top bit
         },
         "RSA modulus not positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Node cert = parseOne(good);
        editKey(cert, c.edit);
        const Bytes bad = encode(cert);
        // The certificate's own structure is untouched; the key inside it is not DER.
        EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(bad)), "ok");
        const std::string parsed = test::outcome(x509::parseCertificate(bad));
        EXPECT_EQ(parsed, c.cause);
    }
}

// The outer wrapper (its length, the signature's bit string) keeps the
// refusal it had before the whole certificate was walked, and nothing may
// follow the certificate.
TEST(Der, OuterWrapperAndTrailingBytes) {
    const Bytes good = fixture("mldsa/mldsa44-root.der");
    Node cert = parseOne(good);
    // A needless zero in the outer SEQUENCE's length: parseCertificate gives its general
    // canonical-form refusal, while the walk names the length rule.
    cert.length = LengthForm::leadingZero;
    EXPECT_EQ(test::outcome(x509::parseCertificate(encode(cert))), "certificate is not in canonical DER form");
    EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(encode(cert))), "length not minimally encoded");

    cert = parseOne(good);
    Bytes& signature = cert.children.at(2).contents;
    // Declares one unused bit and sets it in the last octet of the signature.
    signature.at(0) = 0x01;
    signature.back() |= 0x01;
    EXPECT_EQ(test::outcome(x509::parseCertificate(encode(cert))), "certificate is not in canonical DER form");
    EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(encode(cert))), "BIT STRING unused bits not zero");

    Bytes trailing = good;
    trailing.push_back(0x00);
    EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(trailing)), "trailing data after the certificate");
    // Empty input gives its own cause, distinct from trailing data.
    EXPECT_EQ(test::outcome(x509::checkCertificateEncoding({})), "missing Certificate");
}

// --- real certificates -------------------------------------------------------------

std::vector<Bytes> pemCertificates(const std::string& path) {
    // Gathers the DER data of each CERTIFICATE block and skips blocks of other types. It stops
    // when decodePem finds no further block.
    std::vector<Bytes> out;
    const Bytes text = test::readBytes(path);
    ByteView rest = text;
    while (auto block = decodePem(rest)) {
        if (block->Block.Type == "CERTIFICATE") out.push_back(block->Block.Data);
        rest = block->Rest;
    }
    return out;
}

TEST(Der, MozillaRootsPass) {
    // The system's CA directory; the test is skipped when it is absent.
    const fs::path dir = "/usr/share/ca-certificates/mozilla";
    if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is missing (package ca-certificates)";
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".crt") continue;
        SCOPED_TRACE(entry.path().string());
        const std::vector<Bytes> certs = pemCertificates(entry.path());
        // Each .crt file here must hold exactly one certificate.
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(certs[0])), "ok");
        ++count;
    }
    // Guards against passing without checking anything when no .crt file was found.
    EXPECT_GT(count, 0u);
}

TEST(Der, PublicVectorsAndFixturesPass) {
    for (const char* name : {"lamps-ML-DSA-44.crt", "lamps-ML-DSA-65.crt", "lamps-ML-DSA-87.crt"}) {
        SCOPED_TRACE(name);
        const std::vector<Bytes> certs = pemCertificates(std::string(VEXA_SHARED_VECTORS) + "/" + name);
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(certs[0])), "ok");
        EXPECT_EQ(test::outcome(x509::parseCertificate(certs[0])), "ok");
    }
    // These fixtures are checked only by the encoding walk here; mldsa44-root is also parsed in
    // EachRuleBrokenInACertificateIsRefusedByName.
    for (const char* name : {"mldsa/mldsa44-root.der", "mldsa/mldsa65-intermediate.der", "mldsa/mldsa87-root.der"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::outcome(x509::checkCertificateEncoding(fixture(name))), "ok");
    }
}

}  // namespace
}  // namespace vexa
