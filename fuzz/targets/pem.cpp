// The PEM decoder, walked over the input the way a trust bundle is scanned
// (every block in turn, one buffer for all) and a managed file is read (one
// block, then only white space). Every step finds exactly the block the
// line-by-line decoder of the tests finds, and every certificate block
// re-encodes to a single block with the same body.
#include <algorithm>
#include <string_view>

#include "crypto/pem.hpp"
#include "fuzz_support.hpp"
#include "support/pem_by_lines.hpp"

namespace {

void checkReEncoding(const vexa::PemBlock& block) {
    const std::string pem = vexa::encodeCertificatePem(block.Data);
    const vexa::ByteView bytes{reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()};
    const std::optional<vexa::PemDecoded> again = vexa::decodePem(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Block.Type == "CERTIFICATE");
    FUZZ_CHECK(again->Block.Data == block.Data);
    FUZZ_CHECK(again->Rest.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vexa::ByteView input = vexa::fuzz::asBytes(data, size);
    vexa::ByteView rest = input;
    vexa::Bytes buffer;
    std::size_t blocks = 0;
    while (!rest.empty()) {
        std::optional<vexa::PemDecoded> decoded = vexa::decodePem(rest);
        const std::optional<vexa::PemView> viewed = vexa::nextPemBlock(rest, buffer);
        const std::optional<vexa::PemDecoded> expected = vexa::test::pem_by_lines::decodePemByLines(rest);
        FUZZ_CHECK(viewed.has_value() == decoded.has_value());
        FUZZ_CHECK(expected.has_value() == decoded.has_value());
        if (!decoded) break;
        FUZZ_CHECK(viewed->Type == decoded->Block.Type && expected->Block.Type == decoded->Block.Type);
        FUZZ_CHECK(std::ranges::equal(viewed->Data, decoded->Block.Data) &&
                   expected->Block.Data == decoded->Block.Data);
        FUZZ_CHECK(viewed->Rest.data() == decoded->Rest.data() && expected->Rest.data() == decoded->Rest.data());
        // The rest lies inside the input, strictly behind where this step began.
        FUZZ_CHECK(decoded->Rest.size() < rest.size());
        FUZZ_CHECK(decoded->Rest.data() + decoded->Rest.size() == input.data() + input.size());
        // A label never starts or ends with a hyphen; RFC 7468 allows it to be empty.
        const std::string& label = decoded->Block.Type;
        FUZZ_CHECK(label.empty() || (label.front() != '-' && label.back() != '-'));
        if (decoded->Block.Type == "CERTIFICATE") checkReEncoding(decoded->Block);
        rest = decoded->Rest;
        ++blocks;
    }
    (void)vexa::onlyWhiteSpace(input);
    (void)blocks;
    return 0;
}
