// RFC 3339 time text as catalogs, ledgers and receipts carry it. What parses
// keeps its instant through the UTC form the writer produces.
#include <string>

#include "base/time.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<vexa::Time> parsed = vexa::parseRFC3339(vexa::fuzz::asText(data, size));
    if (!parsed) return 0;
    FUZZ_CHECK(parsed->nanos < 1000000000u);
    const std::string utc = vexa::formatUTC(*parsed);
    const std::optional<vexa::Time> again = vexa::parseRFC3339(utc);
    if (!again) std::fprintf(stderr, "formatted text refused: %s\n", utc.c_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == parsed->inUTC());
    FUZZ_CHECK(vexa::formatUTC(*again) == utc);
    return 0;
}
