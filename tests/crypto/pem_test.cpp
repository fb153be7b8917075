#include "crypto/pem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "crypto/pem_simd.hpp"
#include "support/files.hpp"
#include "support/pem_by_lines.hpp"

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

// ---- The single-pass decoder against the line-by-line one ------------------

// Walks `input` block by block as a bundle is scanned, with the line-by-line
// decoder, with decodePem and with nextPemBlock on one shared buffer; every
// step must find the same block (label, body, rest) or none. Returns the
// number of blocks found.
std::size_t expectSameBlocksOnePath(const std::string& input, const std::string& name) {
    SCOPED_TRACE(name);
    const ByteView all = asBytes(input);
    ByteView rest = all;
    Bytes buffer;
    std::size_t blocks = 0;
    for (;;) {
        const std::optional<PemDecoded> expected = test::pem_by_lines::decodePemByLines(rest);
        const std::optional<PemDecoded> decoded = decodePem(rest);
        const std::optional<PemView> viewed = nextPemBlock(rest, buffer);
        EXPECT_EQ(decoded.has_value(), expected.has_value()) << "block " << blocks;
        EXPECT_EQ(viewed.has_value(), expected.has_value()) << "block " << blocks;
        if (!expected || !decoded || !viewed) return blocks;
        EXPECT_EQ(decoded->Block.Type, expected->Block.Type) << "block " << blocks;
        EXPECT_EQ(decoded->Block.Data, expected->Block.Data) << "block " << blocks;
        EXPECT_EQ(decoded->Rest.data(), expected->Rest.data()) << "block " << blocks;
        EXPECT_EQ(decoded->Rest.size(), expected->Rest.size()) << "block " << blocks;
        EXPECT_EQ(viewed->Type, expected->Block.Type) << "block " << blocks;
        EXPECT_EQ(Bytes(viewed->Data.begin(), viewed->Data.end()), expected->Block.Data) << "block " << blocks;
        EXPECT_EQ(viewed->Rest.data(), expected->Rest.data()) << "block " << blocks;
        EXPECT_EQ(viewed->Rest.size(), expected->Rest.size()) << "block " << blocks;
        if (expected->Rest.size() >= rest.size()) {
            ADD_FAILURE() << "no progress at block " << blocks;
            return blocks;
        }
        rest = expected->Rest;
        ++blocks;
    }
}

// The paths the byte loops can take on this processor: the portable one
// always, the AVX2 one where the processor has it.
std::vector<bool> portablePaths() {
    forcePortablePathsForTesting(false);
    std::vector<bool> paths{true};
    if (useAvx2()) paths.push_back(false);
    return paths;
}

// Runs `check` once on each path, named in the failure messages.
void onEveryPath(const std::function<void()>& check) {
    for (const bool portable : portablePaths()) {
        SCOPED_TRACE(portable ? "portable path" : "AVX2 path");
        forcePortablePathsForTesting(portable);
        check();
    }
    forcePortablePathsForTesting(false);
}

struct FoundBlock {
    std::string type;
    Bytes data;
    bool operator==(const FoundBlock&) const = default;
};

// Every block of `input`, found by the line-by-line decoder.
std::vector<FoundBlock> blocksByLines(const std::string& input) {
    std::vector<FoundBlock> out;
    ByteView rest = asBytes(input);
    while (std::optional<PemDecoded> block = test::pem_by_lines::decodePemByLines(rest)) {
        out.push_back({block->Block.Type, block->Block.Data});
        rest = block->Rest;
    }
    return out;
}

// Every block of `input`, found by a PemReader of `window` bytes fed in
// pieces whose sizes are taken in turn from `pieces` (each cut to what the
// reader has free).
std::vector<FoundBlock> blocksByReader(const std::string& input, std::size_t window,
                                       const std::vector<std::size_t>& pieces) {
    std::vector<FoundBlock> out;
    PemReader reader(window);
    Bytes buffer;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (!reader.done()) {
        while (std::optional<PemBlockView> block = reader.next(buffer)) {
            out.push_back({std::string(block->Type), Bytes(block->Data.begin(), block->Data.end())});
        }
        if (reader.done()) break;
        const std::span<std::uint8_t> space = reader.space();
        if (space.empty()) {
            ADD_FAILURE() << "the reader wants input and has no room for it";
            break;
        }
        const std::size_t piece = std::min({pieces[turn++ % pieces.size()], space.size(), input.size() - at});
        std::copy_n(input.data() + at, piece, reinterpret_cast<char*>(space.data()));
        at += piece;
        reader.filled(piece);
    }
    EXPECT_EQ(at, input.size()) << "the reader stopped before the end of its input";
    return out;
}

