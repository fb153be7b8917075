#include "cli/receipt_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>

#include "core/build_info.hpp"
#include "core/json_write.hpp"
#include "core/path.hpp"
#include "core/unique_fd.hpp"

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

// The lexical parent, opened without following a final symbolic link, and
// what it is.
Result<UniqueFd> openParent(std::string_view path, struct stat& info) {
    const std::string parent = parentDir(path);
    UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("OUTPUT_PARENT_INVALID");
    return dir;
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + '\n';
    (void)writeAll(fd, asBytes(text), "");
}

}  // namespace

Status writeAll(int fd, ByteView data, std::string_view name) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failSystem("write", name, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status exclusivePublicFile(std::string_view path, ByteView data, Ownership ownership) {
    struct stat parent {};
    auto dir = openParent(path, parent);
    if (!dir) return std::unexpected(std::move(dir.error()));

    const std::string name = finalName(path);
    UniqueFd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return failSystem("open", path, errno);

    Status result;
    if (ownership == Ownership::parentOwner && ::geteuid() == 0 && parent.st_uid != 0 &&
        ::fchown(file.get(), parent.st_uid, parent.st_gid) != 0) {
        result = failSystem("chown", path, errno);
    }
    if (result) result = writeAll(file.get(), data, path);
    if (result && ::fsync(file.get()) != 0) result = failSystem("sync", path, errno);
    const int closeErr = file.close();
    if (result && closeErr != 0) result = failSystem("close", path, closeErr);
    return result;
}

Receipt minimalReceipt(const Options& options) {
    Receipt r;
    r.Schema = std::string(receiptSchema);
    r.Version = std::string(installerVersion());
    r.At = now();
    r.Command = options.Command;
    r.Profile = options.Profile;
    r.DryRun = options.DryRun;
    r.Status = "failed";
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
        receipt.Status = "failed";
    }

    std::string text;
    try {
        text = encodeJson(receipt);
    } catch (const std::exception&) {
        writeLine(streams.err, "RECEIPT_ENCODING_FAILED");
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
            writeLine(streams.err, "RECEIPT_WRITE_FAILED: " + written.error().text());
            failed = true;
        }
    }

    // A receipt that cannot reach standard output (a full disk behind a
    // redirection, a closed pipe) is a failed run, said on standard error.
    if (auto written = writeAll(streams.out, asBytes(text), stdoutName); !written) {
        writeLine(streams.err, "RECEIPT_WRITE_FAILED: " + written.error().text());
        failed = true;
    }
    return failed ? 1 : 0;
}

}  // namespace vexa::cli
