#include "cli/receipt_output.hpp"

#include <unistd.h>

#include <exception>
#include <string>

#include "base/build_info.hpp"
#include "base/codes.hpp"
#include "base/path.hpp"
#include "fs/fs.hpp"
#include "record/json_write.hpp"

namespace vexa::cli {
namespace {

constexpr std::string_view stdoutName = "/dev/stdout";

// The last element of `path` as written; "." when it ends in a separator,
// so that creating it fails as an existing entry.
std::string finalName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string name{slash == std::string_view::npos ? path : path.substr(slash + 1)};
    return name.empty() ? "." : name;
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + '\n';
    (void)fs::writeAll(fd, asBytes(text), "");
}

}  // namespace

Status exclusivePublicFile(std::string_view path, ByteView data, Ownership ownership) {
    // The lexical parent, opened without following a final symbolic link.
    auto dir = fs::Dir::open(parentDir(path), false);
    if (!dir) return fail(outputParentInvalid);
    auto parent = dir->status();
    if (!parent) return fail(outputParentInvalid);

    std::optional<std::pair<uid_t, gid_t>> owner;
    if (ownership == Ownership::parentOwner && ::geteuid() == 0 && parent->st_uid != 0) {
        owner.emplace(parent->st_uid, parent->st_gid);
    }
    return dir->create(finalName(path), data, 0600, owner, path);
}

Receipt minimalReceipt(const Options& options) {
    Receipt r;
    r.Schema = std::string(receiptSchema);
    r.Version = std::string(installerVersion());
    r.At = now();
    r.Command = options.Command;
    r.Profile = options.Profile;
    r.DryRun = options.DryRun;
    r.Status = ReceiptStatus::failed;
    r.Actions = emptyList<Action>();
    r.Certificates = emptyList<CertificateObservation>();
    return r;
}

int finishRun(const Options& options, Receipt receipt, const std::optional<Error>& error, OutputStreams streams) {
    // A run that produced no receipt did not succeed, even without an error:
    // the minimal receipt says "failed" and the exit status agrees.
    bool failed = error.has_value() || receipt.Schema.empty();
    if (receipt.Schema.empty()) receipt = minimalReceipt(options);
    if (error) {
        receipt.Error = error->text();
        receipt.Status = ReceiptStatus::failed;
    }

    std::string text;
    try {
        text = encodeJson(receipt);
    } catch (const std::exception&) {
        writeLine(streams.err, std::string(receiptEncodingFailed));
        return 1;
    }
    text += '\n';

    const struct {
        const std::string& path;
        Ownership ownership;
    } files[] = {{options.Receipt, Ownership::creator}, {options.Transport, Ownership::parentOwner}};
    for (const auto& file : files) {
        if (file.path.empty()) continue;
        if (auto written = exclusivePublicFile(file.path, asBytes(text), file.ownership); !written) {
            writeLine(streams.err, std::string(receiptWriteFailed) + ": " + written.error().text());
            failed = true;
        }
    }

    // A receipt that cannot reach standard output (a full disk behind a
    // redirection, a closed pipe) is a failed run, said on standard error.
    if (auto written = fs::writeAll(streams.out, asBytes(text), stdoutName); !written) {
        writeLine(streams.err, std::string(receiptWriteFailed) + ": " + written.error().text());
        failed = true;
    }
    return failed ? 1 : 0;
}

}  // namespace vexa::cli
