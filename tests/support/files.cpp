/*
 * Implements the test file helpers: a temporary directory that removes itself, whole-file reads
 * and writes with exact permission bits, a one-string rendering of a Status, and thin wrappers
 * that send atomic replacement and directory sync through fs::Dir. The two readers differ on
 * failure: readText returns an empty string, while readBytes throws.
 */
#include "files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "base/path.hpp"
#include "base/random.hpp"
#include "fs/fs.hpp"

namespace vexa::test {

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six trailing X's in place,
    // so afterwards `pattern` holds the created directory's path.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vexa-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    // The canonical form, so that paths built from it compare with the program's.
    path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
    // Errors are ignored on purpose, because a destructor that throws ends the whole test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string outcome(const Status& status) { return status ? "ok" : status.error().text(); }

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
}

void writeText(const std::string& path, std::string_view text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open()) << "open " << path;
    out << text;
    out.close();
    ASSERT_TRUE(out.good()) << "write " << path;
    // chmod runs after the write so that the final mode is exactly `mode`, not `mode` masked by
    // the umask that applied when the file was created.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << "chmod " << path;
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    // lstat reports a symlink's own bits. The mask 07777 keeps the permission, setuid, setgid and
    // sticky bits and drops the file-type bits.
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

Status atomicFile(std::string_view path, ByteView data, mode_t mode) {
    auto dir = fs::Dir::open(parentDir(path));
    if (!dir) {
        // Said as the creation of the temporary file, which is what failed.
        const std::string temp = std::string(fs::tempPrefix) + randomDigits();
        return failSystem("open", joinPath(parentDir(path), temp), dir.error().errnum());
    }
    return dir->replace(baseName(path), data, mode);
}

Status syncDirectory(std::string_view dir) {
    auto opened = fs::Dir::open(dir);
    if (!opened) return fail(std::move(opened.error()));
    return opened->sync();
}

}  // namespace vexa::test