// The whole-input decoders against the line-by-line one, step by step, and
// the reader against it over the whole walk, fed in pieces that cut the
// blocks in many places: small windows (which must grow to hold a block),
// pieces of a few bytes, and pieces of odd sizes. On every path.
std::size_t expectSameBlocks(const std::string& input, const std::string& name) {
    std::size_t blocks = 0;
    const std::vector<FoundBlock> expected = blocksByLines(input);
    onEveryPath([&] {
        blocks = expectSameBlocksOnePath(input, name);
        // Pieces of a few bytes re-read a cut block each time: small inputs only.
        const bool small = input.size() <= 8192;
        for (const auto& [window, pieces] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
                 {44, {1}}, {44, {3, 7, 1}}, {64, {64}}, {100, {13}}, {4096, {4096}}, {4096, {1021, 333}}}) {
            if (!small && window < 4096) continue;
            EXPECT_EQ(blocksByReader(input, window, pieces), expected)
                << name << ": window " << window << ", first piece " << pieces.front();
        }
    });
    return blocks;
}

TEST(PemDifferential, RealFilesAndSeeds) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    const std::string source = VEXA_SOURCE_DIR;
    for (const std::string& dir : {source + "/tests/fixtures", source + "/examples", source + "/fuzz/corpus/pem",
                                   source + "/fuzz/corpus/x509", std::string("/usr/share/ca-certificates/mozilla")}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.file_size() <= 4u << 20) files.push_back(entry.path());
        }
    }
    if (fs::exists("/etc/ssl/certs/ca-certificates.crt")) files.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(files.empty());
    std::size_t blocks = 0;
    for (const fs::path& file : files) blocks += expectSameBlocks(test::readText(file), file.string());
    EXPECT_GT(blocks, 0u);
}

// A few certificate-like blocks of every padding, with and without text
// between them.
std::string sampleBundle() {
    std::string out = "# leading comment\n";
    for (std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
        out += encodeCertificatePem(sequence(size));
        if (size % 2 == 1) out += "junk between blocks\n";
    }
    return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The same text with the body lines re-wrapped every `width` characters.
std::string rewrapped(const std::string& pem, std::size_t width) {
    std::string out;
    for (const std::string& line : lines(pem)) {
        if (line.starts_with("-----")) {
            out += line + "\n";
            continue;
        }
        for (std::size_t i = 0; i < line.size(); i += width) out += line.substr(i, width) + "\n";
    }
    return out;
}

TEST(PemDifferential, OddInputs) {
    const std::string bundle = sampleBundle();
    const std::string one = encodeCertificatePem(sequence(100));
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string input;
    };
    std::vector<Case> cases = {
        {"as written", bundle},
        {"crlf", replaceAll(bundle, "\n", "\r\n")},
        {"bare cr", replaceAll(bundle, "\n", "\r")},
        {"spaces in lines", replaceAll(bundle, "A", "A ")},
        {"tabs and trailing blanks", replaceAll(bundle, "\n", " \t\n")},
        {"vertical tab and form feed",
         begin + "aGVsbG8g\vd29ybGQ=\n" + end + begin + "aGVs\fbG8gd29ybGQ=\n" + end + one},
        {"blank lines in bodies", replaceAll(bundle, "\n", "\n\n")},
        {"missing padding", replaceAll(bundle, "=", "")},
        {"one pad of two", replaceAll(bundle, "==", "=")},
        {"extra padding", replaceAll(bundle, "=\n", "==\n")},
        {"padding then data", replaceAll(bundle, "=\n-----END", "=\nAAAA\n-----END")},
        {"padding then blanks", replaceAll(bundle, "=\n-----END", "= \t\r\n\n-----END")},
        {"nonzero pad bits", begin + "AB==\n" + end + begin + "ABC=\n" + end + begin + "AAB=\n" + end},
        {"zero pad bits", begin + "AA==\n" + end + begin + "AAA=\n" + end + begin + "QQ==\n" + end},
        {"quad split by line ends", begin + "a\nG\r\nV s\nbG8gd29ybGQ=\n" + end},
        {"dangling characters", begin + "aGVsbG8gd29ybGQ=A\n" + end + begin + "aGVsbG8\n" + end},
        {"nul and high bytes", begin + std::string("aGVsbG8g\0d29ybGQ=\n", 18) + end + begin + "aGVs\xC3G8gd29ybGQ=\n" +
                                   end + replaceAll(one, "CERTIFICATE", "CERT\xC3") + one},
        {"lower-case label", replaceAll(bundle, "CERTIFICATE", "certificate")},
        {"lower-case markers", replaceAll(replaceAll(bundle, "BEGIN", "begin"), "END", "end") + one},
        {"end label differs", replaceAll(one, "END CERTIFICATE", "END X509 CRL") + one},
        {"end marker mid-line", replaceAll(one, "\n-----END", "-----END") + one},
        {"end marker indented", replaceAll(one, "\n-----END", "\n -----END") + one},
        {"nested begin", begin + "aGVs\n" + bundle},
        {"begin after text on its line", "x" + one + one},
        {"no final line feed", one.substr(0, one.size() - 1)},
        {"headers", replaceAll(bundle, begin, begin + "Proc-Type: 4,ENCRYPTED\nDEK-Info: X,\n 00\n\n")},
        {"header without blank line", replaceAll(bundle, begin, begin + "Proc-Type: 4,ENCRYPTED\n")},
        {"header with framing line", replaceAll(bundle, begin, begin + "X: y\n-----BEGIN A:B-----\n\n")},
        {"empty label", "-----BEGIN -----\naGVsbG8gd29ybGQ=\n-----END -----\n" + one},
        {"other labels", replaceAll(bundle, "CERTIFICATE", "X509 CRL")},
        {"labels with spaces and hyphens", replaceAll(bundle, "CERTIFICATE", "A-B C")},
        {"bad labels", replaceAll(bundle, "CERTIFICATE", "A  B") + replaceAll(one, "CERTIFICATE", "-A")},
        {"empty bodies", begin + end + begin + "\n\n" + end + begin + " \r\n" + end},
    };
    for (std::size_t width : {1u, 2u, 3u, 5u, 63u, 65u, 76u}) {
        cases.push_back({"rewrapped", rewrapped(bundle, width)});
    }
    for (const Case& c : cases)
        expectSameBlocks(c.input, c.name + std::string(" (") + std::to_string(c.input.size()) + ")");

    // Every prefix and every suffix of a small bundle: truncated blocks at
    // every position, and blocks cut at their start.
    const std::string small = begin + "aGVsbG8g\r\nd29ybGQ=\n" + end + "x\n" + one;
    for (std::size_t cut = 0; cut <= small.size(); ++cut) {
        expectSameBlocks(small.substr(0, cut), "prefix " + std::to_string(cut));
        expectSameBlocks(small.substr(cut), "suffix " + std::to_string(cut));
    }
}

