// One run of the probe: the catalog verified as the installer verifies it,
// the reference read, every consumer store probed, the report built.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "probe/keystore.hpp"
#include "probe/report.hpp"
#include "record/shared_records.hpp"

namespace vexa::probe {

struct ProbeOptions {
    std::string catalog;
    std::string pin;
    std::string signature;
    std::string publicKey;
    Profile profile = Profile::standard;
    std::vector<std::string> homes;  // --home, in the order given
    bool allUsers = false;
    bool json = false;
    std::string keystorePassword{defaultKeystorePassword};
    std::string metricsDir;  // --metrics-dir: the node exporter's textfile directory; empty: no metrics
};

// Probes and writes the report (table or JSON) to `out`; failures that stop
// the probe go to `err`. Returns the exit status: 0 no finding, 2 findings,
// 1 the probe could not run.
int runProbe(const ProbeOptions& options, const std::function<std::string(std::string_view)>& getenv, std::ostream& out,
             std::ostream& err);

}  // namespace vexa::probe
