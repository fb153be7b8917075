// An elevated child's receipt through the strict decoder, as the parent
// reads it back from the transport file.
#include "json_round_trip.hpp"
#include "record/shared_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexa::fuzz::decodeAndRoundTrip(vexa::fuzz::asText(data, size), vexa::Receipt{});
    return 0;
}
