/*
 * Tests readRegular, which returns a file's bytes only when the path names a regular file no
 * larger than an inclusive byte bound, along with the SHA-256 digest text and pin validation. The
 * fixture creates a fresh temporary directory for each test and removes it afterwards. The race
 * tests install a file-layer hook that fires at the "looked" point, between examining the path and
 * opening it. There they replace or grow the file and check that readRegular reports INPUT_CHANGED
 * or INPUT_TOO_LARGE.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "catalog/input.hpp"
#include "crypto/sha256.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

class ReadRegular : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it gets the string's writable buffer
        // and dir_ takes the name it created.
        std::string tmpl = (fs::temp_directory_path() / "vexa-input-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Truncating binary output makes the file hold exactly the given bytes, even when the name
    // already exists.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Maps a success to "(no error)" so that error text can be compared without calling error() on a
// success.
std::string errorText(const Result<Bytes>& r) { return r ? std::string{"(no error)"} : r.error().text(); }

TEST_F(ReadRegular, BoundIsInclusive) {
    const std::string file = write("f", "0123456789");
    const Result<Bytes> exact = readRegular(file, 10);
    ASSERT_TRUE(exact) << errorText(exact);
    EXPECT_EQ(asText(*exact), "0123456789");

    // The 10-byte file exceeds a bound of 9, and a negative bound is refused outright.
    EXPECT_EQ(errorText(readRegular(file, 9)), "INPUT_NOT_BOUNDED_REGULAR_FILE");
    EXPECT_EQ(errorText(readRegular(file, -1)), "INPUT_NOT_BOUNDED_REGULAR_FILE");

    const Result<Bytes> empty = readRegular(write("empty", ""), 0);
    ASSERT_TRUE(empty) << errorText(empty);
    EXPECT_TRUE(empty->empty());

    // A relative path resolves against the working directory.
    const fs::path cwd = fs::current_path();
    // The working directory is process-wide, so it is restored right after the call and before any
    // assertion can leave the test early.
    fs::current_path(dir_);
    const Result<Bytes> relative = readRegular("f", 64);
    fs::current_path(cwd);
    ASSERT_TRUE(relative) << errorText(relative);
    EXPECT_EQ(relative->size(), 10u);
}

TEST_F(ReadRegular, LargerThanOneReadChunk) {
    // The last byte differs, so a read that stops early or repeats data fails the comparison.
    std::string big(200000, 'x');
    big.back() = 'y';
    const Result<Bytes> r = readRegular(write("big", big), 200000);
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(asText(*r), big);
}

TEST_F(ReadRegular, RefusesWhatIsNotARegularFileAtThePath) {
    const std::string target = write("target", "ok");
    ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);

    // /dev/null stands in for a character device.
    for (const std::string& p : {path("link"), path("fifo"), path("dir"), std::string{"/dev/null"}}) {
        EXPECT_EQ(errorText(readRegular(p, 1024)), "INPUT_NOT_BOUNDED_REGULAR_FILE") << p;
    }
    // A symbolic link to a directory holding the file is fine: only the last
    // component is refused.
    ASSERT_EQ(::symlink(dir_.c_str(), path("via").c_str()), 0);
    // The link named "via" points at the test directory, so only an intermediate component is a
    // link.
    EXPECT_TRUE(readRegular(path("via") + "/target", 1024));
}

TEST_F(ReadRegular, MissingFileKeepsTheSystemError) {
    const std::string missing = path("missing");
    const Result<Bytes> r = readRegular(missing, 1024);
    ASSERT_FALSE(r);
    // On failure the text is the call name, the path and the system message, and notFound()
    // reports the missing entry.
    EXPECT_EQ(r.error().text(), "lstat " + missing + ": No such file or directory");
    EXPECT_TRUE(r.error().notFound());

    // A missing parent directory also counts as not found.
    const Result<Bytes> under = readRegular(path("missing/x"), 1024);
    ASSERT_FALSE(under);
    EXPECT_TRUE(under.error().notFound());
}

// The look and the open are separate steps; these tests change the file
// between them, at the moment the file layer reports that it looked.
class SwapAfterLook {
public:
    // The hook's second argument is ignored, and only the "looked" point triggers the swap.
    explicit SwapAfterLook(std::function<void()> swap) {
        vexa::fs::setRaceHook([swap = std::move(swap)](std::string_view point, std::string_view) {
            if (point == "looked") swap();
        });
    }
    // Clearing the hook keeps later tests from running a lambda whose captured references are
    // gone.
    ~SwapAfterLook() { vexa::fs::setRaceHook(nullptr); }
    // A copy's destructor would clear the hook while the original is still in use.
    SwapAfterLook(const SwapAfterLook&) = delete;
    SwapAfterLook& operator=(const SwapAfterLook&) = delete;
};

TEST_F(ReadRegular, FileReplacedAfterTheLookIsRefused) {
    const std::string file = write("f", "first");
    {
        SwapAfterLook swap([&] {
            write("next", "second");
            // rename swaps in a different file under the same path, so the identity seen at the
            // look no longer matches.
            ASSERT_EQ(::rename(path("next").c_str(), file.c_str()), 0);
        });
        EXPECT_EQ(errorText(readRegular(file, 1024)), "INPUT_CHANGED");
    }
    {
        // Replaced by a symbolic link: the open does not follow it.
        SwapAfterLook swap([&] {
            ASSERT_EQ(::unlink(file.c_str()), 0);
            ASSERT_EQ(::symlink(path("target-missing").c_str(), file.c_str()), 0);
        });
        const Result<Bytes> link = readRegular(file, 1024);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text(), "open " + file + ": Too many levels of symbolic links");
    }
    // The previous case left a dangling link at the path, so it is removed and a regular file is
    // written again.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    write("f", "first");
    {
        // Replaced by a pipe with no writer: the open returns at once and the
        // identity check refuses it.
        SwapAfterLook swap([&] {
            ASSERT_EQ(::unlink(file.c_str()), 0);
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        });
        EXPECT_EQ(errorText(readRegular(file, 1024)), "INPUT_CHANGED");
    }
}

TEST_F(ReadRegular, GrowthAfterTheLookIsRefused) {
    const auto grow = [&](const std::string& file) {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "5";
    };
    const std::string file = write("f", "1234");
    {
        SwapAfterLook swap([&] { grow(file); });
        // The look sees 4 bytes within a bound of 4, but the read finds a fifth byte.
        EXPECT_EQ(errorText(readRegular(file, 4)), "INPUT_TOO_LARGE");
    }
    // Growth that stays within the bound is read whole, even past the size
    // the look announced.
    const std::string other = write("g", "1234");
    // This hook stays installed until the end of the test.
    SwapAfterLook swap([&] { grow(other); });
    // The file grows from 4 to 5 bytes, which still meets a bound of 5.
    const Result<Bytes> within = readRegular(other, 5);
    ASSERT_TRUE(within) << errorText(within);
    EXPECT_EQ(asText(*within), "12345");
}

TEST(Digest, Sha256LowerCaseHex) {
    // These are the standard SHA-256 test vectors for empty input and "abc".
    EXPECT_EQ(digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest(asBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(validPin(digest(asBytes("any"))));
}

// Only exactly 64 lowercase hex characters pass, so the cases change the length or put uppercase,
// non-hex, space or a prefix at either end.
TEST(ValidPin, ExactDigestTextOnly) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {good, true},
        {std::string(64, '0'), true},
        {"", false},
        {good.substr(1), false},
        {good + "0", false},
        {good + "00", false},
        {"A" + good.substr(1), false},
        {good.substr(0, 63) + "F", false},
        {good.substr(0, 63) + "g", false},
        {good.substr(0, 63) + " ", false},
        {"0x" + good.substr(2), false},
    };
    // The quotes make an empty text or a trailing space visible in the failure output.
    for (const Case& c : cases) EXPECT_EQ(validPin(c.text), c.valid) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vexa
