/*
 * Reads and writes the ledger file in a proven state directory. readLedger starts from the empty
 * ledger and only replaces it after the state directory's custody, a bounded read, the read file's
 * own status, decoding, shape and each entry have all passed. writeLedger encodes the whole
 * ledger, replaces the file, then re-checks custody of what now stands under the name.
 */
#include "state/ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/path.hpp"
#include "base/scope.hpp"
#include "catalog/input.hpp"
#include "record/json_read.hpp"
#include "record/json_write.hpp"
#include "state/custody.hpp"
#include "state/durable.hpp"

namespace vexa {
namespace {

Status checkShape(const Ledger& ledger, Scope scope) {
    // Schema must match exactly, the scope must be known and equal to the requested one, and
    // Entries non-null with at most 512 entries; emptyLedger passes for any known scope.
    if (ledger.Schema != ledgerSchema || scope == Scope::unknown || ledger.Scope != scope || !ledger.Entries ||
        ledger.Entries->size() > maxLedgerEntries) {
        return fail(ledgerShapeInvalid);
    }
    return {};
}

bool validEntry(const std::string& key, const Managed& entry) {
    // The map key must equal entryKey of its entry, so an entry filed under another key is
    // refused.
    return validPin(entry.SHA256) && key == entryKey(entry) && entry.Role != Role::unknown &&
           validPin(entry.CatalogSHA256) && entry.State != EntryState::unknown;
}

}  // namespace

// Entries holds an empty map, not nullopt, so callers may dereference it.
Ledger emptyLedger(Scope scope) { return Ledger{.Schema = std::string{ledgerSchema}, .Scope = scope, .Entries = {{}}}; }

Result<Ledger> readLedger(std::string_view dir, Scope scope) {
    Ledger ledger = emptyLedger(scope);

    auto state = ensureStateDirectory(dir, scope, false);
    if (!state) {
        // No state directory yet: nothing was ever recorded.
        if (state.error().notFound()) return ledger;
        return fail(state.error());
    }
    auto file = state->read(ledgerFileName, ledgerBound);
    if (!file) {
        if (file.error().notFound()) return ledger;
        return fail(file.error());
    }
    // The custody of the very file that was read.
    if (Status custody = checkLedgerStatus(file->status, scope); !custody) return fail(custody.error());

    // Decoding fills the ledger prefilled by emptyLedger; checkShape then judges what the document
    // set, including "entries": null.
    if (Status decoded = decodeClosed(asText(file->data), ledger); !decoded) return fail(decoded.error());
    if (Status shape = checkShape(ledger, scope); !shape) return fail(shape.error());
    for (const auto& [key, entry] : *ledger.Entries) {
        if (!validEntry(key, entry)) return fail(ledgerEntryInvalid);
    }
    return ledger;
}

Status writeLedger(const fs::Dir& dir, const Ledger& ledger) {
    std::string text = encodeJson(ledger);
    text += '\n';
    const mode_t mode = ledger.Scope == Scope::system ? 0644 : 0600;
    if (Status written = dir.replace(ledgerFileName, asBytes(text), mode); !written) return written;
    // Custody is judged on the entry now under the name, after the replace.
    auto status = dir.statEntry(ledgerFileName);
    if (!status) return fail(status.error());
    return checkLedgerStatus(*status, ledger.Scope);
}

Status writeLedger(std::string_view dir, const Ledger& ledger) {
    auto opened = fs::Dir::open(dir);
    if (!opened) return fail(opened.error());
    return writeLedger(*opened, ledger);
}

Status checkLedgerStatus(const struct stat& status, Scope scope) {
    const uid_t expectedOwner = scope == Scope::system ? 0 : ::geteuid();
    // Root owns it at system scope, the effective user otherwise; 0644 passes, while 0664 fails on
    // its group-write bit.
    if (status.st_uid != expectedOwner || !S_ISREG(status.st_mode) || (status.st_mode & 022) != 0) {
        return fail(ledgerFileCustodyInvalid);
    }
    return {};
}

Status checkLedgerFile(std::string_view path, Scope scope) {
    auto dir = fs::Dir::open(parentDir(path));
    // A parent that cannot be opened is reported as an lstat of the path itself, keeping the
    // system's error number.
    if (!dir) return fail(Error::system("lstat", path, dir.error().errnum()));
    auto status = dir->statEntry(baseName(path));
    if (!status) return fail(status.error());
    return checkLedgerStatus(*status, scope);
}

}  // namespace vexa
