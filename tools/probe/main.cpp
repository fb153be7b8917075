// vexa-certificate-probe: which programs of this machine trust which
// certificate of the catalog. Read-only: it never changes a store or a
// database.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "catalog/args.hpp"
#include "fs/fs.hpp"
#include "probe/check_metrics.hpp"
#include "probe/run.hpp"

namespace vexa::probe {
namespace {

// Printed on standard output by --help, after which run returns exitNoFinding.
constexpr std::string_view usageText =
    R"(usage: vexa-certificate-probe --catalog FILE --catalog-sha256 PIN
           [--catalog-signature SIG --catalog-public-key HEX]
           [--profile standard|pqc] [--home DIR]... [--all-users] [--json]
           [--keystore-password-file FILE] [--metrics-dir DIR]
       vexa-certificate-probe --check-receipt RECEIPT --catalog FILE --metrics-dir DIR

Reports which programs of this machine trust which certificate of the
catalog, against the system trust store (the reference), and where they
disagree with it. Reads only; never changes a store or a database.

Options:
  --catalog FILE                 the catalog, verified as the installer verifies it
  --catalog-sha256 PIN           its exact SHA-256
  --catalog-signature SIG        detached Ed25519 signature of the catalog
  --catalog-public-key HEX       the key that signature must verify with
  --profile standard|pqc         the profile the catalog is checked for (standard)
  --home DIR                     also probe the user stores of this home (repeatable)
  --all-users                    as root: probe the home of every account with a login shell
  --json                         the report as JSON (VEXA.ConsumerTrustReport.v1)
  --keystore-password-file FILE  the Java keystores' password (default: changeit)
  --metrics-dir DIR              also write the findings as metrics into the node
                                 exporter's textfile directory DIR
  --check-receipt RECEIPT        instead of probing, write the metrics of the check
                                 whose receipt (of verify) this is, for the catalog
                                 --catalog, into --metrics-dir
  -h, --help                     this text
  --version                      the version

Exit status: 0 no finding, 2 findings, 1 the probe could not run, 64 usage error.
With --check-receipt: 0 the metrics were written, 1 they were not.
)";

// A path made absolute against the working directory (kept as given when
// the working directory cannot be found: the reader then names it).
std::string absolute(const std::string& path) { return absolutePath(path).value_or(path); }

// Prints the message to standard error and returns exitUsage, so each usage check in run can
// return this call's result directly.
int usageError(std::string_view message) {
    std::cerr << programName << ": " << message << "\n"
              << "Try '" << programName << " --help' for more information.\n";
    return exitUsage;
}

// The first line of a small file.
Result<std::string> firstLine(const std::string& path) {
    // Reads at most 4096 bytes and keeps only the text before the first CR or LF, so a trailing
    // newline or CRLF is not part of the password. An empty file gives an empty password.
    constexpr std::int64_t passwordBound = 4096;
    auto content = fs::readFile(absolute(path), passwordBound);
    if (!content) return fail(content.error());
    std::string text(content->data.begin(), content->data.end());
    if (const std::size_t end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
    return text;
}

int run(const std::vector<std::string>& argv) {
    // Options listed as values take an argument, switches take none, and only --home may repeat.
    // -h/--help is not listed here, yet it reaches run as args.help.
    const tool::ArgSpec spec{.valueOptions = {"catalog", "catalog-sha256", "catalog-signature", "catalog-public-key",
                                              "profile", "keystore-password-file", "metrics-dir", "check-receipt"},
                             .switches = {"all-users", "json", "version"},
                             .repeatable = {"home"}};
    auto parsed = tool::parseArgs(argv, spec);
    if (auto* error = std::get_if<tool::UsageError>(&parsed)) return usageError(error->message);
    // parseArgs returns either a UsageError or Args, so once the error case has returned, this
    // get_if cannot be null.
    const tool::Args& args = *std::get_if<tool::Args>(&parsed);
    // --help and --version are checked before any other option, so they succeed even without
    // --catalog.
    if (args.help) {
        std::cout << usageText;
        return exitNoFinding;
    }
    if (args.has("version")) {
        std::cout << programName << " " << installerVersion() << "\n";
        return exitNoFinding;
    }
    if (!args.positionals.empty()) return usageError("unexpected argument " + args.positionals.front());
    ProbeOptions options;
    options.catalog = args.value("catalog").value_or("");
    // --catalog is required in both modes. It is made absolute against the working directory
    // before anything uses it.
    if (options.catalog.empty()) return usageError("--catalog is required");
    options.catalog = absolute(options.catalog);
    const std::string metricsDir = args.value("metrics-dir").value_or("");
    // Giving --metrics-dir with an empty value is an error, while leaving the option out means no
    // metrics are written.
    if (args.value("metrics-dir") && metricsDir.empty()) return usageError("--metrics-dir needs a directory");
    // --check-receipt switches to a separate mode that uses only the catalog, the receipt and the
    // metrics directory; the probe options below, including --catalog-sha256, are never read in
    // that mode.
    if (auto receipt = args.value("check-receipt")) {
        if (receipt->empty()) return usageError("--check-receipt needs a file");
        if (metricsDir.empty()) return usageError("--check-receipt needs --metrics-dir");
        return runCheckMetrics(
            {.receipt = absolute(*receipt), .catalog = options.catalog, .metricsDir = absolute(metricsDir)}, std::cout,
            std::cerr);
    }
    // An empty value stays empty rather than being passed through absolute.
    options.metricsDir = metricsDir.empty() ? metricsDir : absolute(metricsDir);
    options.pin = args.value("catalog-sha256").value_or("");
    options.signature = args.value("catalog-signature").value_or("");
    // The signature is a file and is made absolute; the pin and the public key are text and are
    // kept as given.
    if (!options.signature.empty()) options.signature = absolute(options.signature);
    options.publicKey = args.value("catalog-public-key").value_or("");
    const std::string profile = args.value("profile").value_or("standard");
    if (profile == "standard") {
        options.profile = Profile::standard;
    } else if (profile == "pqc") {
        options.profile = Profile::pqc;
    } else {
        return usageError("--profile takes standard or pqc, not " + profile);
    }
    options.json = args.has("json");
    options.allUsers = args.has("all-users");
    // --all-users is refused for a non-root effective user before any probing starts.
    if (options.allUsers && ::geteuid() != 0) return usageError("--all-users needs root");
    if (auto it = args.lists.find("home"); it != args.lists.end()) {
        for (const std::string& home : it->second) {
            // Each --home must be non-empty. The homes are kept in command-line order and made
            // absolute.
            if (home.empty()) return usageError("--home needs a directory");
            options.homes.push_back(absolute(home));
        }
    }
    // A password file that cannot be read stops the run with exitCannotRun rather than a usage
    // error. Without this option, keystorePassword keeps the value ProbeOptions starts with.
    if (auto file = args.value("keystore-password-file")) {
        auto password = firstLine(*file);
        if (!password) {
            std::cerr << programName << ": --keystore-password-file: " << password.error().text() << "\n";
            return exitCannotRun;
        }
        options.keystorePassword = *password;
    }
    // runProbe gets environment lookups as a function. An unset variable reads as the empty
    // string, so an unset variable and an empty one cannot be told apart.
    const auto getenv = [](std::string_view name) {
        const char* value = std::getenv(std::string(name).c_str());
        return std::string(value != nullptr ? value : "");
    };
    return runProbe(options, getenv, std::cout, std::cerr);
}

}  // namespace
}  // namespace vexa::probe

// argv[0] is dropped, so run sees only the arguments; messages use programName instead.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vexa::probe::run(args);
}
