#include "elevation/elevate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/path.hpp"
#include "base/scope.hpp"
#include "base/stop_signals.hpp"
#include "catalog/input.hpp"
#include "elevation/elevation_directory.hpp"
#include "elevation/trusted_utility.hpp"
#include "engine/execute.hpp"
#include "process/process.hpp"
#include "record/json_read.hpp"

namespace vexa {
namespace {

Elevation failure(Error error, std::string_view reason = {}) {
    return {Receipt{}, std::string(reason), std::move(error)};
}

Elevation childFailure(Receipt receipt, std::string_view code) {
    return {std::move(receipt), {}, Error::code(std::string(code))};
}

// A terminal is a character device; so is the null device, which lets an
// unattended caller through to sudo's own refusal to ask.
bool standardInputIsCharacterDevice() {
    struct stat status {};
    return ::fstat(STDIN_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
}

// Reads the child's receipt back and judges it. `childFailed` says whether the
// sudo run that started the child failed.
Elevation takeOver(const std::string& transport, bool childFailed) {
    Result<Bytes> bytes = readRegular(transport, transportReceiptBound);
    if (!bytes) return failure(Error::code(std::string(elevatedResultMissing) + ": transport=" + transport));

    Receipt receipt;
    if (Status decoded = decodeClosed(asText(*bytes), receipt); !decoded) {
        return {std::move(receipt), {}, std::move(decoded.error())};
    }
    if (receipt.Schema != receiptSchema || receipt.Store.Scope != Scope::system) {
        return childFailure(std::move(receipt), elevatedResultInvalid);
    }
    if (childFailed || receipt.Status != ReceiptStatus::completed) {
        return childFailure(std::move(receipt), elevatedOperationFailed);
    }
    return {std::move(receipt), {}, std::nullopt};
}

}  // namespace

std::vector<std::string> elevatedRunArguments(std::string_view executable, const Options& options,
                                              std::string_view transportPath) {
    std::vector<std::string> args = {"-n", "--", std::string(executable)};
    std::vector<std::string> child = childArguments(options, transportPath);
    args.insert(args.end(), std::make_move_iterator(child.begin()), std::make_move_iterator(child.end()));
    return args;
}

Elevation elevate(const Options& options) {
    auto sudo = trustedUtility(std::string(elevationUtility));
    if (!sudo) {
        const bool missing = sudo.error().isUnavailable();
        return failure(std::move(sudo.error()), missing ? elevationUnavailable : std::string_view{});
    }

    Result<std::string> executable = executablePath();
    if (!executable) return failure(std::move(executable.error()));

    if (!standardInputIsCharacterDevice()) {
        return failure(Error::code(std::string(noInteractiveTerminal)), interactiveElevationUnavailable);
    }

    // Armed from here on: every way out removes the directory until the
    // credential check has passed.
    Result<ElevationDirectory> directory = ElevationDirectory::create();
    if (!directory) return failure(std::move(directory.error()));
    const std::string transport = joinPath(directory->path(), transportReceiptName);

    if (Status go = stopRequested(); !go) return failure(std::move(go.error()));
    if (Status validated = runInteractive(*sudo, {"-v"}); !validated) {
        return failure(std::move(validated.error()), elevationDenied);
    }

    if (Status go = stopRequested(); !go) return failure(std::move(go.error()));
    // The child may change the system from now on: whatever it leaves stays
    // for the operator unless it completed. A stop signal that reaches this
    // process is passed on to sudo, which hands it to the child; the child
    // stops cleanly and its receipt comes back as any other.
    directory->disarm();
    const bool childFailed = !runInteractive(*sudo, elevatedRunArguments(*executable, options, transport));

    Elevation result = takeOver(transport, childFailed);
    if (!result.error) directory->arm();
    return result;
}

}  // namespace vexa
