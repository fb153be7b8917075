// ML-DSA verification with key, signature, context and message cut from the
// input. The first byte picks the parameter set and the entry point, the
// second the context length; then come the public key and the signature, each
// at most its set's size (shorter when the input runs out), the context, and
// the message. Whatever the verdict, nothing is read outside the inputs.
#include <algorithm>
#include <array>

#include "crypto/mldsa.hpp"
#include "fuzz_support.hpp"

namespace {

vexa::ByteView take(vexa::ByteView& input, std::size_t n) {
    n = std::min(n, input.size());
    vexa::ByteView head = input.first(n);
    input = input.subspan(n);
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vexa::mldsa::ParameterSet;
    if (size < 2) return 0;
    static constexpr std::array sets{ParameterSet::mlDsa44, ParameterSet::mlDsa65, ParameterSet::mlDsa87};
    const ParameterSet set = sets[data[0] % 3];
    const int entry = (data[0] / 3) % 3;
    const std::size_t contextLength = data[1];
    vexa::ByteView input = vexa::fuzz::asBytes(data + 2, size - 2);
    const vexa::ByteView key = take(input, vexa::mldsa::publicKeySize(set));
    const vexa::ByteView signature = take(input, vexa::mldsa::signatureSize(set));
    const vexa::ByteView context = take(input, contextLength);
    const vexa::ByteView message = input;

    bool verified = false;
    switch (entry) {
        case 0: verified = vexa::mldsa::verify(set, key, message, context, signature); break;
        case 1: verified = vexa::mldsa::verifyInternal(set, key, message, signature); break;
        default: verified = vexa::mldsa::verifyWithMu(set, key, message, signature); break;
    }
    // A verdict of true needs inputs of exactly the right sizes.
    if (verified) {
        FUZZ_CHECK(key.size() == vexa::mldsa::publicKeySize(set));
        FUZZ_CHECK(signature.size() == vexa::mldsa::signatureSize(set));
        if (entry == 2) FUZZ_CHECK(message.size() == 64);
    }
    return 0;
}
