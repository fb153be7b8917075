// vexa-certificate-probe: which programs of this machine trust which
// certificate of the catalog. It reads, never writes: the reference (the
// system trust store as the installer's system-scope snapshot reads it) and
// each consumer store (OpenSSL's default locations, p11-kit's anchors, the
// Java keystores, NSS databases, Node and Python), and reports where a
// consumer disagrees with the reference.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "probe/reading.hpp"
#include "record/shared_records.hpp"
#include "store/store.hpp"

namespace vexa::probe {

inline constexpr std::string_view programName = "vexa-certificate-probe";

inline constexpr int exitNoFinding = 0;
inline constexpr int exitCannotRun = 1;
inline constexpr int exitFindings = 2;
inline constexpr int exitUsage = 64;

// The system trust store as the installer's system-scope snapshot sees it.
struct Reference {
    std::string backend;  // the refresh utility's base name, as the receipt names it
    std::string anchors;  // the anchor directory
    std::string bundle;   // the generated bundle
    SnapshotMap entries;  // "root:<sha256>" and "intermediate:<sha256>"

    bool holdsRoot(std::string_view sha256) const;
    bool holdsIntermediate(std::string_view sha256) const;
};

// One consumer store found on this machine and what it said.
struct ConsumerStore {
    std::string consumer;  // the consumer's row: "openssl", "p11-kit", "java", "nss", "chromium", "node", "python"
    std::string path;      // the store (file, directory or program) as shown to people
    std::string owner;     // "system" or the account whose home holds it
    std::string readBy;    // how the probe read it
    std::string rootModule;                // NSS: the root module the database loads
    std::vector<std::string> environment;  // "NAME=value" overrides seen in the probe's environment
    bool followsSystem = true;             // whether it follows the system trust store at all
    std::string remedy;                    // what makes it follow, when it does not
    Reading reading;
};

// What every consumer's finder is given.
struct ProbeContext {
    std::vector<Asked> asked;  // every catalog certificate, in catalog order
    const Reference* reference = nullptr;
    std::vector<std::string> homes;  // home directories whose user stores are probed
    std::string keystorePassword;
    // The probe's own environment, for the overrides it reports.
    std::function<std::string(std::string_view)> getenv;
};

using Finder = std::vector<ConsumerStore> (*)(const ProbeContext&);

// One row of the consumer table.
struct Consumer {
    std::string_view name;
    Finder find;
};

std::vector<ConsumerStore> findOpenssl(const ProbeContext& context);
std::vector<ConsumerStore> findP11kit(const ProbeContext& context);
std::vector<ConsumerStore> findJava(const ProbeContext& context);
std::vector<ConsumerStore> findNss(const ProbeContext& context);
std::vector<ConsumerStore> findChromium(const ProbeContext& context);
std::vector<ConsumerStore> findNode(const ProbeContext& context);
std::vector<ConsumerStore> findPython(const ProbeContext& context);

// Where node takes its roots from, as its build and NODE_OPTIONS say:
// --use-openssl-ca (OpenSSL's default locations) and --use-bundled-ca (its
// own list; the last of the two wins), and --use-system-ca (Node 22.15 on).
struct NodeCaFlags {
    bool opensslCa = false;
    bool systemCa = false;
};
NodeCaFlags nodeCaFlags(std::string_view nodeOptions, bool builtWithOpensslCa);

// The consumers probed, in the order they are reported.
inline constexpr std::array<Consumer, 7> consumers{{
    {"openssl", findOpenssl},
    {"p11-kit", findP11kit},
    {"java", findJava},
    {"nss", findNss},
    {"chromium", findChromium},
    {"node", findNode},
    {"python", findPython},
}};

// The distribution keystores of Java, one per layout family; those present are probed.
inline constexpr std::array<std::string_view, 3> distributionKeystores{
    "/etc/ssl/certs/java/cacerts",                // Debian, Arch
    "/etc/pki/ca-trust/extracted/java/cacerts",   // Red Hat
    "/var/lib/ca-certificates/java-cacerts",      // SUSE
};
// Where JDKs are installed; each one's lib/security/cacerts that is a file of its own is probed.
inline constexpr std::string_view jvmDirectory = "/usr/lib/jvm";

// The reference of this machine: the first system layout present, read by
// the installer's own snapshot. Fails when there is no layout or the
// snapshot fails.
Result<Reference> readReference();

// A private directory for a utility's output (mode 0700), removed with the object.
class ScratchDir {
public:
    static Result<ScratchDir> create();
    ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
    const std::string& path() const noexcept { return path_; }

private:
    explicit ScratchDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The asked certificates found as PEM "CERTIFICATE" blocks in `bundle`, each
// as `as`.
void holdingsFromPem(ByteView bundle, AskedList asked, Holding as, Reading& reading);

}  // namespace vexa::probe
