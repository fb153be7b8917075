#include "crypto/pem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

// "hello world" in base64, with and without the block around it.
constexpr const char* helloBody = "aGVsbG8gd29ybGQ=";
const std::string hello = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";

Bytes sequence(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        out.push_back(text.substr(start, feed - start));
        start = feed + 1;
    }
    return out;
}

TEST(Pem, EncodesOneCertificateBlockInLinesOf64) {
    const Bytes der = sequence(1000);
    const std::string pem = encodeCertificatePem(der);
    ASSERT_TRUE(pem.ends_with("\n"));
    const std::vector<std::string> all = lines(pem);
    ASSERT_EQ(all.size(), 23u);  // begin line, 21 body lines, end line
    EXPECT_EQ(all.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(all.back(), "-----END CERTIFICATE-----");
    std::size_t bodyChars = 0;
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].size(), i < 21 ? 64u : 56u) << "line " << i;
        bodyChars += all[i].size();
    }
    EXPECT_EQ(bodyChars, 1336u);
    EXPECT_EQ(pem.find('\r'), std::string::npos);

    const std::optional<PemDecoded> decoded = decodePem(asBytes(pem));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Block.Type, "CERTIFICATE");
    EXPECT_EQ(decoded->Block.Data, der);
    EXPECT_TRUE(decoded->Rest.empty());
}

TEST(Pem, RoundTripsEveryPaddingAndLineBoundary) {
    for (std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 96u, 97u}) {
        const Bytes der = sequence(size);
        const std::string pem = encodeCertificatePem(der);
        const std::optional<PemDecoded> decoded = decodePem(asBytes(pem));
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(decoded->Block.Data, der) << size;
        EXPECT_TRUE(decoded->Rest.empty()) << size;
        for (const std::string& line : lines(pem)) EXPECT_LE(line.size(), 64u);
    }
    EXPECT_EQ(encodeCertificatePem(asBytes("hello world")), hello);
}

TEST(Pem, FindsTheBlockAmongOtherText) {
    struct Case {
        const char* name;
        std::string input;
        const char* label;
        const char* rest;
    };
    const std::string body = std::string(helloBody) + "\n";
    const Case cases[] = {
        {"bare", hello, "CERTIFICATE", ""},
        {"text around", "# Example CA\nsubject=CN=x\n" + hello + "trailer\n", "CERTIFICATE", "trailer\n"},
        {"no final line feed", "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----", "CERTIFICATE", ""},
        {"crlf and trailing blanks",
         "-----BEGIN CERTIFICATE----- \r\naGVsbG8g\r\nd29ybGQ=\t\r\n-----END CERTIFICATE-----\r\n\r\n", "CERTIFICATE",
         "\r\n"},
        {"other label", "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n", "PRIVATE KEY", ""},
        {"headers",
         "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,\n 0011AABB\n\n" + body +
             "-----END CERTIFICATE-----\n",
         "CERTIFICATE", ""},
        {"body lines of any length", "-----BEGIN CERTIFICATE-----\naGVs\nbG8gd29y\nbGQ=\n-----END CERTIFICATE-----\n",
         "CERTIFICATE", ""},
        {"two blocks: the first", hello + hello, "CERTIFICATE", hello.c_str()},
    };
    for (const Case& c : cases) {
        const std::optional<PemDecoded> decoded = decodePem(asBytes(c.input));
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->Block.Type, c.label) << c.name;
        EXPECT_EQ(asText(decoded->Block.Data), "hello world") << c.name;
        EXPECT_EQ(asText(decoded->Rest), c.rest) << c.name;
    }
}

// Each malformed block is skipped; the well-formed one after it is found, and
// without one there is no block at all.
TEST(Pem, SkipsMalformedBlocks) {
    const std::string body = std::string(helloBody) + "\n";
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string malformed;
    };
    const Case cases[] = {
        {"begin not at line start", "x" + begin + body + end},
        {"text after begin marker", "-----BEGIN CERTIFICATE----- x\n" + body + end},
        {"text after end marker", begin + body + "-----END CERTIFICATE----- x\n"},
        {"end label differs", begin + body + "-----END X509 CRL-----\n"},
        {"end marker indented", begin + body + " " + end},
        {"no end line", begin + body},
        {"invalid character", begin + "aGVsbG8*d29ybGQ=\n" + end},
        {"missing padding", begin + "aGVsbG8gd29ybGQ\n" + end},
        {"padding in the middle", begin + "aGVs=G8gd29ybGQ=\n" + end},
        {"nonzero padding bits", begin + "aGVsbG8gd29ybGR=\n" + end},
        {"header without blank line", begin + "Proc-Type: 4,ENCRYPTED\n" + body + end},
        {"header line without colon", begin + "Proc-Type: 4\nnot a header\n\n" + body + end},
        {"bad label", "-----BEGIN CERT--IFICATE-----\n" + body + "-----END CERT--IFICATE-----\n"},
        {"five dashes only", "-----BEGIN -----CERTIFICATE-----\n" + body + end},
    };
    const std::string good = "-----BEGIN CERTIFICATE-----\nZ29vZA==\n-----END CERTIFICATE-----\n";
    for (const Case& c : cases) {
        EXPECT_FALSE(decodePem(asBytes(c.malformed))) << c.name;
        const std::optional<PemDecoded> decoded = decodePem(asBytes(c.malformed + good + "after"));
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(asText(decoded->Block.Data), "good") << c.name;
        EXPECT_EQ(asText(decoded->Rest), "after") << c.name;
    }
}

TEST(Pem, NothingToFind) {
    const Bytes der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};
    for (const std::string& input : {std::string(), std::string("just a note\n"), std::string(der.begin(), der.end()),
                                     std::string("-----BEGIN CERTIFICATE-----")}) {
        EXPECT_FALSE(decodePem(asBytes(input))) << input;
    }
}

// A nested begin line ends the outer block as malformed and starts a new one,
// so two blocks never merge into one.
TEST(Pem, NestedBeginStartsTheNextBlock) {
    const std::string input = "-----BEGIN CERTIFICATE-----\naGVs\n" + hello;
    const std::optional<PemDecoded> decoded = decodePem(asBytes(input));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(asText(decoded->Block.Data), "hello world");
    EXPECT_TRUE(decoded->Rest.empty());
}

// A begin line whose label holds ':' looks like a header line, but it is
// framing: it ends the block before it as malformed, so two blocks never
// merge (and a failed block is never scanned past the next begin line).
TEST(Pem, BeginLinesNeverPassAsHeaders) {
    const std::string merged =
        "-----BEGIN CERTIFICATE-----\nX: y\n-----BEGIN A:B-----\n\naGVsbG8gd29ybGQ=\n"
        "-----END CERTIFICATE-----\n";
    EXPECT_FALSE(decodePem(asBytes(merged)));
    const std::optional<PemDecoded> decoded = decodePem(asBytes("-----BEGIN A:B-----\nX: y\n" + hello));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(asText(decoded->Block.Data), "hello world");
}

TEST(Pem, OnlyWhiteSpace) {
    EXPECT_TRUE(onlyWhiteSpace(asBytes("")));
    EXPECT_TRUE(onlyWhiteSpace(asBytes(" \t\r\n\v\f")));
    EXPECT_FALSE(onlyWhiteSpace(asBytes("\n# comment\n")));
    EXPECT_FALSE(onlyWhiteSpace(asBytes(hello)));
}

}  // namespace
}  // namespace vexa
