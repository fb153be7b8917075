// Custody checks: proofs from file status that nobody but root (or, at user
// scope, the operator) could have prepared or could change a place that the
// installer trusts. Nothing here repairs anything: no mode, owner or link is
// ever changed. The only side effect is the optional creation of a missing
// state directory in ensureStateDirectory.
//
// Each proof is made on descriptors: the path is walked from "/" without
// following any symbolic link, every level's status is taken from the
// descriptor the walk holds, and a proven directory is handed back as that
// descriptor, so the caller works in exactly the place that was proven.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/scope.hpp"
#include "fs/fs.hpp"

namespace vexa {

// "NATIVE_PATH_NOT_ROOT_OWNED" unless the status is owned by user id 0.
Status checkRootOwner(const struct stat& status);

// Proves that an installer-owned directory and every directory above it are
// in safe custody for the scope (the system scope has the system rules, any
// other the user rules). With `create`, missing levels are first created with
// 0755 (system) or 0700 (user) under the umask; existing ones are untouched.
//
// Codes: "STATE_DIRECTORY_CUSTODY_INVALID", "STATE_DIRECTORY_OWNER_INVALID",
// "STATE_ANCESTOR_INVALID", "STATE_ANCESTOR_WRITABLE_OR_FOREIGN"; a failure to
// create or to lstat the directory itself is the system's own error.
//
// The ancestor walk ends at "/". A relative path can never reach "/", so it
// is refused up front with "STATE_ANCESTOR_INVALID", before anything is created.
// An ancestor that is a symbolic link is "STATE_ANCESTOR_INVALID", unless the
// directory behind it has a fault of its own: the directory is judged first.
Result<fs::Dir> ensureStateDirectory(std::string_view path, Scope scope, bool create);

// ensureStateDirectory for `path`, the state directory `stateDir` or a
// directory inside it, judged in the state directory's order wherever the
// walk goes: first the state directory itself (type and mode, then owner),
// then its ancestors, and only then `path` by the same rules as the state
// directory, then the levels between the two. So a linked or open state
// directory is named as such, not as an ancestor of the directory inside
// it. A `path` outside `stateDir` is proven as ensureStateDirectory does.
Result<fs::Dir> ensureStateDirectoryWithin(std::string_view stateDir, std::string_view path, Scope scope, bool create);

// What ensureStateDirectory with creation would refuse, found without
// creating anything: an existing directory gets the whole proof; of a
// missing one (in whole or in part) the levels that exist are judged as
// its ancestors, since the missing ones would be created in the scope's
// custody. A failure of the creation itself cannot be known beforehand.
Status checkStateDirectoryBeforeCreation(std::string_view path, Scope scope);

// Proves that a distribution trust-anchor directory and every directory above
// it are root-owned directories that group and others cannot write.
// Codes: "LINUX_ANCHOR_DIRECTORY_INVALID" (missing, not a directory, a link, or
// group/other-writable; checked before the owner), "NATIVE_PATH_NOT_ROOT_OWNED".
// A relative path is refused with "LINUX_ANCHOR_DIRECTORY_INVALID".
Result<fs::Dir> safeAnchorDirectory(std::string_view path);

// safeAnchorDirectory for a reader to whom a missing directory is an empty
// one: nullopt when some level of the path does not exist, else exactly the
// proof above.
Result<std::optional<fs::Dir>> existingAnchorDirectory(std::string_view path);

// The anchor rules above applied to the levels of a walk that has already
// been made (their status taken now), for callers that must read in the
// directory before its custody is judged.
Status checkAnchorLevels(const fs::Walk& walked);

// Proves a directory that metrics files are written into (the node
// exporter's textfile directory): the directory itself is a directory owned
// by root or by the effective user that group and others cannot write, and
// no level of the path is a symbolic link or writable by group or others
// (root's sticky directories excepted, as above a state directory). The
// levels above may belong to any account: Debian's exporter directory lies
// in the exporter's own /var/lib/prometheus, and what is written lands in
// the proven descriptor whatever is renamed above it afterwards.
// Codes: "METRICS_DIRECTORY_INVALID: <path>" for a relative path, a link,
// a non-directory, a foreign owner or a level open to writing by others;
// "METRICS_DIRECTORY_INVALID: <path>: <system error>" for a level that
// cannot be opened (a missing directory reads "... No such file or
// directory"). Nothing is created.
Result<fs::Dir> metricsDirectory(std::string_view path);

}  // namespace vexa