// Random edits of a small bundle, drawn from the bytes that matter to the
// grammar, so that most edits land on a boundary of some rule.
TEST(PemDifferential, RandomEdits) {
    const std::string base = sampleBundle().substr(0, 700) + encodeCertificatePem(sequence(30));
    constexpr std::string_view alphabet = "AQgw+/=-\n\r \t:x\v\0";
    std::mt19937 random(20261217);
    const auto pick = [&random](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string input = base;
        const std::size_t edits = 1 + pick(4);
        for (std::size_t e = 0; e < edits; ++e) {
            const std::size_t at = pick(input.size());
            const char c = alphabet[pick(alphabet.size())];
            switch (pick(3)) {
                case 0: input[at] = c; break;
                case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: input.erase(at, 1 + pick(3)); break;
            }
            if (input.empty()) input = base;
        }
        expectSameBlocks(input, "round " + std::to_string(round));
        if (::testing::Test::HasFailure()) break;
    }
}

// A walk over many blocks reuses one buffer: it grows to the largest body
// and is not reallocated after that, and each block's data is its own size.
TEST(PemDifferential, OneBufferForAWalk) {
    const std::string input =
        encodeCertificatePem(sequence(1000)) + encodeCertificatePem(sequence(10)) + encodeCertificatePem(sequence(999));
    Bytes buffer;
    ByteView rest = asBytes(input);
    const std::uint8_t* storage = nullptr;
    std::vector<std::size_t> sizes;
    while (std::optional<PemView> block = nextPemBlock(rest, buffer)) {
        if (storage == nullptr) storage = buffer.data();
        EXPECT_EQ(buffer.data(), storage);
        EXPECT_EQ(block->Data.data(), buffer.data());
        EXPECT_EQ(Bytes(block->Data.begin(), block->Data.end()), sequence(block->Data.size()));
        sizes.push_back(block->Data.size());
        rest = block->Rest;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 10, 999}));
    EXPECT_TRUE(rest.empty());
}

