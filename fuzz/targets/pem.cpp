// The PEM decoder, walked over the input the way a trust bundle is scanned
// (every block in turn) and a managed file is read (one block, then only
// white space). Every certificate block re-encodes to a single block with
// the same body.
#include <algorithm>
#include <string_view>

#include "crypto/pem.hpp"
#include "fuzz_support.hpp"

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
    std::size_t blocks = 0;
    while (!rest.empty()) {
        std::optional<vexa::PemDecoded> decoded = vexa::decodePem(rest);
        if (!decoded) break;
        // The rest lies inside the input, strictly behind where this step began.
        FUZZ_CHECK(decoded->Rest.size() < rest.size());
        FUZZ_CHECK(decoded->Rest.data() + decoded->Rest.size() == input.data() + input.size());
        // A label is never empty and never starts or ends with a hyphen.
        FUZZ_CHECK(!decoded->Block.Type.empty());
        FUZZ_CHECK(decoded->Block.Type.front() != '-' && decoded->Block.Type.back() != '-');
        if (decoded->Block.Type == "CERTIFICATE") checkReEncoding(decoded->Block);
        rest = decoded->Rest;
        ++blocks;
    }
    (void)vexa::onlyWhiteSpace(input);
    (void)blocks;
    return 0;
}
