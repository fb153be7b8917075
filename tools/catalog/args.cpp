/*
 * Turns an argument vector into an Args in one pass: each word is a positional, a help request, a
 * switch, or an option whose value comes after '=' or from the next word. The ArgSpec decides
 * which names are switches, single-use value options or repeatable ones, and the first rule broken
 * ends the parse with a UsageError.
 */
#include "args.hpp"

namespace vexa::tool {

std::optional<std::string> Args::value(std::string_view name) const {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::variant<Args, UsageError> parseArgs(const std::vector<std::string>& argv, const ArgSpec& spec) {
    Args args;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // A lone "-" and every word after "--" are positionals, so "-h" after "--" is a positional
        // too.
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            args.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            args.help = true;
            continue;
        }
        if (!arg.starts_with("--") || arg.size() == 2) return UsageError{"unknown option " + arg};
        const std::size_t eq = arg.find('=');
        // "--out=dir" gives eq 5 and name "out"; "--=x" gives an empty name, refused below as
        // unknown.
        const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (spec.switches.contains(name)) {
            if (eq != std::string::npos) return UsageError{"option --" + name + " takes no value"};
            if (!args.switches.insert(name).second) return UsageError{"option --" + name + " given twice"};
            continue;
        }
        const bool repeatable = spec.repeatable.contains(name);
        if (!repeatable && !spec.valueOptions.contains(name)) return UsageError{"unknown option --" + name};
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argv.size()) {
            // The next word is taken even if it starts with a dash, so "--out --json" sets out to
            // "--json".
            value = argv[++i];
        } else {
            return UsageError{"option --" + name + " needs a value"};
        }
        if (repeatable) {
            args.lists[name].push_back(std::move(value));
            continue;
        }
        if (!args.values.emplace(name, std::move(value)).second) {
            return UsageError{"option --" + name + " given twice"};
        }
    }
    return args;
}

}  // namespace vexa::tool
