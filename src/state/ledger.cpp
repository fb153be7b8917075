#include "state/ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "catalog/input.hpp"
#include "catalog/json.hpp"
#include "core/json_write.hpp"
#include "core/path.hpp"
#include "core/scope.hpp"
#include "state/custody.hpp"
#include "state/durable.hpp"

namespace vexa {
namespace {


bool knownRole(std::string_view role) noexcept { return role == "root" || role == "intermediate"; }

bool knownState(std::string_view state) noexcept {
    return state == added || state == removed || state == addPrepared || state == removePrepared;
}

Status checkShape(const Ledger& ledger, std::string_view scope) {
    if (ledger.Schema != ledgerSchema || ledger.Scope != scope || !ledger.Entries ||
        ledger.Entries->size() > maxLedgerEntries) {
        return fail(std::string{ledgerShapeInvalid});
    }
    return {};
}

bool validEntry(const std::string& key, const Managed& entry) {
    return validPin(entry.SHA256) && key == entryKey(entry) && knownRole(entry.Role) &&
           validPin(entry.CatalogSHA256) && knownState(entry.State);
}

}  // namespace

Ledger emptyLedger(std::string_view scope) {
    return Ledger{.Schema = std::string{ledgerSchema}, .Scope = std::string{scope}, .Entries = {{}}};
}

Result<Ledger> readLedger(std::string_view dir, std::string_view scope) {
    Ledger ledger = emptyLedger(scope);

    const std::string dirPath{dir};
    struct stat status {};
    if (::lstat(dirPath.c_str(), &status) != 0 && errno == ENOENT) return ledger;
    if (Status custody = ensureStateDirectory(dir, scope, false); !custody) return fail(std::move(custody.error()));

    const std::string path = joinPath(dir, ledgerFileName);
    Result<Bytes> data = readRegular(path, ledgerBound);
    if (!data) {
        if (data.error().notFound()) return ledger;
        return fail(std::move(data.error()));
    }
    if (Status custody = checkLedgerFile(path, scope); !custody) return fail(std::move(custody.error()));

    if (Status decoded = decodeClosed(asText(*data), ledger); !decoded) return fail(std::move(decoded.error()));
    if (Status shape = checkShape(ledger, scope); !shape) return fail(std::move(shape.error()));
    for (const auto& [key, entry] : *ledger.Entries) {
        if (!validEntry(key, entry)) return fail(std::string{ledgerEntryInvalid});
    }
    return ledger;
}

Status writeLedger(std::string_view dir, const Ledger& ledger) {
    std::string text = encodeJson(ledger);
    text += '\n';
    const mode_t mode = isSystemScope(ledger.Scope) ? 0644 : 0600;
    const std::string path = joinPath(dir, ledgerFileName);
    if (Status written = atomicFile(path, asBytes(text), mode); !written) return written;
    return checkLedgerFile(path, ledger.Scope);
}

Status checkLedgerFile(std::string_view rawPath, std::string_view scope) {
    const std::string path{rawPath};
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return failSystem("lstat", path, errno);
    const uid_t expectedOwner = isSystemScope(scope) ? 0 : ::geteuid();
    if (status.st_uid != expectedOwner || !S_ISREG(status.st_mode) || (status.st_mode & 022) != 0) {
        return fail(std::string{ledgerFileCustodyInvalid});
    }
    return {};
}

}  // namespace vexa
