/*
 * Exercises the command line parser: parseOptions turns the arguments after the program name into
 * Options plus an optional error and writes any diagnostics to the stream it is given, and parse()
 * captures both. Accepted lines are compared field by field with the defaults of their command.
 * Refused lines are checked for the error text, for what reached the stream, and for the fields
 * already filled when parsing stopped. The child-line test feeds the output of childArguments back
 * through parseOptions and demands that every option in the usage listing is either passed on or
 * deliberately kept back. quoteText is tested on its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "cli/command_line_parser.hpp"
#include "cli/quote.hpp"
#include "support/usage_listing.hpp"

namespace vexa::cli {
namespace {

struct Outcome {
    Parsed parsed;
    std::string diagnostics;
};

Outcome parse(const std::vector<std::string>& args) {
    std::ostringstream out;
    Parsed parsed = parseOptions(args, out);
    return {std::move(parsed), out.str()};
}

// Empty if getcwd fails, which the accepting test treats as a failure; relative paths are expected
// to be joined onto this directory.
std::string workingDirectory() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// catalog.json in the directory of the running executable, or empty when that directory cannot be
// found.
std::string defaultCatalog() {
    const auto exe = executablePath();
    return exe ? joinPath(parentDir(*exe), "catalog.json") : std::string();
}

// The listing embeds the default catalog path, so it is built for this executable.
std::string usageListing() { return test::expectedUsageListing(defaultCatalog()); }

// The defaults of a command given without options.
Options defaults(std::string_view command) {
    // Every field not set here keeps the default of Options itself.
    Options o;
    o.Command = Word<Command>::parse(command);
    o.Catalog = defaultCatalog();
    o.Profile = Profile::standard;
    o.Scope = Scope::automatic;
    return o;
}

TEST(ParseOptions, AcceptedCommandLines) {
    ASSERT_FALSE(defaultCatalog().empty());
    const std::string cwd = workingDirectory();
    ASSERT_FALSE(cwd.empty());

    struct Case {
        std::vector<std::string> args;
        Options want;
    };
    std::vector<Case> cases;
    // Each command given alone parses to exactly its defaults and prints nothing.
    for (const char* command : {"verify", "status", "plan", "install", "cleanup"}) {
        cases.push_back({{command}, defaults(command)});
    }
    // A bare -- ends the options and, with nothing after it, leaves no positional argument.
    cases.push_back({{"status", "--"}, defaults("status")});
    {
        Case c{{"install", "--dry-run=false"}, defaults("install")};
        cases.push_back(c);
        // One dash works as well as two, and a boolean named without a value is true; c carries
        // its want forward, so the next case keeps DryRun true through --dry-run=T.
        c.args = {"install", "-dry-run"};
        c.want.DryRun = true;
        cases.push_back(c);
        // T, 1 and True all read as true.
        c.args = {"install", "--dry-run=T", "--no-elevate=1", "--elevated-child=True"};
        c.want.NoElevate = c.want.Elevated = true;
        cases.push_back(c);
    }
    {
        // A repeated option takes its last value.
        Case c{{"plan", "--scope", "user", "--scope", "system"}, defaults("plan")};
        c.want.Scope = Scope::system;
        cases.push_back(c);
    }
    {
        // Paths become absolute and clean; the pin and the key stay exactly as written.
        Case c{{"verify", "--receipt", "out.json", "--catalog-public-key", " AbC ", "-catalog-sha256=XyZ="},
               defaults("verify")};
        // out.json is joined onto the working directory, while the key keeps its surrounding
        // spaces and the pin its trailing equals sign.
        c.want.Receipt = cwd + "/out.json";
        c.want.PublicKey = " AbC ";
        c.want.Pin = "XyZ=";
        cases.push_back(c);
    }
    {
        Case c{{"cleanup", "-catalog=/a/../b//c.json", "--catalog-signature=sig/../s.bin", "--transport-receipt",
                "/t/./r.json/", "--profile=pqc", "-scope", "user"},
               defaults("cleanup")};
        // /a/../b//c.json cleans to /b/c.json, sig/../s.bin becomes the working directory plus
        // /s.bin, and /t/./r.json/ loses its dot segment and its trailing slash.
        c.want.Catalog = "/b/c.json";
        c.want.Signature = cwd + "/s.bin";
        c.want.Transport = "/t/r.json";
        c.want.Profile = Profile::pqc;
        c.want.Scope = Scope::user;
        cases.push_back(c);
    }
    {
        // A text option takes the next argument whatever it looks like; an
        // empty value stays empty rather than becoming the working directory.
        Case c{{"verify", "--catalog", "--profile", "--receipt="}, defaults("verify")};
        // So the catalog becomes the working directory plus /--profile, and Profile keeps its
        // default standard.
        c.want.Catalog = cwd + "/--profile";
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome got = parse(c.args);
        EXPECT_FALSE(got.parsed.error) << got.parsed.error->text();
        EXPECT_EQ(got.parsed.options, c.want);
        EXPECT_EQ(got.diagnostics, "");
    }
}

// What a refused command line leaves: the error, what reached standard
// error, and the fields the receipt takes over.
TEST(ParseOptions, RefusedCommandLines) {
    enum class Printed { nothing, usageOnly, messageAndUsage };
    struct Case {
        std::vector<std::string> args;
        std::string error;
        Printed printed;
        std::string command;
        std::string profile;
        bool dryRun = false;
    };
    // Before a command is accepted nothing is printed and the profile is left empty: an empty line
    // gives the usage line itself as the error, and -h or a capitalised command is COMMAND_INVALID
    // with its text kept. Once the command is accepted, the profile default standard is filled in,
    // -h, --h, --help and -help=x all request help, and flag names in messages are written with
    // one dash.
    const std::vector<Case> cases = {
        {{}, std::string(usageLine), Printed::nothing, "", ""},
        {{"-h"}, "COMMAND_INVALID", Printed::nothing, "-h", ""},
        {{"Install", "--profile", "pqc"}, "COMMAND_INVALID", Printed::nothing, "Install", ""},
        {{""}, "COMMAND_INVALID", Printed::nothing, "", ""},
        {{"install", "-h"}, "flag: help requested", Printed::usageOnly, "install", "standard"},
        {{"install", "--help"}, "flag: help requested", Printed::usageOnly, "install", "standard"},
        {{"install", "--h"}, "flag: help requested", Printed::usageOnly, "install", "standard"},
        {{"install", "--profile", "pqc", "-help=x"}, "flag: help requested", Printed::usageOnly, "install", "pqc"},
        {{"verify", "--bogus"},
         "flag provided but not defined: -bogus",
         Printed::messageAndUsage,
         "verify",
         "standard"},
        {{"verify", "-Profile=pqc"},
         "flag provided but not defined: -Profile",
         Printed::messageAndUsage,
         "verify",
         "standard"},
        {{"verify", "--catalog"}, "flag needs an argument: -catalog", Printed::messageAndUsage, "verify", "standard"},
        {{"plan", "--dry-run=maybe"},
         "invalid boolean value \"maybe\" for -dry-run: parse error",
         Printed::messageAndUsage,
         "plan",
         "standard"},
        // A refused value leaves the flag false even after an earlier --dry-run.
        {{"plan", "--dry-run", "--dry-run="},
         "invalid boolean value \"\" for -dry-run: parse error",
         Printed::messageAndUsage,
         "plan",
         "standard"},
        {{"plan", "--no-elevate=yes\t\"\\\xff"},
         "invalid boolean value \"yes\\t\\\"\\\\\\xff\" for -no-elevate: parse error",
         Printed::messageAndUsage,
         "plan",
         "standard"},
        {{"plan", "---scope", "user"}, "bad flag syntax: ---scope", Printed::messageAndUsage, "plan", "standard"},
        {{"plan", "-=x"}, "bad flag syntax: -=x", Printed::messageAndUsage, "plan", "standard"},
        {{"plan", "--=x"}, "bad flag syntax: --=x", Printed::messageAndUsage, "plan", "standard"},
        {{"status", "extra"}, "UNEXPECTED_POSITIONAL_ARGUMENTS", Printed::nothing, "status", "standard"},
        {{"status", "--", "extra"}, "UNEXPECTED_POSITIONAL_ARGUMENTS", Printed::nothing, "status", "standard"},
        {{"status", "-", "--dry-run"}, "UNEXPECTED_POSITIONAL_ARGUMENTS", Printed::nothing, "status", "standard"},
        // A boolean never takes the next argument as its value.
        {{"status", "--dry-run", "false"},
         "UNEXPECTED_POSITIONAL_ARGUMENTS",
         Printed::nothing,
         "status",
         "standard",
         true},
        {{"plan", "--scope", "global", "--profile", "x"}, "SCOPE_INVALID", Printed::nothing, "plan", "x"},
        {{"plan", "--scope", "System"}, "SCOPE_INVALID", Printed::nothing, "plan", "standard"},
        {{"plan", "--dry-run", "--profile", "PQC"}, "PROFILE_INVALID", Printed::nothing, "plan", "PQC", true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome got = parse(c.args);
        ASSERT_TRUE(got.parsed.error);
        EXPECT_EQ(got.parsed.error->text(), c.error);
        // Every refusal is a single error with no wrapped cause.
        EXPECT_EQ(got.parsed.error->cause(), nullptr);
        EXPECT_EQ(got.parsed.options.Command.text(), c.command);
        EXPECT_EQ(got.parsed.options.Profile.text(), c.profile);
        EXPECT_EQ(got.parsed.options.DryRun, c.dryRun);
        // Help prints the listing alone; a syntax or value error prints its message, a newline and
        // then the listing; the checks made after parsing print nothing.
        switch (c.printed) {
            case Printed::nothing: EXPECT_EQ(got.diagnostics, ""); break;
            case Printed::usageOnly: EXPECT_EQ(got.diagnostics, usageListing()); break;
            case Printed::messageAndUsage: EXPECT_EQ(got.diagnostics, c.error + "\n" + usageListing()); break;
        }
    }
}

TEST(ParseOptions, ReceiptPathsOfARefusedLineStayAsWritten) {
    // Parsing stopped before paths are made absolute: the receipt files are
    // still written, relative to the working directory.
    const Outcome got =
        parse({"verify", "--receipt", "out/../r.json", "--transport-receipt", "t.json", "--scope", "global"});
    ASSERT_TRUE(got.parsed.error);
    EXPECT_EQ(got.parsed.options.Receipt, "out/../r.json");
    EXPECT_EQ(got.parsed.options.Transport, "t.json");

    // Options after the failing one are never read.
    const Outcome early = parse({"verify", "--receipt", "a.json", "--nope", "--transport-receipt", "t.json"});
    ASSERT_TRUE(early.parsed.error);
    EXPECT_EQ(early.parsed.options.Receipt, "a.json");
    EXPECT_EQ(early.parsed.options.Transport, "");
}

// The option names of the usage listing.
std::vector<std::string> listedOptions() {
    // The help output of verify holds the listing, and the option names are read from it.
    const Outcome help = parse({"verify", "-h"});
    std::vector<std::string> names;
    std::istringstream lines(help.diagnostics);
    for (std::string line; std::getline(lines, line);) {
        // Option lines start with two spaces and a dash; the name runs from column 3 to the next
        // space or to the end of the line.
        if (line.starts_with("  -")) names.push_back(line.substr(3, line.find(' ', 3) - 3));
    }
    return names;
}

// Every option the parser knows either reaches the elevated child, which
// then parses to the same values, or is kept back on purpose. A new option
// fails here until someone decides which.
TEST(ChildLine, EveryOptionReachesTheElevatedChildOrIsKeptBackOnPurpose) {
    // The operator's receipt file is written by the parent; a dry run and a
    // run told not to elevate never start a child.
    const std::set<std::string> keptBack = {"receipt", "dry-run", "no-elevate"};
    // A value other than the default for every option.
    const std::map<std::string, std::string> values = {
        {"catalog", "/srv/vexa/catalog.json"},
        {"catalog-sha256", std::string(64, 'a')},
        {"catalog-signature", "/srv/vexa/catalog.sig"},
        {"catalog-public-key", "00ff"},
        {"profile", "pqc"},
        {"scope", "user"},
        {"receipt", "/home/op/receipt.json"},
        {"transport-receipt", "/elsewhere/result.json"},
        {"dry-run", "true"},
        {"no-elevate", "true"},
        {"elevated-child", "true"},
    };
    // The options come from the listing, not from values, so an option added to the parser but
    // missing from values stops the test at the assertion below.
    const std::vector<std::string> names = listedOptions();
    ASSERT_FALSE(names.empty());
    std::vector<std::string> args = {"install"};
    for (const std::string& name : names) {
        const auto value = values.find(name);
        ASSERT_NE(value, values.end()) << "-" << name << ": decide whether it reaches the elevated child";
        // Every option is given in --name=value form, booleans included.
        args.push_back("--" + name + "=" + value->second);
    }
    const Outcome parent = parse(args);
    ASSERT_FALSE(parent.parsed.error) << parent.diagnostics;

    // The child line is built from the parsed parent options and a transport receipt path, then
    // parsed again as if the child had received it.
    const std::vector<std::string> line = childArguments(parent.parsed.options, "/t/result.json");
    const Outcome child = parse(line);
    ASSERT_FALSE(child.parsed.error) << child.diagnostics;

    // The child has the parent's values, but for what elevation sets and
    // the defaults of what is kept back.
    Options want = parent.parsed.options;
    // The child always runs with system scope, as elevated and writing to the given transport
    // path, whatever the parent chose.
    want.Scope = Scope::system;
    want.Elevated = true;
    want.Transport = "/t/result.json";
    // Kept-back options arrive at their defaults.
    want.Receipt = "";
    want.DryRun = false;
    want.NoElevate = false;
    EXPECT_EQ(child.parsed.options, want);

    for (const std::string& name : names) {
        // Only an argument exactly equal to --name counts as passed, so childArguments must give
        // each option and its value as separate arguments.
        const bool passed = std::find(line.begin(), line.end(), "--" + name) != line.end();
        // An option must be passed exactly when it is not kept back.
        EXPECT_NE(passed, keptBack.contains(name)) << "-" << name;
    }
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
    struct Case {
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text ~!", R"("plain text ~!")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is shown as it is
        {"\xff", R"("\xff")"},
        {"\xe2\x82", R"("\xe2\x82")"},           // truncated sequence: every byte escaped
        {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
        {"\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", R"("\u2028\u200b\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vexa::cli
