// The managed-state ledger "managed.json": the installer's only proof of what
// it added to a store. Read with custody and shape checks, written whole and
// atomically, and checked for custody again after every write.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codes.hpp"
#include "base/error.hpp"
#include "fs/fs.hpp"
#include "state/ledger_records.hpp"

namespace vexa {

inline constexpr std::string_view ledgerFileName = "managed.json";
inline constexpr std::int64_t ledgerBound = 1048576;
inline constexpr std::size_t maxLedgerEntries = 512;

// The ledger of a scope before anything was recorded: the schema, the scope,
// no entries.
Ledger emptyLedger(Scope scope);

// Reads dir/"managed.json" for `scope`. A missing state directory or a
// missing file gives the empty ledger (nothing is created). Otherwise, in
// this order: the state directory's custody (ensureStateDirectory, no
// creation), the bounded read, the file's custody (checkLedgerFile), strict
// decoding, then "LEDGER_SHAPE_INVALID" (schema, scope, null entries, more
// than 512 entries) and "LEDGER_ENTRY_INVALID" (digests, key, role, state).
// On success Entries is never null.
Result<Ledger> readLedger(std::string_view dir, Scope scope);

// Replaces dir/"managed.json" atomically with the whole ledger: two-space
// indentation, entries in ascending key order, one final line feed; mode
// 0644 when the ledger's scope is "system", else 0600. Then checks the new
// file's custody for the ledger's scope; on that failure the file stays.
// Does not lock: the caller holds the operation lock.
Status writeLedger(const fs::Dir& dir, const Ledger& ledger);
// The same, with the directory opened by path.
Status writeLedger(std::string_view dir, const Ledger& ledger);

// "LEDGER_FILE_CUSTODY_INVALID" unless `path` (not followed if a link) is a
// regular file owned by root ("system") or by the effective user (any other
// scope) that neither group nor others can write. A failure to look at the
// path is the system's own error.
Status checkLedgerFile(std::string_view path, Scope scope);
// The same rule on a status already taken from the file's descriptor.
Status checkLedgerStatus(const struct stat& status, Scope scope);

}  // namespace vexa
