// Small file helpers for tests.
// #include "support/files.hpp" (the vexa_test_support library).
//
//   using namespace vexa::test;
//   TempDir dir;
//   writeText(dir / "roots.pem", text, 0600);
//   EXPECT_EQ(readText(dir / "roots.pem"), text);
//   EXPECT_EQ(modeOf(dir / "roots.pem"), 0600u);
//   EXPECT_EQ(outcome(store.Refresh()), "ok");
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vexa::test {

// A fresh directory under $TMPDIR (default /tmp), removed with everything in
// it when the object goes. Throws when it cannot be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(std::string_view name) const;
    std::string operator/(std::string_view name) const { return file(name); }

private:
    std::string path_;
};

// "ok", or the error's text: one string to compare in an expectation.
std::string outcome(const Status& status);
template <class T>
std::string outcome(const Result<T>& result) {
    return result ? "ok" : result.error().text();
}

// The whole file; empty when it cannot be read.
std::string readText(const std::string& path);

// The whole file; throws std::runtime_error when it cannot be read.
Bytes readBytes(const std::string& path);

// Creates or truncates the file, writes `text` and sets exactly `mode`
// (whatever the umask or the file's earlier mode). A failure fails the test.
void writeText(const std::string& path, std::string_view text, mode_t mode = 0644);

// The permission bits of the entry itself (links not followed); 0 when missing.
mode_t modeOf(const std::string& path);

}  // namespace vexa::test
