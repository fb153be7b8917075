// The consumer table's finders and the reference. Every file is read through
// the installer's bounded readers; utilities are run as the installer runs
// its refresh utility (custody of the program proven, fixed environment, no
// shell, time limit) and write into a private scratch directory.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "crypto/pem.hpp"
#include "crypto/sha256.hpp"
#include "fs/fs.hpp"
#include "probe/browsers.hpp"
#include "probe/home.hpp"
#include "probe/keystore.hpp"
#include "probe/nss.hpp"
#include "probe/probe.hpp"
#include "store/linux_store.hpp"
#include "store/native.hpp"

namespace vexa::probe {
namespace {

// Outputs of utilities, read back with this bound.
constexpr std::int64_t outputBound = 33554432;
// How long a consumer's program may run while the probe asks it.
constexpr std::chrono::seconds programLimit{60};

// The finders ask these programs only at these fixed paths, and each one checks for its program
// first: when the program is not there, findP11kit, findNode or findPython reports no store at
// all.
constexpr std::string_view trustUtility = "/usr/bin/trust";
constexpr std::string_view nodeProgram = "/usr/bin/node";
constexpr std::string_view pythonProgram = "/usr/bin/python3";

// Gives each named variable that holds a non-empty value as "NAME=value", in the order of `names`.
// A variable set to the empty string counts as unset. The finders use it to show which overrides
// are present, not to read stores.
std::vector<std::string> seen(const ProbeContext& context, std::initializer_list<std::string_view> names) {
    std::vector<std::string> found;
    for (std::string_view name : names) {
        const std::string value = context.getenv(name);
        if (!value.empty()) found.push_back(std::string(name) + "=" + value);
    }
    return found;
}

// An unset variable comes back as the empty string, so callers test for emptiness or compare
// against "1".
std::string envValue(const ProbeContext& context, std::string_view name) { return context.getenv(name); }

// One deleter serves the three OpenSSL types held in unique_ptr; overloading picks the matching
// OpenSSL free function for each.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Whether `der` verifies as its own trust anchor in `store`.
bool anchorIn(X509_STORE* store, ByteView der) {
    const unsigned char* p = der.data();
    // d2i_X509 advances `p`. DER that does not parse gives null, and the function then answers
    // false.
    const std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    const std::unique_ptr<X509_STORE_CTX, X509Free> ctx(X509_STORE_CTX_new());
    if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) != 1) return false;
    // PARTIAL_CHAIN lets a certificate found in the store end the chain even when it is not
    // self-signed. NO_CHECK_TIME makes an expired root still count, so the answer is about
    // presence, not validity dates.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    // A chain of exactly one means the certificate was found as itself in the store. A certificate
    // that verifies only through another root in the store gives a chain of two or more, so it is
    // not counted as an anchor.
    return X509_verify_cert(ctx.get()) == 1 && X509_STORE_CTX_get0_chain(ctx.get()) != nullptr &&
           sk_X509_num(X509_STORE_CTX_get0_chain(ctx.get())) == 1;
}

// Loads libcrypto's compiled-in default file and directory into a fresh store, then marks each
// asked certificate that is an anchor there. Either location may be missing as long as the other
// exists, but a load failure makes the whole reading unreadable rather than partial.
Reading opensslDefaults(AskedList asked) {
    const std::unique_ptr<X509_STORE, X509Free> store(X509_STORE_new());
    if (!store) return Reading::failed(StoreState::unreadable, "OpenSSL: out of memory");
    // The defaults as libcrypto reports them, without the SSL_CERT_FILE and
    // SSL_CERT_DIR overrides that X509_STORE_set_default_paths would honour.
    const std::string file = X509_get_default_cert_file();
    const std::string dir = X509_get_default_cert_dir();
    // Both checks follow links, so a default file that is a link into another store is accepted.
    const bool haveFile = fs::statFollowing(file).has_value();
    const bool haveDir = fs::statFollowing(dir).has_value();
    // When both locations are missing, the reading fails, and its message names both paths.
    if (!haveFile && !haveDir) return Reading::failed(StoreState::unreadable, "neither " + file + " nor " + dir);
    if (haveFile && X509_STORE_load_file(store.get(), file.c_str()) != 1) {
        return Reading::failed(StoreState::unreadable, "OpenSSL could not load " + file);
    }
    // X509_STORE_load_path only registers a hashed lookup directory; its certificates are looked
    // up during each verification in anchorIn.
    if (haveDir && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
        return Reading::failed(StoreState::unreadable, "OpenSSL could not use " + dir);
    }
    Reading reading;
    // Only anchors are recorded; an asked certificate that is not found gets no entry in the
    // holdings.
    for (const Asked& a : asked) {
        if (anchorIn(store.get(), a.DER)) reading.holdings[a.SHA256] = Holding::anchor;
    }
    return reading;
}

