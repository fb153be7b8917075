// A clean stop on SIGINT, SIGTERM and SIGHUP. While a StopSignals object
// lives, those signals do not end the process: the handler only notes the
// first one and wakes whoever waits on stopWakeDescriptor(). The program asks
// at the points where stopping leaves nothing half done, so a change that has
// begun is always finished and recorded first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/codes.hpp"
#include "base/error.hpp"

namespace vexa {

class StopSignals {
public:
    // Catches the three signals (with SA_RESTART) until destruction, which
    // puts the earlier dispositions back and forgets any signal caught.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// The first stop signal caught, if any.
std::optional<int> stopSignal() noexcept;

// Ok while no stop signal was caught; otherwise the interruption error,
// "OPERATION_INTERRUPTED_BY_SIGNAL: SIGTERM".
Status stopRequested();

Error interruptedBy(int signal);

// "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for any other.
std::string signalName(int signal);

// Readable once a stop signal has arrived (-1 when none is being caught).
// Each signal caught leaves one byte, its number, to be taken with
// takeWokenSignal, which returns nullopt when nothing is left.
int stopWakeDescriptor() noexcept;
std::optional<int> takeWokenSignal() noexcept;

}  // namespace vexa
