// The end of every run: the receipt completed, serialised, written into the
// requested new files and to standard output, and the exit status.
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/command_line.hpp"
#include "base/error.hpp"
#include "record/shared_records.hpp"

namespace vexa::cli {

// Who owns a new receipt file. A root elevated child hands its transport
// receipt to the owner of the operator's elevation directory, so that the
// unprivileged parent can read it back; every other file stays the creator's.
enum class Ownership { creator, parentOwner };

// Creates `path` as a new file (mode 0600 before the umask) holding exactly
// `data`, flushed to stable storage, complete under its name or not there. The lexical parent must be a real
// directory, not a symbolic link ("OUTPUT_PARENT_INVALID"); the file is
// created inside that very directory and never through a link or over an
// existing entry. With Ownership::parentOwner, a root process gives the file
// to the directory's owner and group when another user owns the directory.
Status exclusivePublicFile(std::string_view path, ByteView data, Ownership ownership = Ownership::creator);

// The receipt of a run that produced none: a failed receipt with the
// command, profile and dry-run flag as far as they were parsed.
Receipt minimalReceipt(const Options& options);

struct OutputStreams {
    int out = STDOUT_FILENO;
    int err = STDERR_FILENO;
};

// Completes `receipt` (the minimal one when it has no schema; status
// "failed" and the error text when there is an error), writes it to the
// receipt and transport receipt files of `options` and to standard output,
// and returns the exit status: 0 only when there was a receipt and no error
// and every write succeeded.
int finishRun(const Options& options, Receipt receipt, const std::optional<Error>& error, OutputStreams streams = {});

}  // namespace vexa::cli
