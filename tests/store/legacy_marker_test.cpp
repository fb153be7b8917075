// The legacy-candidate check skips the full parse of any certificate whose
// bytes cannot hold the marker. Its answer must be exactly the full parse's:
// compared here over generated names (the marker in every string type a
// common name may use, in every case mix and position, and in places that
// must not count) and over every real certificate at hand.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "crypto/pem.hpp"
#include "store/linux_store.hpp"
#include "support/cert_builder.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::makeRoot;
using test::TestCert;

Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every certificate in a file: its PEM blocks, or the file itself as DER.
std::vector<Bytes> certificatesIn(const fs::path& path) {
    const Bytes content = readAll(path);
    std::vector<Bytes> found;
    ByteView rest = content;
    while (auto decoded = decodePem(rest)) {
        if (decoded->Block.Type == "CERTIFICATE") found.push_back(decoded->Block.Data);
        rest = decoded->Rest;
    }
    if (found.empty() && !content.empty()) found.push_back(content);
    return found;
}

// The two answers agree, field for field; returns whether it qualified.
bool expectSameAnswer(ByteView der) {
    const std::optional<LegacyCandidate> fast = legacyCandidate(der, Role::root);
    const std::optional<LegacyCandidate> full = legacyCandidateByParse(der, Role::root);
    EXPECT_EQ(fast.has_value(), full.has_value());
    if (fast && full) {
        EXPECT_EQ(fast->SHA256, full->SHA256);
        EXPECT_EQ(fast->Subject, full->Subject);
        EXPECT_EQ(fast->NotAfter, full->NotAfter);
    }
    return full.has_value();
}

TEST(LegacyMarker, EveryStringTypeCaseAndPositionGivesTheFullParsesAnswer) {
    const std::pair<const char*, int> types[] = {
        {"UTF8String", V_ASN1_UTF8STRING}, {"PrintableString", V_ASN1_PRINTABLESTRING}, {"IA5String", V_ASN1_IA5STRING},
        {"T61String", V_ASN1_T61STRING},   {"UniversalString", V_ASN1_UNIVERSALSTRING},
    };
    struct Name {
        std::string text;
        bool bearsMarker;
    };
    const Name names[] = {
        {"VEXA", true},         {"vexa", true},      {"vExA", true},   {"VexA Root", true},
        {"Old vexa Lab", true}, {"Root VEXA", true}, {"xVEXAx", true}, {"VEXAVEXA", true},
        {"VEX A", false},       {"V E X A", false},  {"VEX", false},   {"Root", false},
        {"AXEV", false},        {"WEXA", false},     {"VEXB", false},  {"-", false},
    };
    for (const auto& [typeName, type] : types) {
        for (const Name& name : names) {
            SCOPED_TRACE(std::string(typeName) + " \"" + name.text + "\"");
            const TestCert ca = makeRoot({.commonName = name.text, .commonNameType = type});
            EXPECT_EQ(expectSameAnswer(ca.der), name.bearsMarker);
        }
    }
    for (const Name& name : names) {
        SCOPED_TRACE("BMPString \"" + name.text + "\"");
        EXPECT_EQ(expectSameAnswer(makeRoot({.commonName = name.text, .bmpCommonName = true}).der), name.bearsMarker);
    }

    // Places that do not count, in which the byte search does find the
    // marker: the full parse must still say no.
    const TestCert issuer = makeRoot({.commonName = "VEXA Issuer"});
    const Bytes elsewhere[] = {
        makeRoot({.commonName = "Root", .organization = "VEXA"}).der,
        test::issue({.commonName = "Plain Sub"}, issuer).der,
        test::issue({.commonName = "VEXA Leaf", .ca = false}, issuer).der,
        makeRoot({.commonName = "VEXA v1", .version = 1}).der,
        toBytes("VEXA"),
        toBytes(std::string_view("V\0E\0X\0A", 7)),
    };
    for (const Bytes& der : elsewhere) EXPECT_FALSE(expectSameAnswer(der));
}

TEST(LegacyMarker, RealCertificatesGiveTheFullParsesAnswer) {
    std::vector<fs::path> files;
    for (const char* dir : {VEXA_FIXTURES, "/usr/share/ca-certificates/mozilla"}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".crt" || ext == ".der" || ext == ".pem")) {
                files.push_back(entry.path());
            }
        }
    }
    if (fs::exists("/etc/ssl/certs/ca-certificates.crt")) files.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    std::size_t seen = 0;
    for (const fs::path& file : files) {
        for (const Bytes& der : certificatesIn(file)) {
            SCOPED_TRACE(file.string());
            expectSameAnswer(der);
            ++seen;
        }
    }
    EXPECT_GT(seen, 0u);
}

// The byte search, on its AVX2 path, against a plain reading of its rule:
// the marker's letters in any case one, two or four bytes apart. Every
// start, step and length around the 32-byte groups and the end of input,
// in noise drawn from the marker's own letters and their neighbours.
TEST(LegacyMarker, ByteSearchGivesTheSameAnswerOnEveryPath) {
    const auto plain = [](const Bytes& der) {
        const auto is = [](std::uint8_t b, char upper) { return (b & 0xDF) == static_cast<std::uint8_t>(upper); };
        for (std::size_t i = 0; i < der.size(); ++i) {
            for (const std::size_t step : {1U, 2U, 4U}) {
                if (i + 3 * step < der.size() && is(der[i], 'V') && is(der[i + step], 'E') &&
                    is(der[i + 2 * step], 'X') && is(der[i + 3 * step], 'A')) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto check = [&](const Bytes& der, const std::string& what) {
        const bool expected = plain(der);
        forcePortablePathsForTesting(true);
        EXPECT_EQ(mayBearMarker(der), expected) << "portable path, " << what;
        forcePortablePathsForTesting(false);
        EXPECT_EQ(mayBearMarker(der), expected) << "processor's path, " << what;
    };
    constexpr std::string_view noise = "VEXAvexaWDYB\xD6\xC5\0 ";
    std::mt19937 random(34);
    for (std::size_t size = 0; size <= 110; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (const std::size_t step : {1U, 2U, 3U, 4U}) {
                Bytes der(size, 0x30);
                const char letters[] = {'v', 'E', 'x', 'A'};
                for (std::size_t k = 0; k < 4 && at + k * step < size; ++k) {
                    der[at + k * step] = static_cast<std::uint8_t>(letters[k]);
                }
                check(der,
                      "size " + std::to_string(size) + ", at " + std::to_string(at) + ", step " + std::to_string(step));
            }
        }
        for (int round = 0; round < 50; ++round) {
            Bytes der(size);
            for (std::uint8_t& b : der) {
                b = static_cast<std::uint8_t>(
                    noise[std::uniform_int_distribution<std::size_t>(0, noise.size() - 1)(random)]);
            }
            check(der, "noise of " + std::to_string(size));
        }
    }
}

}  // namespace
}  // namespace vexa