// What a program writes into the file `name` of a scratch directory of its
// own, whose path it is given as its last argument; the program is run like
// the refresh utility.
Result<std::string> programAnswer(std::string_view program, std::vector<std::string> args, std::string_view name) {
    // The scratch directory and everything in it are removed when `scratch` goes out of scope,
    // which happens after the content has been copied into the returned string.
    auto scratch = ScratchDir::create();
    if (!scratch) return fail(scratch.error());
    const std::string out = joinPath(scratch->path(), name);
    // The output path goes last because each caller's command takes its target from the final
    // argument: the trust utility's extract destination, process.argv[1] under `node -e`, and
    // sys.argv[1] under `python3 -c`.
    args.push_back(out);
    // If the run reports failure, its error is returned as it is and no file is read.
    if (Status ran = nativeCommand(std::string(program), args, programLimit); !ran) return fail(ran.error());
    // A program that exited without writing the file leaves the read to fail, and that error is
    // returned.
    auto content = fs::readFile(out, outputBound);
    if (!content) return fail(content.error());
    return std::string(content->data.begin(), content->data.end());
}

// Whether a "vMAJOR.MINOR.PATCH" version is at least major.minor.
bool nodeAtLeast(std::string_view version, int major, int minor) {
    // Example: "v22.15.0" parses to {22, 15}, and the patch part is never read. "v22" fails,
    // because the second number finds nothing to parse.
    int have[2] = {0, 0};
    if (!version.starts_with('v')) return false;
    version.remove_prefix(1);
    for (int& part : have) {
        // from_chars stops at the first non-digit. An empty or non-numeric part, as in "v" or
        // "v22.", gives an error, and the answer is false.
        const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), part);
        if (ec != std::errc{}) return false;
        version.remove_prefix(static_cast<std::size_t>(end - version.data()));
        if (version.starts_with('.')) version.remove_prefix(1);
    }
    // Example with (22, 15): "v23.1.0" gives true because 23 > 22, "v22.15.0" gives true, and
    // "v22.14.9" gives false.
    return have[0] > major || (have[0] == major && have[1] >= minor);
}

}  // namespace

NodeCaFlags nodeCaFlags(std::string_view nodeOptions, bool builtWithOpensslCa) {
    // The start value is the build's own setting. Example: "--use-openssl-ca --use-bundled-ca"
    // ends with opensslCa false. --use-system-ca is only ever set, never cleared.
    NodeCaFlags flags{.opensslCa = builtWithOpensslCa, .systemCa = false};
    // NODE_OPTIONS is split at white space as node splits it (quoting aside,
    // which these flags never need); the last of the two store flags wins.
    while (!nodeOptions.empty()) {
        // Leading separators are skipped. Input of only white space ends the loop with the flags
        // unchanged.
        const std::size_t start = nodeOptions.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) break;
        nodeOptions.remove_prefix(start);
        const std::size_t end = nodeOptions.find_first_of(" \t\n");
        const std::string_view option = nodeOptions.substr(0, end);
        // When no separator follows, the rest is consumed and the loop ends.
        nodeOptions = end == std::string_view::npos ? std::string_view{} : nodeOptions.substr(end);
        // Tokens are compared whole, so a form such as "--use-openssl-ca=1" matches none of the
        // three flags.
        if (option == "--use-openssl-ca") flags.opensslCa = true;
        if (option == "--use-bundled-ca") flags.opensslCa = false;
        if (option == "--use-system-ca") flags.systemCa = true;
    }
    return flags;
}

