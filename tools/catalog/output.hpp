// Output files of the tool: created new, never over an existing entry, and
// never left behind half-written under their final name.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vexa::tool {

// Creates `path` new with `data` through fs::Dir::create: exclusively (an
// entry of that name, of any kind, fails and stays as it was), with exactly
// `mode` whatever the umask, written and flushed; the directory is flushed
// after. The content is complete before the file gets its name where the
// file system offers unnamed files, and a failure removes what was created.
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