// A bundle cut in two at every byte, so that every block is cut at every
// position of its begin line, headers, body, padding and end line, and at
// the line feeds between them; and the same bundle in pieces of every size
// from 1 to 70 bytes through the smallest window.
TEST(PemReader, BlocksCutAtEveryPosition) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string input = "# note\n" + encodeCertificatePem(sequence(49)) + "junk\r\nx" +
                              encodeCertificatePem(sequence(5)) +
                              replaceAll(encodeCertificatePem(sequence(20)), "\n", "\r\n") + begin +
                              "Proc-Type: 4\n 1\n\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n" + begin + "aGVs\n" +
                              encodeCertificatePem(sequence(2)) + "-----BEGIN X-----\nQQ==\n-----END X-----";
    const std::vector<FoundBlock> expected = blocksByLines(input);
    ASSERT_EQ(expected.size(), 5u);
    onEveryPath([&] {
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            EXPECT_EQ(blocksByReader(input, input.size() + 44, {cut == 0 ? input.size() : cut, input.size()}), expected)
                << "cut at " << cut;
        }
        for (std::size_t piece = 1; piece <= 70; ++piece) {
            EXPECT_EQ(blocksByReader(input, 44, {piece}), expected) << "pieces of " << piece;
        }
    });
}

// A reader holds about one window whatever its input's size: after a long
// run of blocks its text has not grown, and it grows only for a block
// longer than its window.
TEST(PemReader, KeepsOneWindowUnlessABlockIsLonger) {
    std::string input;
    for (int i = 0; i < 200; ++i) input += encodeCertificatePem(sequence(static_cast<std::size_t>(300 + i)));
    const std::string large = encodeCertificatePem(sequence(20000));
    for (const bool withLarge : {false, true}) {
        const std::string text = withLarge ? input + large + input : input;
        PemReader reader(4096);
        Bytes buffer;
        std::size_t at = 0;
        std::size_t blocks = 0;
        std::size_t largestSpace = 0;
        while (!reader.done()) {
            while (reader.next(buffer)) ++blocks;
            if (reader.done()) break;
            const std::span<std::uint8_t> space = reader.space();
            largestSpace = std::max(largestSpace, space.size());
            const std::size_t piece = std::min(space.size(), text.size() - at);
            std::copy_n(text.data() + at, piece, reinterpret_cast<char*>(space.data()));
            at += piece;
            reader.filled(piece);
        }
        EXPECT_EQ(blocks, withLarge ? 401u : 200u);
        if (withLarge) {
            EXPECT_GT(largestSpace, 4096u);
        } else {
            EXPECT_LE(largestSpace, 4096u);
        }
    }
}

// The AVX2 loops against the portable rule, byte by byte: every byte value
// at every position of a 32-byte group (and of the group after it), in a
// body-like run of digits.
TEST(PemAvx2, EveryByteValueAtEveryPosition) {
    if (!useAvx2()) GTEST_SKIP() << "this processor has no AVX2";
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto isBody = [&](unsigned char c) {
        return alphabet.find(static_cast<char>(c)) != std::string_view::npos || c == '=' || c == ' ' || c == '\t' ||
               c == '\r' || c == '\n';
    };
    std::string text(96, 'A');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = alphabet[(i * 11) % 64];
    for (int value = 0; value < 256; ++value) {
        const auto c = static_cast<unsigned char>(value);
        for (std::size_t at = 0; at < 64; ++at) {
            std::string probe = text;
            probe[at] = static_cast<char>(c);
            const auto* p = reinterpret_cast<const std::uint8_t*>(probe.data());
            const std::size_t prefix = pem_simd::bodyPrefixAvx2(p, probe.size());
            if (isBody(c)) {
                EXPECT_EQ(prefix, 96u) << "byte " << value << " at " << at;
            } else {
                EXPECT_EQ(prefix, at) << "byte " << value << " at " << at;
            }
            std::array<std::uint8_t, 72 + pem_simd::decodeSlack> out{};
            const std::size_t used = pem_simd::decodeDigitsAvx2(p, probe.size(), out.data());
            const bool digit = alphabet.find(static_cast<char>(c)) != std::string_view::npos;
            EXPECT_EQ(used, digit ? 96u : at / 32 * 32) << "byte " << value << " at " << at;
            const std::optional<Bytes> decoded = test::pem_by_lines::decodeBase64(probe.substr(0, used));
            ASSERT_TRUE(decoded);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used / 4 * 3)), *decoded)
                << "byte " << value << " at " << at;
        }
    }
}

}  // namespace
}  // namespace vexa