namespace {

// A system file named by the distribution or by the caller's own setting,
// with its links resolved (Arch's keystore is a link into its extracted
// stores); the bounded reader then reads the file itself. Homes never come
// this way.
std::string resolved(std::string_view path) {
    // canonical fails when the path or one of its components cannot be resolved. The path is then
    // returned unchanged, so the bounded read that follows reports the error itself.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    return ec ? std::string(path) : real.string();
}

// Whether a program is there to be asked: a regular file, links followed.
bool programPresent(std::string_view path) {
    // Only the type is checked, with links followed. A directory or a missing path gives false;
    // the execute permission is not looked at.
    const auto st = fs::statFollowing(path);
    return st && S_ISREG(st->st_mode);
}

// lstat does not follow links, so a symbolic link is not a regular file. This is how findJava
// skips a JDK keystore that links to a distribution store.
bool isRegularFile(std::string_view path) {
    struct stat st {};
    return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The key is built from the digest text exactly as given, so it must be in the same form the
// snapshot uses for its keys.
bool Reference::holdsRoot(std::string_view sha256) const { return entries.contains("root:" + std::string(sha256)); }
bool Reference::holdsIntermediate(std::string_view sha256) const {
    return entries.contains("intermediate:" + std::string(sha256));
}

// Snapshots the system store. The anchors directory and the bundle path are filled only when the
// store is a LinuxStore; otherwise they stay empty strings. findNode and findPython read through
// context.reference unchecked, so it must be set before they run.
Result<Reference> readReference() {
    auto store = newPlatformStore(Scope::system);
    if (!store) return fail(store.error());
    // dynamic_cast yields null for any other kind of store, which leaves the layout fields empty.
    const auto* linux = dynamic_cast<const LinuxStore*>(store->get());
    auto snapshot = (*store)->Snapshot();
    if (!snapshot) return fail(snapshot.error());
    Reference reference;
    reference.backend = (*store)->Info().Backend;
    if (linux != nullptr) {
        reference.anchors = linux->layout().anchors;
        reference.bundle = linux->layout().bundle;
    }
    reference.entries = std::move(*snapshot);
    return reference;
}

Result<ScratchDir> ScratchDir::create() {
    std::string pattern = "/tmp/vexa-probe-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory with mode 0700, so `pattern`
    // then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::system("mkdtemp", pattern, errno));
    return ScratchDir(pattern);
}

ScratchDir::~ScratchDir() {
    // An empty path owns no directory, so nothing is removed.
    if (path_.empty()) return;
    std::error_code ignored;
    // Errors are dropped because a destructor has no way to report them.
    std::filesystem::remove_all(path_, ignored);
}

void holdingsFromPem(ByteView bundle, AskedList asked, Holding as, Reading& reading) {
    // Walks every PEM block in turn and skips blocks that are not certificates. The loop ends at
    // the first point where decodePem yields no block.
    while (auto block = decodePem(bundle)) {
        bundle = block->Rest;
        if (block->Block.Type != "CERTIFICATE") continue;
        const std::string sha256 = digest(block->Block.Data);
        for (const Asked& a : asked) {
            // The holding is only ever raised, never lowered: an asked certificate already held
            // above `as` keeps its holding. This depends on Holding's ordering.
            if (a.SHA256 == sha256 && reading.holding(a.SHA256) < as) reading.holdings[a.SHA256] = as;
        }
    }
}

std::vector<ConsumerStore> findOpenssl(const ProbeContext& context) {
    // The path shows both default locations joined by a space. `environment` reports SSL_CERT_FILE
    // and SSL_CERT_DIR, but the reading ignores them, as opensslDefaults does.
    ConsumerStore store{.consumer = "openssl",
                        .path = std::string(X509_get_default_cert_file()) + " " + X509_get_default_cert_dir(),
                        .owner = "system",
                        .readBy = "libcrypto default verify locations, in process",
                        .rootModule = {},
                        .environment = seen(context, {"SSL_CERT_FILE", "SSL_CERT_DIR"}),
                        .followsSystem = true,
                        .remedy = {},
                        .reading = opensslDefaults(context.asked)};
    return {store};
}

std::vector<ConsumerStore> findP11kit(const ProbeContext& context) {
    if (!programPresent(trustUtility)) return {};
    ConsumerStore store{.consumer = "p11-kit",
                        .path = "p11-kit trust module",
                        .owner = "system",
                        .readBy = "trust extract --format=pem-bundle --filter=ca-anchors",
                        .rootModule = {},
                        .environment = {},
                        .followsSystem = true,
                        .remedy = {},
                        .reading = {}};
    // The utility writes the anchors in PEM form into the scratch file, and that file is read back
    // here.
    auto text = programAnswer(trustUtility, {"extract", "--format=pem-bundle", "--filter=ca-anchors"}, "anchors.pem");
    if (!text) {
        // A failed run still reports the store, as unreadable and carrying the error text.
        store.reading = Reading::failed(StoreState::unreadable, text.error().text());
        return {store};
    }
    holdingsFromPem(asBytes(*text), context.asked, Holding::anchor, store.reading);
    return {store};
}

std::vector<ConsumerStore> findJava(const ProbeContext& context) {
    std::vector<ConsumerStore> stores;
    // Each distribution keystore that exists, with links followed, is read through its resolved
    // path and counts as following the system.
    for (std::string_view path : distributionKeystores) {
        if (!fs::statFollowing(path)) continue;
        stores.push_back({.consumer = "java",
                          .path = std::string(path),
                          .owner = "system",
                          .readBy = "keystore read in process (JKS or PKCS#12)",
                          .rootModule = {},
                          .environment = {},
                          .followsSystem = true,
                          .remedy = {},
                          .reading = readKeystoreFile(resolved(path), context.keystorePassword, context.asked)});
    }
    // Each JDK's own keystore; one that is a link leads to a store probed above.
    auto jvms = fs::Dir::open(jvmDirectory);
    if (!jvms) return stores;
    auto entries = jvms->list();
    if (!entries) return stores;
    // The remedy points at the first distribution keystore that was found. When none was found, it
    // points at the first listed path.
    const std::string distribution = stores.empty() ? std::string(distributionKeystores[0]) : stores.front().path;
    for (const fs::DirEntry& entry : *entries) {
        if (!entry.directory) continue;
        const std::string path = joinPath(jvms->path(), entry.name, "lib/security/cacerts");
        // A JDK without a cacerts file, or whose cacerts is a link, is skipped here.
        if (!isRegularFile(path)) continue;
        std::string remedy = "replace " + path + " by a symbolic link to ";
        remedy += distribution;
        remedy += ", or run its programs with -Djavax.net.ssl.trustStore=";
        remedy += distribution;
        // A JDK's own regular keystore is reported as not following the system, together with the
        // remedy built above.
        stores.push_back({.consumer = "java",
                          .path = path,
                          .owner = "system",
                          .readBy = "keystore read in process (JKS or PKCS#12)",
                          .rootModule = {},
                          .environment = {},
                          .followsSystem = false,
                          .remedy = std::move(remedy),
                          .reading = readKeystoreFile(path, context.keystorePassword, context.asked)});
    }
    return stores;
}

std::vector<ConsumerStore> findNode(const ProbeContext& context) {
    if (!programPresent(nodeProgram)) return {};
    // Dereferences context.reference, so a reference must be present. The bundle path is used both
    // in the remedy and for the NODE_EXTRA_CA_CERTS comparison below.
    const std::string bundle = context.reference->bundle;
    ConsumerStore store{.consumer = "node",
                        .path = std::string(nodeProgram),
                        .owner = "system",
                        .readBy = "node: process.config and tls.rootCertificates",
                        .rootModule = {},
                        .environment = seen(context, {"NODE_EXTRA_CA_CERTS", "NODE_USE_SYSTEM_CA", "NODE_OPTIONS"}),
                        .followsSystem = false,
                        .remedy = "NODE_EXTRA_CA_CERTS=" + bundle +
                                  " in the environment of node programs (Node 22.15 and later: NODE_USE_SYSTEM_CA=1)",
                        .reading = {}};
    // Under `-e`, process.argv[1] is the first extra argument, which is the scratch file. The JSON
    // carries node's version, whether the build uses OpenSSL's store, and the bundled roots.
    constexpr std::string_view script =
        "require('fs').writeFileSync(process.argv[1], JSON.stringify({version: process.version, "
        "opensslCa: !!process.config.variables.node_use_openssl_ca, roots: require('tls').rootCertificates}))";
    auto text = programAnswer(nodeProgram, {"-e", std::string(script)}, "node.json");
    if (!text) {
        store.reading = Reading::failed(StoreState::unreadable, text.error().text());
        return {store};
    }
    // Parsing without exceptions marks bad input as discarded instead of throwing.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.value("roots", nlohmann::json()).is_array()) {
        store.reading = Reading::failed(StoreState::unreadable, "node gave no readable answer");
        return {store};
    }
    // Entries that are not strings are skipped. Each bundled root is read as PEM and counts as an
    // anchor.
    for (const auto& root : parsed["roots"]) {
        if (root.is_string()) {
            holdingsFromPem(asBytes(root.get<std::string>()), context.asked, Holding::anchor, store.reading);
        }
    }
    const std::string version = parsed.value("version", "");
    store.readBy += " (" + version + ")";
    // NODE_USE_SYSTEM_CA and --use-system-ca exist from Node 22.15 on (and 23.8 on the 23 line).
    const bool systemCaKnown = nodeAtLeast(version, 22, 15);
    const NodeCaFlags flags = nodeCaFlags(envValue(context, "NODE_OPTIONS"), parsed.value("opensslCa", false));
    const bool opensslCa = flags.opensslCa;
    // NODE_USE_SYSTEM_CA counts only when it is exactly "1".
    const bool useSystemCa = (envValue(context, "NODE_USE_SYSTEM_CA") == "1" || flags.systemCa) && systemCaKnown;
    const std::string extra = envValue(context, "NODE_EXTRA_CA_CERTS");
    // Only the holdings of the OpenSSL defaults reading are merged, each raised and never lowered.
    // The state of that reading is not carried over.
    if (opensslCa || useSystemCa) {
        store.followsSystem = true;
        Reading defaults = opensslDefaults(context.asked);
        for (const auto& [sha256, holding] : defaults.holdings) {
            if (store.reading.holding(sha256) < holding) store.reading.holdings[sha256] = holding;
        }
    }
    if (!extra.empty()) {
        // NODE_EXTRA_CA_CERTS counts as following the system only when it names the reference
        // bundle exactly as written. The file's certificates are added as anchors, and a file that
        // cannot be read adds nothing.
        store.followsSystem = store.followsSystem || extra == bundle;
        auto content = fs::readFile(resolved(extra), outputBound);
        if (content) holdingsFromPem(ByteView(content->data), context.asked, Holding::anchor, store.reading);
    }
    // A store that follows the system needs no remedy, so the remedy set at construction is
    // dropped.
    if (store.followsSystem) store.remedy.clear();
    return {store};
}

std::vector<ConsumerStore> findPython(const ProbeContext& context) {
    if (!programPresent(pythonProgram)) return {};
    ConsumerStore store{.consumer = "python",
                        .path = std::string(pythonProgram),
                        .owner = "system",
                        .readBy = "python3 -I: certifi.where()",
                        .rootModule = {},
                        .environment = seen(context, {"REQUESTS_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}),
                        .followsSystem = true,
                        .remedy = {},
                        .reading = {}};
    // -I is Python's isolated mode, which ignores PYTHON* variables and the user's site directory.
    // The script writes certifi's bundle path, or an empty string when certifi cannot be imported.
    constexpr std::string_view script =
        "import sys\n"
        "try:\n"
        "    import certifi\n"
        "    where = certifi.where()\n"
        "except ImportError:\n"
        "    where = ''\n"
        "open(sys.argv[1], 'w').write(where)\n";
    auto where = programAnswer(pythonProgram, {"-I", "-c", std::string(script)}, "certifi.txt");
    if (!where) {
        store.reading = Reading::failed(StoreState::unreadable, where.error().text());
        return {store};
    }
    if (where->empty()) {
        // Without certifi, Python's ssl module uses OpenSSL's default locations.
        store.readBy = "python3 -I: no certifi; the ssl module uses OpenSSL's defaults";
        store.reading = opensslDefaults(context.asked);
        return {store};
    }
    store.path = *where;
    std::error_code ec;
    // Either the same string or the same file counts as following. If `equivalent` hits an error,
    // it returns false, so the store then counts as not following.
    store.followsSystem =
        *where == context.reference->bundle || std::filesystem::equivalent(*where, context.reference->bundle, ec);
    if (!store.followsSystem) {
        store.remedy = "REQUESTS_CA_BUNDLE=" + context.reference->bundle +
                       " for requests, or install the distribution's python3-certifi, which hands out " +
                       context.reference->bundle;
    }
    // The bundle is read at its resolved path, while `path` keeps the path as certifi reported it.
    auto content = fs::readFile(resolved(*where), outputBound);
    if (!content) {
        store.reading = Reading::failed(StoreState::unreadable, content.error().text());
        return {store};
    }
    holdingsFromPem(ByteView(content->data), context.asked, Holding::anchor, store.reading);
    return {store};
}

}  // namespace vexa::probe

namespace vexa::probe {
namespace {

// The machine-wide NSS database, opened directly and reported with "system" as its owner.
constexpr std::string_view systemNssDatabase = "/etc/pki/nssdb";

// The account that owns a directory, by name (the number when it has none).
std::string ownerOf(const fs::Dir& dir) {
    // A directory whose status cannot be read reports "unknown"; a uid with no passwd entry
    // reports its number.
    auto st = dir.status();
    if (!st) return "unknown";
    if (const passwd* pw = ::getpwuid(st->st_uid); pw != nullptr) return pw->pw_name;
    return std::to_string(st->st_uid);
}

std::string nssRemedy(const NssLocation& location) {
    // When systemModulePath gives nothing, the fixed module path below is used in the remedy text
    // instead.
    std::string module = systemModulePath(p11kitTrustModule);
    if (module.empty()) module = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
    // Firefox profiles get the policy route as well as modutil. Every other database gets the
    // modutil command alone.
    if (location.kind == "firefox") {
        return "load " + module +
               R"( through Firefox's SecurityDevices policy ("SecurityDevices": {"p11-kit-trust": ")" + module +
               R"("} in /etc/firefox/policies/policies.json), or with Firefox closed: modutil -dbdir sql:)" +
               location.path + " -add p11-kit-trust -libfile " + module;
    }
    return "modutil -dbdir sql:" + location.path + " -add p11-kit-trust -libfile " + module;
}

