// The catalog document through the strict decoder, as loadCatalog reads it.
#include "catalog/catalog.hpp"
#include "json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexa::VerifiedCatalog catalog;
    vexa::fuzz::decodeAndRoundTrip(vexa::fuzz::asText(data, size), static_cast<vexa::Catalog&>(catalog));
    return 0;
}
