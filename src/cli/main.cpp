#include "cli/main.hpp"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/stop_signals.hpp"
#include "cli/command_line_parser.hpp"
#include "cli/receipt_output.hpp"
#include "cli/run.hpp"
#include "crypto/openssl_setup.hpp"

namespace vexa::cli {

int mainEntry(int argc, char** argv) {
    prepareOpenSslForOneRun();
    // A reader that went away must turn into a reported write failure
    // (EPIPE), not into death by signal before the exit status is set.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT, SIGTERM and SIGHUP stop the run at the next safe point; the
    // run then ends with a failed receipt that names the signal.
    const StopSignals stopSignals;

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    Parsed parsed = parseOptions(args, std::cerr);
    RunOutcome outcome;
    if (parsed.error) {
        outcome.error = std::move(parsed.error);
    } else {
        outcome = run(parsed.options);
    }
    if (!outcome.error) {
        if (auto go = stopRequested(); !go) outcome.error = std::move(go.error());
    }
    return finishRun(parsed.options, std::move(outcome.receipt), outcome.error);
}

}  // namespace vexa::cli