// What a browser's policy and its running process add to a reading of its
// database: the certificates the policy installs or trusts are anchors (at
// the next start at the latest, and they stay); while the browser runs, only
// what the database itself holds as an anchor is certain (a loaded module
// answers as it did when the browser started).
struct BrowserView {
    std::string program;                 // "Firefox" or "Chromium"
    const BrowserPolicy* policy = nullptr;
    // The process number of a browser found running with this profile, or nullopt when none is.
    std::optional<long> running;
    std::string unknownModule;           // a policy's module the probe does not load
};

void applyBrowser(ConsumerStore& store, const BrowserView& view, const fs::Dir* db, AskedList asked) {
    // Only a reading that succeeded is adjusted. Failed readings keep their own reason.
    if (store.reading.state != StoreState::read) return;
    if (view.running && db != nullptr) {
        // Reads the database alone, with no implied or policy-added module, because only what it
        // holds itself is certain while the browser runs.
        const NssReading own = readNssDatabase(*db, asked, {}, {}, false);
        const std::string reason = view.program + " (process " + std::to_string(*view.running) +
                                   ") is running with this profile: what a loaded module answers changes only at "
                                   "its next start";
        // Each asked certificate that the database alone does not hold as an anchor loses its
        // holding and becomes unknown, with the running process as the reason.
        for (const Asked& a : asked) {
            if (own.holding(a.SHA256) == Holding::anchor) continue;
            store.reading.holdings.erase(a.SHA256);
            store.reading.unknown[a.SHA256] = reason;
        }
    }
    if (view.policy == nullptr) return;
    if (!view.policy->error.empty()) {
        for (const Asked& a : asked) {
            // emplace keeps a reason already recorded for the certificate, so the running-process
            // reason set above takes precedence over this one.
            store.reading.unknown.emplace(a.SHA256, view.program + "'s policy cannot be read: " + view.policy->error);
        }
    }
    if (!view.unknownModule.empty()) {
        for (const Asked& a : asked) {
            store.reading.unknown.emplace(
                a.SHA256, view.program + "'s policy loads " + view.unknownModule + ", which the probe does not load");
        }
    }
    for (const Asked& a : asked) {
        // Policy certificates are matched by exact DER bytes. They are granted as anchors only
        // when the browser is not running; otherwise they stay as the running check left them.
        const bool listed = std::any_of(view.policy->certificates.begin(), view.policy->certificates.end(),
                                        [&a](const Bytes& der) { return der == a.DER; });
        if (listed && !view.running) store.reading.holdings[a.SHA256] = Holding::anchor;
    }
    // The policy files that were read are appended to readBy, separated by commas.
    if (!view.policy->files.empty()) {
        store.readBy += "; policy ";
        for (std::size_t i = 0; i < view.policy->files.size(); ++i) {
            store.readBy += (i == 0 ? "" : ", ") + view.policy->files[i];
        }
    }
}

