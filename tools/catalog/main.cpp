// vexa-certificate-catalog: the publisher's side of the installer's catalog.
// keygen, build, sign, check and diff, on the installer's own catalog library.

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args.hpp"
#include "base/build_info.hpp"
#include "build.hpp"
#include "check.hpp"
#include "diff.hpp"
#include "keys.hpp"
#include "record/json_write.hpp"
#include "tool.hpp"

namespace vexa::tool {
namespace {

// Printed whole for --help, -h, help and for any command's help flag. The option names listed here
// have to match the spec table in run, since that table is what the parser accepts.
constexpr std::string_view usageText =
    R"(usage: vexa-certificate-catalog COMMAND [OPTIONS]

Publishes catalogs for vexa-certificate-installer.

Commands:
  keygen --out KEY [--passphrase-file FILE | --no-passphrase]
      Create a new Ed25519 signing key (PKCS#8 PEM, mode 0600, never over an
      existing file), encrypted with a passphrase unless --no-passphrase.
      Prints the public key as the 64 hexadecimal digits that the
      installer's --catalog-public-key takes.
  build MANIFEST --out DIR
      Build a new catalog directory DIR (catalog.json and one DER file per
      certificate) from MANIFEST, verified as the installer verifies it.
      Prints the catalog's SHA-256 pin (--catalog-sha256).
  sign --catalog FILE --key KEY --out SIG [--passphrase-file FILE]
      Write the raw 64-byte Ed25519 signature of FILE's exact bytes to the
      new file SIG (--catalog-signature). Prints the public key.
  check --catalog FILE [--catalog-sha256 PIN] [--catalog-signature SIG]
        [--catalog-public-key HEX] [--warn-days N] [--json]
      Verify exactly as the installer does. Exit 0: accepted; 1: refused;
      2: accepted, but the catalog or a selected certificate ends within N
      days (default 30).
  diff OLD NEW [--json]
      What moving machines from catalog OLD to NEW does, per certificate.
      OLD and NEW are catalog files or catalog directories.

Options:
  -h, --help     this text
  --version      the version

Exit status: 0 success, 1 failure (check: refused), 2 check warnings,
64 usage error.
)";

// Reports a command-line misuse on standard error with a pointer to --help and yields 64, so
// callers can return its result directly.
int usageError(std::string_view message) {
    std::cerr << programName << ": " << message << "\n"
              << "Try '" << programName << " --help' for more information.\n";
    return exitUsage;
}

// Reports a failed operation with the error's own text and no --help hint, and yields exit status
// 1.
int failure(const Error& error) {
    std::cerr << programName << ": " << error.text() << "\n";
    return exitFailed;
}

// The one positional, or the options each command requires.
std::optional<std::string> missing(const Args& args, std::initializer_list<std::string_view> required) {
    // Names are checked in the order given and only the first absent one is reported. An option
    // given an empty value, such as --out "", counts as absent.
    for (std::string_view name : required) {
        if (!args.value(name) || args.value(name)->empty()) return "--" + std::string(name) + " is required";
    }
    return std::nullopt;
}

// All arguments are checked before generateKey runs, so a usage error never leaves a key file
// behind.
int keygen(const Args& args) {
    if (!args.positionals.empty()) return usageError("keygen: unexpected argument " + args.positionals.front());
    if (auto m = missing(args, {"out"})) return usageError("keygen: " + *m);
    if (args.has("no-passphrase") && args.value("passphrase-file")) {
        return usageError("keygen: --no-passphrase and --passphrase-file exclude each other");
    }
    // On success the public key's hex digits are the only thing written to standard output, so a
    // script can capture them.
    auto key = generateKey(*args.value("out"),
                           {.file = args.value("passphrase-file").value_or(""), .none = args.has("no-passphrase")});
    if (!key) return failure(key.error());
    std::cout << *key << "\n";
    return exitOk;
}

int build(const Args& args) {
    if (args.positionals.size() != 1) return usageError("build: give exactly one MANIFEST");
    if (auto m = missing(args, {"out"})) return usageError("build: " + *m);
    auto built = buildCatalog(args.positionals.front(), *args.value("out"), now());
    if (!built) return failure(built.error());
    // The printed digest is the pin to give the installer as --catalog-sha256.
    std::cout << built->sha256 << "\n";
    return exitOk;
}

int sign(const Args& args) {
    if (!args.positionals.empty()) return usageError("sign: unexpected argument " + args.positionals.front());
    if (auto m = missing(args, {"catalog", "key", "out"})) return usageError("sign: " + *m);
    // sign has no --no-passphrase option, so none stays false and only the passphrase file, if one
    // was given, is passed on.
    auto key = signCatalog(*args.value("catalog"), *args.value("key"), *args.value("out"),
                           {.file = args.value("passphrase-file").value_or(""), .none = false});
    if (!key) return failure(key.error());
    return exitOk;
}

int check(const Args& args) {
    if (!args.positionals.empty()) return usageError("check: unexpected argument " + args.positionals.front());
    if (auto m = missing(args, {"catalog"})) return usageError("check: " + *m);
    // Verification inputs that were not given become empty strings. warnDays starts at 30, the
    // default the usage text promises, until --warn-days overrides it.
    CheckOptions options{.catalog = *args.value("catalog"),
                         .pin = args.value("catalog-sha256").value_or(""),
                         .signature = args.value("catalog-signature").value_or(""),
                         .publicKey = args.value("catalog-public-key").value_or(""),
                         .warnDays = 30,
                         .json = args.has("json")};
    if (auto days = args.value("warn-days")) {
        std::int64_t n = -1;
        // from_chars has to consume the whole value. "30d" stops at the d and is refused, "-5"
        // parses but fails n < 0, and 36501 is over the limit. n starts at -1, which is outside
        // the range anyway.
        const auto [end, ec] = std::from_chars(days->data(), days->data() + days->size(), n);
        if (ec != std::errc{} || end != days->data() + days->size() || n < 0 || n > 36500) {
            return usageError("check: --warn-days takes a whole number of days from 0 to 36500, not " +
                              quoteJson(*days));
        }
        options.warnDays = n;
    }
    // runCheck's own result is the exit status, so accepted, refused and accepted-with-warnings
    // map to 0, 1 and 2 as the usage text lists.
    return runCheck(options, now(), std::cout, std::cerr);
}

int diff(const Args& args) {
    // Exactly two positionals, OLD first. Each one may be a catalog file or a catalog directory.
    if (args.positionals.size() != 2) return usageError("diff: give OLD and NEW");
    auto report = diffCatalogs(args.positionals[0], args.positionals[1]);
    if (!report) return failure(report.error());
    // With --json the whole report goes through the shared JSON writer as one line; otherwise
    // printDiff lays it out for people.
    if (args.has("json")) {
        std::cout << encodeJson(*report) << "\n";
    } else {
        printDiff(*report, std::cout);
    }
    return exitOk;
}

// One row of the dispatch table: the word that selects it, the options its parser accepts, and the
// handler that receives the parsed arguments.
struct Command {
    std::string_view name;
    ArgSpec spec;
    int (*run)(const Args&);
};

// --help and --version are recognised here only as the first argument, before any command is
// looked up.
int run(const std::vector<std::string>& argv) {
    if (argv.empty()) return usageError("no command given");
    const std::string& first = argv.front();
    if (first == "--help" || first == "-h" || first == "help") {
        std::cout << usageText;
        return exitOk;
    }
    if (first == "--version") {
        std::cout << programName << " " << installerVersion() << "\n";
        return exitOk;
    }
    // In each spec, the options the handler reads with args.value sit in the first list and the
    // flags it reads with args.has sit in the second.
    const std::vector<Command> commands{
        {"keygen", {{"out", "passphrase-file"}, {"no-passphrase"}, {}}, keygen},
        {"build", {{"out"}, {}, {}}, build},
        {"sign", {{"catalog", "key", "out", "passphrase-file"}, {}, {}}, sign},
        {"check",
         {{"catalog", "catalog-sha256", "catalog-signature", "catalog-public-key", "warn-days"}, {"json"}, {}},
         check},
        {"diff", {{}, {"json"}, {}}, diff},
    };
    for (const Command& command : commands) {
        if (command.name != first) continue;
        // The command word itself is dropped, so positionals and options start after it.
        auto parsed = parseArgs({argv.begin() + 1, argv.end()}, command.spec);
        if (auto* error = std::get_if<UsageError>(&parsed)) {
            return usageError(std::string(first) + ": " + error->message);
        }
        const Args& args = *std::get_if<Args>(&parsed);
        // A help request inside a command prints the same full usage text, not a per-command one.
        if (args.help) {
            std::cout << usageText;
            return exitOk;
        }
        return command.run(args);
    }
    // Reached only when no row matched. The name is quoted so that empty or odd text shows
    // plainly.
    return usageError("unknown command " + quoteJson(first));
}

}  // namespace
}  // namespace vexa::tool

int main(int argc, char** argv) {
    // argv[0] is skipped, so run sees the command word first.
    std::vector<std::string> args(argv + 1, argv + argc);
    return vexa::tool::run(args);
}
