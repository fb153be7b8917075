// vexa-certificate-follow: makes Firefox, Chromium and node follow the
// certificates the installer manages, and undoes it. Unlike the probe, this
// program writes: a policy file, a login-shell script and users' NSS
// databases, each recorded in its ledger.

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "catalog/args.hpp"
#include "follow/follow.hpp"

namespace vexa::follow {
namespace {

// Printed as it is on standard output for -h/--help; the commands, consumers and options it names
// are the ones run() checks below, so the two must be kept in step.
constexpr std::string_view usageText =
    R"(usage: vexa-certificate-follow follow CONSUMER... --catalog FILE --catalog-sha256 PIN
           [--catalog-signature SIG --catalog-public-key HEX] [--profile standard|pqc]
           [--user NAME]... [--whole-system-store] [--dry-run]
       vexa-certificate-follow undo CONSUMER... [--user NAME]... [--dry-run]

Makes each CONSUMER (firefox, chromium, node) follow the certificates the
installer manages in the system trust store: additions and removals reach
it at its next start. undo takes back exactly what follow wrote, as its
ledger records it; what someone else changed since is reported and left
alone. Needs root. The receipt of the run (JSON) goes to standard output.

Consumers:
  chromium   the p11-kit trust module in the NSS database of each --user
             (~/.pki/nssdb if it exists, else ~/.local/share/pki/nssdb),
             changed as that user; reads only the managed roots
  firefox    the policy SecurityDevices in /etc/firefox/policies/policies.json:
             every profile loads the p11-kit trust module (needs
             --whole-system-store: the policy cannot restrict the module)
  node       /etc/profile.d/vexa-certificate-follow-node.sh sets
             NODE_EXTRA_CA_CERTS to the system bundle for login shells
             (needs --whole-system-store)

Options:
  --catalog FILE            the catalog, verified as the installer verifies it
  --catalog-sha256 PIN      its exact SHA-256
  --catalog-signature SIG   detached Ed25519 signature of the catalog
  --catalog-public-key HEX  the key that signature must verify with
  --profile standard|pqc    the profile the catalog is checked for (standard)
  --user NAME               a user whose Chromium follows (repeatable)
  --whole-system-store      follow every root of the system store, not only
                            the managed ones (no distrust-after dates)
  --dry-run                 check and report; write nothing
  -h, --help                this text
  --version                 the version

Exit status: 0 done, 2 done but something changed by someone else was left
alone, 1 failed, 64 usage error.
)";

// Writes the message on standard error, prefixed by the program name and followed by a pointer to
// --help, and returns exitUsage so that callers can return its result directly.
int usageError(std::string_view message) {
    std::cerr << programName << ": " << message << "\n"
              << "Try '" << programName << " --help' for more information.\n";
    return exitUsage;
}

// Turns the arguments, without the program name, into FollowOptions and hands them to runFollow.
// The first positional is the command and the rest are consumers. Every rejection here returns
// before runFollow is called, so a usage error writes nothing and prints no receipt.
int run(const std::vector<std::string>& argv) {
    // Declares which options take a value, which are bare switches and that --user may repeat;
    // -h/--help is read from args.help rather than declared here.
    const tool::ArgSpec spec{
        .valueOptions = {"catalog", "catalog-sha256", "catalog-signature", "catalog-public-key", "profile"},
        .switches = {"whole-system-store", "dry-run", "version"},
        .repeatable = {"user"}};
    auto parsed = tool::parseArgs(argv, spec);
    if (auto* error = std::get_if<tool::UsageError>(&parsed)) return usageError(error->message);
    // parseArgs yields either a UsageError or Args; the error case has already returned, so this
    // get_if is never null.
    const tool::Args& args = *std::get_if<tool::Args>(&parsed);
    if (args.help) {
        std::cout << usageText;
        return exitDone;
    }
    // Checked after help, so when both are given, help wins.
    if (args.has("version")) {
        std::cout << programName << " " << installerVersion() << "\n";
        return exitDone;
    }
    if (args.positionals.empty()) return usageError("a command is required: follow or undo");
    FollowOptions options;
    const std::string& command = args.positionals.front();
    // Only follow and undo are accepted; for follow, options.undo keeps the struct's default.
    if (command == "undo") {
        options.undo = true;
    } else if (command != "follow") {
        return usageError("unknown command " + command + " (follow or undo)");
    }
    // Consumers start at the second positional. Unknown names are refused, and repeats are kept
    // once in first-seen order: "follow node node firefox" gives {node, firefox}.
    for (std::size_t i = 1; i < args.positionals.size(); ++i) {
        const std::string& consumer = args.positionals[i];
        if (consumer != "firefox" && consumer != "chromium" && consumer != "node") {
            return usageError("FOLLOW_CONSUMER_UNKNOWN: " + consumer + " (firefox, chromium or node)");
        }
        if (std::find(options.consumers.begin(), options.consumers.end(), consumer) == options.consumers.end()) {
            options.consumers.push_back(consumer);
        }
    }
    // A command with no consumers, such as "undo" alone, is refused.
    if (options.consumers.empty()) return usageError("name at least one consumer: firefox, chromium or node");
    // --user values are collected in order; an empty value is refused.
    if (auto it = args.lists.find("user"); it != args.lists.end()) {
        for (const std::string& user : it->second) {
            if (user.empty()) return usageError("--user needs a name");
            options.users.push_back(user);
        }
    }
    // chromium is the only consumer that works per user. For follow it needs at least one --user,
    // and --user is refused with any command that does not name chromium. Undo may leave the list
    // empty; runFollow then takes the users from the ledger.
    const bool chromium =
        std::find(options.consumers.begin(), options.consumers.end(), "chromium") != options.consumers.end();
    if (!options.undo && chromium && options.users.empty()) {
        return usageError("FOLLOW_USER_REQUIRED: chromium follows per user: name them with --user");
    }
    if (!options.users.empty() && !chromium) return usageError("--user is for chromium");
    options.wholeSystemStore = args.has("whole-system-store");
    options.dryRun = args.has("dry-run");
    // Catalog and profile matter only for follow, where they decide which roots are followed.
    // firefox and node cannot be limited to the managed roots, so follow refuses them without
    // --whole-system-store.
    if (!options.undo) {
        for (const std::string& consumer : options.consumers) {
            if ((consumer == "firefox" || consumer == "node") && !options.wholeSystemStore) {
                return usageError("FOLLOW_WHOLE_SYSTEM_STORE_REQUIRED: " + consumer +
                                  " can follow only the whole system store; name it with --whole-system-store");
            }
        }
        options.catalog = args.value("catalog").value_or("");
        if (options.catalog.empty()) return usageError("--catalog is required");
        // When absolutePath yields no value, the path stays as it was typed; the same holds for
        // the signature below.
        options.catalog = absolutePath(options.catalog).value_or(options.catalog);
        // The pin, signature and key are passed on as given, empty when absent; loadCatalog in
        // runFollow decides what it accepts.
        options.pin = args.value("catalog-sha256").value_or("");
        options.signature = args.value("catalog-signature").value_or("");
        if (!options.signature.empty()) options.signature = absolutePath(options.signature).value_or(options.signature);
        options.publicKey = args.value("catalog-public-key").value_or("");
        // --profile defaults to standard; any word other than standard or pqc is a usage error.
        const std::string profile = args.value("profile").value_or("standard");
        if (profile == "standard") {
            options.profile = Profile::standard;
        } else if (profile == "pqc") {
            options.profile = Profile::pqc;
        } else {
            return usageError("--profile takes standard or pqc, not " + profile);
        }
    } else if (args.value("catalog") || args.has("whole-system-store")) {
        return usageError("undo takes what the ledger recorded: no catalog, no --whole-system-store");
    }
    // A default-constructed SystemPaths gives the directories runFollow reads and writes; the
    // receipt goes to std::cout and messages go to std::cerr.
    return runFollow(options, SystemPaths{}, std::cout, std::cerr);
}

}  // namespace
}  // namespace vexa::follow

int main(int argc, char** argv) {
    // argv[0] is skipped; the remaining arguments are copied into strings, and run's result
    // becomes the exit status.
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vexa::follow::run(args);
}