// Where the installer keeps its managed roots: the only files a database's
// p11-kit trust module may be restricted to for the probe to load it so.
std::string_view managedAnchors(const ProbeContext& context) {
    // Without a reference, the view is empty.
    return context.reference != nullptr ? std::string_view(context.reference->anchors) : std::string_view{};
}

// Example: "/usr/lib/pkcs11/p11-kit-trust.so" gives "p11-kit-trust.so"; a path without a slash
// comes back whole.
std::string baseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ConsumerStore nssStore(const NssLocation& location, const std::string& owner, const ProbeContext& context,
                       const BrowserPolicy* firefoxPolicy = nullptr) {
    AskedList asked = context.asked;
    ConsumerStore store{.consumer = "nss",
                        .path = location.path,
                        .owner = owner,
                        .readBy = "libnss3 in process, on a private copy opened read-only",
                        .rootModule = {},
                        .environment = {},
                        .followsSystem = true,
                        .remedy = {},
                        .reading = {}};
    // A location that could not be opened carries its refusal text, which becomes the unreadable
    // reason.
    if (!location.dir) {
        store.reading = Reading::failed(StoreState::unreadable, location.refused);
        return store;
    }
    const bool firefox = location.kind == "firefox";
    // Firefox loads NSS's built-in roots by itself when its profile names no
    // root module, and the modules of its SecurityDevices policy at start-up.
    const std::string_view implied = firefox ? nssBuiltinRoots : std::string_view{};
    BrowserView view{
        .program = "Firefox", .policy = firefox ? firefoxPolicy : nullptr, .running = {}, .unknownModule = {}};
    std::string added;
    if (view.policy != nullptr) {
        // A policy module whose base name is the p11-kit trust module is passed on as added. NSS's
        // built-in roots are already implied. Only the first other module is kept as
        // unknownModule; any later ones are dropped.
        for (const std::string& module : view.policy->modules) {
            const std::string base = baseName(module);
            if (base == p11kitTrustModule) {
                added = base;
            } else if (base != nssBuiltinRoots && view.unknownModule.empty()) {
                view.unknownModule = module;
            }
        }
    }
    NssReading reading = readNssDatabase(*location.dir, asked, implied, added, true, managedAnchors(context));
    store.rootModule = reading.rootModule;
    store.reading = std::move(reading);
    // Whether it follows is known only from a module list that could be read.
    if (store.reading.state != StoreState::unreadable || !store.rootModule.empty()) {
        store.followsSystem = moduleFollowsSystem(store.rootModule);
        if (!store.followsSystem) store.remedy = nssRemedy(location);
    }
    if (firefox) {
        // The running check is made after the database has been read, and it is applied to that
        // reading.
        view.running = runningFirefox(*location.dir);
        applyBrowser(store, view, &*location.dir, asked);
    }
    return store;
}

