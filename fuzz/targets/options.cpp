// The option parser on an argument vector cut from the input at NUL bytes.
// What it accepts is complete and consistent, and the same options written
// back as "--name=value" arguments parse to the same record.
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line_parser.hpp"
#include "fuzz_support.hpp"

namespace {

// Each NUL ends one argument and the text after the last NUL forms the final one, so "a\0b" gives
// {"a","b"} and "a\0" gives {"a",""}, with a trailing empty argument.
std::vector<std::string> splitAtNul(std::string_view text) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Empty input leaves one empty string after the loop, and it is cleared here so the parser
    // sees no arguments at all.
    if (text.empty()) args.clear();
    return args;
}

bool emptyOrAbsolute(const std::string& path) { return path.empty() || path.front() == '/'; }

std::vector<std::string> writtenBack(const vexa::Options& o) {
    // The command comes first because the parser takes the first argument as the command. Every
    // string option is written even when it is empty, as "--name=", so an empty value must parse
    // back to empty.
    std::vector<std::string> args{std::string(o.Command.text()),
                                  "--catalog=" + o.Catalog,
                                  "--catalog-sha256=" + o.Pin,
                                  "--catalog-signature=" + o.Signature,
                                  "--catalog-public-key=" + o.PublicKey,
                                  "--profile=" + std::string(o.Profile.text()),
                                  "--scope=" + std::string(o.Scope.text()),
                                  "--receipt=" + o.Receipt,
                                  "--transport-receipt=" + o.Transport};
    // Flags are written only when they are set.
    if (o.DryRun) args.emplace_back("--dry-run");
    if (o.NoElevate) args.emplace_back("--no-elevate");
    if (o.Elevated) args.emplace_back("--elevated-child");
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = splitAtNul(vexa::fuzz::asText(data, size));
    std::ostringstream diagnostics;
    // Diagnostics are collected and discarded; only the verdict and the record are checked.
    const vexa::cli::Parsed parsed = vexa::cli::parseOptions(args, diagnostics);
    if (parsed.error) {
        FUZZ_CHECK(!parsed.error->text().empty());
        return 0;
    }
    const vexa::Options& o = parsed.options;
    // This requires an accepted argument vector to begin with a known command spelled exactly as
    // the parser reports it.
    FUZZ_CHECK(!args.empty() && o.Command.text() == args.front() && o.Command != vexa::Command::unknown);
    FUZZ_CHECK(o.Profile == vexa::Profile::standard || o.Profile == vexa::Profile::pqc);
    FUZZ_CHECK(o.Scope != vexa::Scope::unknown);
    // Pin and PublicKey are not held to the absolute-path rule here.
    FUZZ_CHECK(emptyOrAbsolute(o.Catalog) && emptyOrAbsolute(o.Signature) && emptyOrAbsolute(o.Receipt) &&
               emptyOrAbsolute(o.Transport));

    std::ostringstream quiet;
    const vexa::cli::Parsed again = vexa::cli::parseOptions(writtenBack(o), quiet);
    FUZZ_CHECK(!again.error);
    // The second parse must reproduce every field, which requires that the parser's accepted forms
    // and this writer agree.
    FUZZ_CHECK(again.options == o);
    return 0;
}
