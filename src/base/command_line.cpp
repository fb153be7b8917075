#include "base/command_line.hpp"

namespace vexa {

std::vector<std::string> childArguments(const Options& options, std::string_view transportPath) {
    // What the child runs with: this operation at the system scope, marked
    // as the child, its receipt going to the transport file.
    Options child = options;
    child.Scope = Scope::system;
    child.Elevated = true;
    child.Transport = transportPath;

    std::vector<std::string> args{std::string(child.Command.text())};
    for (const OptionRow& row : optionTable) {
        const std::string flag = "--" + std::string(row.name);
        if (row.boolean != nullptr) {
            if (row.toChild != ToChild::never && child.*row.boolean) args.push_back(flag);
            continue;
        }
        const std::string value = row.read(child);
        bool passed = false;
        switch (row.toChild) {
            case ToChild::always: passed = true; break;
            case ToChild::whenGiven: passed = !value.empty(); break;
            case ToChild::withSignature: passed = !child.Signature.empty(); break;
            case ToChild::never: break;
        }
        if (passed) args.insert(args.end(), {flag, value});
    }
    return args;
}

}  // namespace vexa