bool chromiumInstalled() {
    // Chromium counts as installed when any one of the listed programs is a regular file.
    return std::any_of(chromiumPrograms.begin(), chromiumPrograms.end(),
                       [](std::string_view path) { return programPresent(path); });
}

// Chromium's store of one home: the NSS database it opens (~/.pki/nssdb
// when that directory exists, even empty, else ~/.local/share/pki/nssdb,
// which it creates), with the machine's managed policies. Only homes where
// Chromium keeps either database or its profile are reported.
std::optional<ConsumerStore> chromiumStore(const fs::Dir& home, const std::string& owner, const BrowserPolicy& policy,
                                           const ProbeContext& context) {
    AskedList asked = context.asked;
    std::string place = ".pki/nssdb";
    auto db = openBelow(home, place);
    // The fallback is tried only when ~/.pki/nssdb is not found. Any other error keeps the first
    // place, and the store is then reported unreadable below.
    if (!db && db.error().notFound()) {
        place = ".local/share/pki/nssdb";
        db = openBelow(home, place);
    }
    auto profile = openBelow(home, ".config/chromium");
    // A profile that fails to open for any reason counts as absent here.
    if (!db && db.error().notFound() && !profile) return std::nullopt;
    NssLocation location{.path = joinPath(home.path(), place), .kind = "chromium", .dir = {}, .refused = {}};
    ConsumerStore store{.consumer = "chromium",
                        .path = location.path,
                        .owner = owner,
                        .readBy =
                            "the NSS database Chromium opens, through libnss3 on a private copy, and its "
                            "managed policies",
                        .rootModule = {},
                        .environment = {},
                        .followsSystem = false,
                        .remedy = {},
                        .reading = {}};
    const fs::Dir* opened = nullptr;
    if (db) {
        location.dir.emplace(std::move(*db));
        opened = &*location.dir;
        // A database directory without its files is one Chromium fills when it starts.
        if (opened->statEntry("cert9.db")) {
            NssReading reading = readNssDatabase(*opened, asked, {}, {}, true, managedAnchors(context));
            store.rootModule = reading.rootModule;
            store.reading = std::move(reading);
        }
    } else if (!db.error().notFound()) {
        store.reading = Reading::failed(StoreState::unreadable, db.error().text());
        return store;
    }
    // With platform integration off, holdings and the root module are dropped, but an unreadable
    // state is kept as it is.
    if (!policy.platformIntegration) {
        // CAPlatformIntegrationEnabled false: nothing of the NSS database counts.
        store.readBy += " (CAPlatformIntegrationEnabled is false: the NSS database is not used)";
        if (store.reading.state == StoreState::read) store.reading.holdings.clear();
        store.rootModule.clear();
    }
    store.followsSystem = policy.platformIntegration && moduleFollowsSystem(store.rootModule);
    if (!store.followsSystem) {
        store.remedy = policy.platformIntegration
                           ? nssRemedy(location)
                           : "remove CAPlatformIntegrationEnabled: false from /etc/chromium/policies/managed, then " +
                                 nssRemedy(location);
    }
    BrowserView view{.program = "Chromium", .policy = &policy, .running = {}, .unknownModule = {}};
    if (profile) view.running = runningChromium(*profile);
    // With integration off, no database is passed, so applyBrowser skips its running check and
    // applies only the policy parts.
    applyBrowser(store, view, policy.platformIntegration ? opened : nullptr, asked);
    if (view.running && !policy.platformIntegration) {
        // Nothing of the database counts, so nothing is left to a module.
        for (const Asked& a : asked) store.reading.unknown.erase(a.SHA256);
    }
    return store;
}

}  // namespace

