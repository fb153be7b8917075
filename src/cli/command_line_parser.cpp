#include "cli/command_line_parser.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/codes.hpp"
#include "base/path.hpp"
#include "base/scope.hpp"
#include "cli/quote.hpp"

namespace vexa::cli {
namespace {

constexpr std::string_view parserTitle = "VEXA Certificate Installer";

// One defined option: a text option hands its value to `text`, a boolean
// one writes `boolean`.
struct Flag {
    std::string_view name;
    std::string_view help;
    std::function<void(std::string_view)> text;
    bool* boolean = nullptr;
    std::string defaultValue;  // as the usage listing shows it; "" or "false" are not shown
};

// The spellings a boolean value may take; anything else is refused.
std::optional<bool> parseBool(std::string_view value) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (value == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (value == f) return false;
    }
    return std::nullopt;
}

// Options written -name or --name, with text values after "=" or as the next
// argument and boolean values only after "=". Parsing stops at the first
// argument that is not an option, a lone "-", or right after "--".
class FlagSet {
public:
    explicit FlagSet(std::ostream& out) : out_(out) {}

    // Each definition writes the default into its target at once.
    // A text option hands each value to `set`: a string takes it as given, a
    // word of a closed vocabulary keeps a text outside it as given.
    void defineText(std::string_view name, std::function<void(std::string_view)> set, std::string value,
                    std::string_view help) {
        set(value);
        flags_.push_back({name, help, std::move(set), nullptr, std::move(value)});
    }
    void defineBool(std::string_view name, bool* target, bool value, std::string_view help) {
        *target = value;
        flags_.push_back({name, help, {}, target, value ? "true" : "false"});
    }

    // Parses options from the front of `args`; returns what is left over.
    Result<std::span<const std::string>> parse(std::span<const std::string> args) {
        for (;;) {
            auto consumed = parseOne(args);
            if (!consumed) return fail(consumed.error());
            if (!*consumed) return args;
        }
    }

private:
    // Takes one option off the front of `args`: true when one was taken,
    // false when the options have ended.
    Result<bool> parseOne(std::span<const std::string>& args) {
        if (args.empty()) return false;
        const std::string& arg = args.front();
        if (arg.size() < 2 || arg[0] != '-') return false;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                args = args.subspan(1);
                return false;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failure("bad flag syntax: " + arg));
        args = args.subspan(1);

        std::optional<std::string_view> value;
        if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const Flag* flag = find(name);
        if (flag == nullptr) {
            if (name == "help" || name == "h") {
                usage();
                return fail("flag: help requested");
            }
            return fail(failure("flag provided but not defined: -" + std::string(name)));
        }

        if (flag->boolean != nullptr) {
            if (!value) {
                *flag->boolean = true;
                return true;
            }
            const std::optional<bool> parsed = parseBool(*value);
            // A refused value leaves the option false, as the parse produced nothing.
            *flag->boolean = parsed.value_or(false);
            if (!parsed) {
                return fail(failure("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) +
                                    ": parse error"));
            }
            return true;
        }

        if (!value && !args.empty()) {
            value = args.front();
            args = args.subspan(1);
        }
        if (!value) return fail(failure("flag needs an argument: -" + std::string(name)));
        flag->text(*value);
        return true;
    }

    const Flag* find(std::string_view name) const {
        const auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
        return it == flags_.end() ? nullptr : &*it;
    }

    // Reports a parse failure: the message on its own line, then the usage listing.
    Error failure(std::string message) {
        out_ << message << '\n';
        usage();
        return Error::code(std::move(message));
    }

    void usage() {
        std::vector<const Flag*> sorted;
        sorted.reserve(flags_.size());
        for (const Flag& f : flags_) sorted.push_back(&f);
        std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

        std::string listing = "Usage of " + std::string(parserTitle) + ":\n";
        for (const Flag* f : sorted) {
            listing.append("  -").append(f->name);
            if (f->text != nullptr) listing += " string";
            listing.append("\n    \t").append(f->help);
            if (!f->defaultValue.empty() && f->defaultValue != "false") {
                listing.append(" (default ").append(f->text != nullptr ? quoteText(f->defaultValue) : f->defaultValue);
                listing += ')';
            }
            listing += '\n';
        }
        out_ << listing << std::flush;
    }

    std::ostream& out_;
    std::vector<Flag> flags_;
};

// Defines every option of the table; the catalog's default is the catalog
// beside the program.
void defineOptions(FlagSet& flags, Options& o, const std::string& defaultCatalog) {
    for (const OptionRow& row : optionTable) {
        if (row.boolean != nullptr) {
            flags.defineBool(row.name, &(o.*row.boolean), false, row.help);
            continue;
        }
        const bool catalog = row.write == &options_detail::writeText<&Options::Catalog>;
        std::string value = catalog ? defaultCatalog : std::string(row.defaultValue);
        flags.defineText(
            row.name, [&o, write = row.write](std::string_view text) { write(o, text); }, std::move(value), row.help);
    }
}

// Makes each non-empty path absolute against the working directory and clean.
Status absolutise(Options& o) {
    for (std::string* path : {&o.Catalog, &o.Signature, &o.Receipt, &o.Transport}) {
        if (path->empty()) continue;
        auto absolute = absolutePath(*path);
        if (!absolute) return fail(absolute.error());
        *path = std::move(*absolute);
    }
    return {};
}

}  // namespace

Parsed parseOptions(std::span<const std::string> args, std::ostream& diagnostics) {
    Parsed parsed;
    Options& o = parsed.options;
    const auto failed = [&](Error error) {
        parsed.error = std::move(error);
        return std::move(parsed);
    };

    if (args.empty()) return failed(Error::code(std::string(usageLine)));
    o.Command = Word<Command>::parse(args.front());
    if (o.Command == Command::unknown) return failed(Error::code(std::string(commandInvalid)));

    const auto executable = executablePath();
    if (!executable) return failed(executable.error());
    FlagSet flags(diagnostics);
    defineOptions(flags, o, joinPath(parentDir(*executable), "catalog.json"));

    const auto rest = flags.parse(args.subspan(1));
    if (!rest) return failed(rest.error());
    if (!rest->empty()) return failed(Error::code(std::string(unexpectedPositionalArguments)));
    if (o.Scope == Scope::unknown) return failed(Error::code(std::string(scopeInvalid)));
    if (o.Profile == Profile::unknown) return failed(Error::code(std::string(profileInvalid)));
    if (auto status = absolutise(o); !status) return failed(status.error());
    return parsed;
}

}  // namespace vexa::cli
