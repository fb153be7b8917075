/*
 * Reads the machine's Firefox and Chromium enterprise policy files into BrowserPolicy values and
 * finds a live process holding a browser profile. The read functions locate the files and hand
 * their text to the parsers firefoxPolicyFrom and chromiumPolicyFrom, which collect certificates
 * as DER, names that could not be read, and Firefox security module paths. Firefox uses the first
 * policy file that exists, while Chromium merges every .json file of its managed directory. Lock
 * links are resolved with readlinkat, and the PID found there is checked against /proc.
 */
#include "probe/browsers.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "crypto/pem.hpp"

namespace vexa::probe {
namespace {

using Json = nlohmann::json;

// The certificates of a file Firefox's Install policy names: PEM blocks, or
// the file as DER.
std::vector<Bytes> certificatesOfFile(const ReadBytes& data) {
    std::vector<Bytes> found;
    ByteView rest(data);
    while (auto block = decodePem(rest)) {
        rest = block->Rest;
        if (block->Block.Type == "CERTIFICATE") found.push_back(block->Block.Data);
    }
    // When no CERTIFICATE block was found, a file whose first byte is 0x30 (the ASN.1 SEQUENCE
    // tag) is taken whole as one DER certificate. An empty file yields nothing.
    if (found.empty() && !data.empty() && data[0] == 0x30) found.emplace_back(data.begin(), data.end());
    return found;
}

// Whitespace of line-wrapped base64 is dropped first, and the rest must be a nonzero multiple of 4
// characters. The buffer holds 3 bytes per 4 characters.
std::optional<Bytes> base64Der(std::string text) {
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    Bytes der(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as output bytes, so each trailing '=' drops one byte: "AAA="
    // decodes to 3 bytes, trimmed here to 2.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    der.resize(size);
    return der;
}

// The process named by a lock link's target after `separator`, when alive.
std::optional<long> liveHolder(const fs::Dir& dir, std::string_view link, std::string_view separator) {
    std::array<char, 256> target{};
    const ssize_t n = ::readlinkat(dir.fd(), std::string(link).c_str(), target.data(), target.size());
    // A target that fills the 256-byte buffer may be truncated, so it is rejected along with
    // errors and empty targets.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    // rfind takes the last separator, so a target "my-host-1234" with "-" gives "1234".
    const std::size_t at = text.rfind(separator);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(at + separator.size());
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Trailing characters after the digits, or a PID of zero or less, reject the link.
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    struct stat st {};
    // The process counts as alive when /proc/<pid> exists. Nothing checks that it is a browser.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return pid;
}

}  // namespace

BrowserPolicy firefoxPolicyFrom(std::string_view text, const std::vector<std::string>& certificateDirs) {
    BrowserPolicy policy;
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        policy.error = "not a JSON object";
        return policy;
    }
    const Json policies = doc.value("policies", Json::object());
    // A "policies" value that is not an object gives an empty policy with no error.
    if (!policies.is_object()) return policy;
    const Json certificates = policies.value("Certificates", Json::object());
    const Json install = certificates.is_object() ? certificates.value("Install", Json::array()) : Json::array();
    for (const Json& entry : install.is_array() ? install : Json::array()) {
        if (!entry.is_string()) continue;
        const std::string name = entry.get<std::string>();
        std::vector<std::string> candidates;
        // Absolute names are read as given. Relative names are tried in each certificate directory
        // in order, and the first readable file wins even when it holds no certificate. A name
        // with no readable file goes to problems.
        if (name.starts_with('/')) {
            candidates.push_back(name);
        } else {
            for (const std::string& dir : certificateDirs) candidates.push_back(joinPath(dir, name));
        }
        bool read = false;
        for (const std::string& path : candidates) {
            auto content = fs::readFile(path, policyBound);
            if (!content) continue;
            for (Bytes& der : certificatesOfFile(content->data)) policy.certificates.push_back(std::move(der));
            read = true;
            break;
        }
        if (!read) policy.problems.push_back(name);
    }
    // {"name": "path"}, or {"Add": {"name": "path"}, "Delete": ["name"]}.
    const Json devices = policies.value("SecurityDevices", Json::object());
    if (devices.is_object()) {
        // With an "Add" key, only its entries are taken. Otherwise the whole object is read as the
        // name-to-path map. "Delete" is never read.
        const Json added = devices.contains("Add") ? devices["Add"] : devices;
        for (const auto& [name, path] : added.items()) {
            if (path.is_string()) policy.modules.push_back(path.get<std::string>());
        }
    }
    return policy;
}

BrowserPolicy chromiumPolicyFrom(const std::vector<std::string>& texts) {
    BrowserPolicy policy;
    for (const std::string& text : texts) {
        const Json doc = Json::parse(text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            policy.error = "not a JSON object";
            // A bad file sets the error but does not stop the loop, so the other files still
            // contribute.
            continue;
        }
        if (auto it = doc.find("CAPlatformIntegrationEnabled"); it != doc.end() && it->is_boolean()) {
            // Each file that sets the flag overrides the files before it.
            policy.platformIntegration = it->get<bool>();
        }
        if (auto it = doc.find("CACertificates"); it != doc.end() && it->is_array()) {
            for (const Json& entry : *it) {
                if (!entry.is_string()) continue;
                if (auto der = base64Der(entry.get<std::string>())) {
                    policy.certificates.push_back(std::move(*der));
                } else {
                    policy.problems.push_back("a CACertificates entry that is not base64");
                }
            }
        }
    }
    return policy;
}

BrowserPolicy readFirefoxPolicy() {
    std::vector<std::string> places{std::string(firefoxSystemPolicies)};
    places.insert(places.end(), firefoxDistributionPolicies.begin(), firefoxDistributionPolicies.end());
    const std::vector<std::string> dirs(firefoxCertificateDirs.begin(), firefoxCertificateDirs.end());
    for (const std::string& path : places) {
        auto content = fs::readFile(path, policyBound);
        if (!content) {
            // Only a missing file moves on to the next place. Any other read failure returns that
            // path and its error without reading later places.
            if (content.error().notFound()) continue;
            BrowserPolicy failed;
            failed.files.push_back(path);
            failed.error = content.error().text();
            return failed;
        }
        BrowserPolicy policy = firefoxPolicyFrom(asText(ByteView(content->data)), dirs);
        policy.files.push_back(path);
        if (!policy.error.empty()) policy.error = path + ": " + policy.error;
        // The first file that exists decides, even when it fails to parse.
        return policy;
    }
    return {};
}

BrowserPolicy readChromiumPolicy() {
    auto dir = fs::Dir::open(chromiumManagedPolicies);
    // A managed directory that cannot be opened means no Chromium policy, with no error.
    if (!dir) return {};
    auto entries = dir->list();
    if (!entries) {
        BrowserPolicy failed;
        failed.error = entries.error().text();
        return failed;
    }
    std::vector<std::string> texts;
    std::vector<std::string> files;
    std::string error;
    for (const fs::DirEntry& entry : *entries) {
        if (!entry.name.ends_with(".json")) continue;
        auto content = dir->read(entry.name, policyBound);
        if (!content) {
            // An unreadable file is skipped. Only the last such error is kept, and at the end it
            // replaces any parse error.
            error = content.error().text();
            continue;
        }
        texts.emplace_back(asText(ByteView(content->data)));
        files.push_back(dir->child(entry.name));
    }
    BrowserPolicy policy = chromiumPolicyFrom(texts);
    policy.files = std::move(files);
    if (!error.empty()) policy.error = error;
    return policy;
}

std::optional<long> runningFirefox(const fs::Dir& profile) { return liveHolder(profile, "lock", ":+"); }
std::optional<long> runningChromium(const fs::Dir& userDataDir) {
    return liveHolder(userDataDir, "SingletonLock", "-");
}

}  // namespace vexa::probe
