/*
 * Catches SIGINT, SIGTERM and SIGHUP with one handler that records the first signal and writes its
 * number into a non-blocking self-pipe. The state lives in file-scope globals shared by every
 * StopSignals object; the destructor restores the saved dispositions before closing the pipe, then
 * resets the globals. stopSignal and stopRequested read the recorded signal, while a waiter polls
 * stopWakeDescriptor and drains bytes with takeWokenSignal.
 */
#include "base/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction is POSIX, not <csignal>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vexa {
namespace {

constexpr std::array stopSignals{SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t caught = 0;
// The self-pipe; written by the handler only.
volatile sig_atomic_t wakeWrite = -1;
int wakeRead = -1;
std::array<struct sigaction, stopSignals.size()> previous{};

extern "C" void noteStopSignal(int signal) {
    // write may change errno under the interrupted code, so it is saved and put back.
    const int saved = errno;
    if (caught == 0) caught = signal;
    if (wakeWrite >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // With the pipe full the non-blocking write fails and the byte is dropped instead of
        // stalling the handler.
        const ssize_t written = ::write(wakeWrite, &byte, 1);
        static_cast<void>(written);
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
    caught = 0;
    int ends[2];
    // If pipe2 fails, signals are still caught but stopWakeDescriptor stays -1.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    // One handler at a time, so the first signal is the one kept.
    for (const int signal : stopSignals) ::sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < stopSignals.size(); ++i) ::sigaction(stopSignals[i], &action, &previous[i]);
}

StopSignals::~StopSignals() {
    // Dispositions go back before the pipe closes, so no handler can write to a closed descriptor.
    for (std::size_t i = 0; i < stopSignals.size(); ++i) ::sigaction(stopSignals[i], &previous[i], nullptr);
    if (wakeRead >= 0) {
        ::close(wakeWrite);
        ::close(wakeRead);
    }
    wakeWrite = -1;
    wakeRead = -1;
    caught = 0;
}

std::optional<int> stopSignal() noexcept {
    const int signal = caught;
    if (signal == 0) return std::nullopt;
    return signal;
}

Status stopRequested() {
    if (const auto signal = stopSignal()) return fail(interruptedBy(*signal));
    return {};
}

Error interruptedBy(int signal) { return Error::code(std::string(operationInterrupted) + ": " + signalName(signal)); }

std::string signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

int stopWakeDescriptor() noexcept { return wakeRead; }

std::optional<int> takeWokenSignal() noexcept {
    unsigned char byte = 0;
    // An empty non-blocking pipe makes read fail, giving nullopt.
    if (wakeRead < 0 || ::read(wakeRead, &byte, 1) != 1) return std::nullopt;
    return static_cast<int>(byte);
}

}  // namespace vexa
