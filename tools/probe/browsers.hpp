// What the browsers add to their NSS databases: the machine's enterprise
// policies (Firefox's policies.json, Chromium's managed policies), where
// Chromium finds its database, and whether a browser is running with a
// profile (a loaded module's answer then changes only at its next start).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "fs/fs.hpp"

namespace vexa::probe {

inline constexpr std::int64_t policyBound = 4194304;

// Where Firefox reads its policies: /etc/firefox/policies/policies.json when
// it exists, else the policies.json of the installation's distribution
// directory (Debian's firefox-esr, Mozilla's firefox). /etc/firefox-esr is
// not read by Firefox.
inline constexpr std::string_view firefoxSystemPolicies = "/etc/firefox/policies/policies.json";
inline constexpr std::array<std::string_view, 2> firefoxDistributionPolicies{
    "/usr/lib/firefox-esr/distribution/policies.json", "/usr/lib/firefox/distribution/policies.json"};
// Certificates/Install names relative to these directories.
inline constexpr std::array<std::string_view, 2> firefoxCertificateDirs{"/usr/lib/mozilla/certificates",
                                                                        "/usr/lib64/mozilla/certificates"};
inline constexpr std::string_view chromiumManagedPolicies = "/etc/chromium/policies/managed";
inline constexpr std::array<std::string_view, 2> chromiumPrograms{"/usr/lib/chromium/chromium", "/usr/bin/chromium"};

struct BrowserPolicy {
    std::vector<std::string> files;  // the policy files read
    std::string error;               // a file that could not be read or parsed, and why
    std::vector<Bytes> certificates;  // DER of what the policy installs or trusts
    std::vector<std::string> problems;  // named certificates that could not be read
    std::vector<std::string> modules;  // Firefox SecurityDevices: library paths it loads
    bool platformIntegration = true;   // Chromium CAPlatformIntegrationEnabled
};

// Firefox's policy from the JSON text of a policies.json ({"policies": {...}}).
BrowserPolicy firefoxPolicyFrom(std::string_view text, const std::vector<std::string>& certificateDirs);
// Chromium's managed policy from the JSON texts of the files of the managed
// directory, in name order (a later file's value of a policy wins).
BrowserPolicy chromiumPolicyFrom(const std::vector<std::string>& texts);

// The machine's policies, read from the places above.
BrowserPolicy readFirefoxPolicy();
BrowserPolicy readChromiumPolicy();

// The process that holds a Firefox profile (its "lock" link, "ADDRESS:+PID")
// or a Chromium user data directory (its "SingletonLock" link, "HOST-PID"),
// when that process is alive; nullopt when none does.
std::optional<long> runningFirefox(const fs::Dir& profile);
std::optional<long> runningChromium(const fs::Dir& userDataDir);

}  // namespace vexa::probe
