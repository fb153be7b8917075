// Output files of the tool: created new, never over an existing entry, and
// never left behind half-written under their final name.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vexa::tool {

// Writes `data` to a temporary file beside `path`, flushes it, and gives it
// the name `path` with link(2), which fails when anything of that name
// exists (the existing entry stays as it was). The temporary file is removed
// on every way out; the directory is flushed after the link. `mode` is set
// exactly, whatever the umask.
Status writeNewFile(const std::string& path, ByteView data, mode_t mode);

// A new, empty, private directory beside `target`, for building `target`
// whole before it gets its name.
Result<std::string> makeStagingDirectory(const std::string& target);

// Gives the staging directory the name `target` (renameat2 with
// RENAME_NOREPLACE: an existing `target` of any kind is never replaced),
// with `mode`, and flushes the parent.
Status publishDirectory(const std::string& staging, const std::string& target, mode_t mode);

// Removes a directory tree this tool made; errors are ignored.
void removeTree(const std::string& path) noexcept;

}  // namespace vexa::tool
