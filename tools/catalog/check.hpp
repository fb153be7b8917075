// `check`: the installer's verification of a catalog, with a report of what
// will soon stop working.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/time.hpp"

namespace vexa::tool {

struct CheckOptions {
    std::string catalog;
    std::string pin;
    std::string signature;
    std::string publicKey;
    std::int64_t warnDays = 30;
    bool json = false;
};

// Exit 0: accepted, nothing ends within warnDays; 1: refused, with the
// installer's error text; 2: accepted, but the catalog or a certificate that
// installers select (an active one or one on its chain) ends within
// warnDays. The report goes to `out`, the refusal's line to `err`.
int runCheck(const CheckOptions& options, const Time& now, std::ostream& out, std::ostream& err);

}  // namespace vexa::tool
