// The managed-state ledger through the strict decoder, starting from the
// empty ledger that readLedger prepares.
#include "json_round_trip.hpp"
#include "state/ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vexa::fuzz::asText(data, size);
    vexa::fuzz::decodeAndRoundTrip(text, vexa::emptyLedger(vexa::Scope::system));
    return 0;
}