std::vector<ConsumerStore> findNss(const ProbeContext& context) {
    std::vector<ConsumerStore> stores;
    // The system database is reported only when it opens; a failure to open adds no store.
    if (auto system = fs::Dir::open(systemNssDatabase)) {
        NssLocation opened{.path = std::string(systemNssDatabase), .kind = "nssdb", .dir = {}, .refused = {}};
        opened.dir.emplace(std::move(*system));
        stores.push_back(nssStore(opened, "system", context));
    }
    // The Firefox policy is read once and shared by every home's locations.
    const BrowserPolicy firefoxPolicy = readFirefoxPolicy();
    for (const std::string& path : context.homes) {
        auto home = fs::Dir::open(path);
        if (!home) continue;  // a home that is not there holds no store
        const std::string owner = ownerOf(*home);
        for (const NssLocation& location : nssLocationsOfHome(*home)) {
            stores.push_back(nssStore(location, owner, context, &firefoxPolicy));
        }
    }
    return stores;
}

std::vector<ConsumerStore> findChromium(const ProbeContext& context) {
    std::vector<ConsumerStore> stores;
    // Without a Chromium program, no home is looked at.
    if (!chromiumInstalled()) return stores;
    // The managed policy is read once and applied to every home.
    const BrowserPolicy policy = readChromiumPolicy();
    for (const std::string& path : context.homes) {
        auto home = fs::Dir::open(path);
        if (!home) continue;
        // chromiumStore gives nothing for a home with neither database nor profile, and that home
        // adds no store.
        if (auto store = chromiumStore(*home, ownerOf(*home), policy, context)) {
            stores.push_back(std::move(*store));
        }
    }
    return stores;
}

}  // namespace vexa::probe
