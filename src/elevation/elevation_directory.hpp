// The elevation directory: a private directory of the operator's, in the
// temporary directory, into which the elevated child writes its receipt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa {

inline constexpr std::string_view elevationDirectoryPrefix = "vexa-installer-elevation-";

// The temporary directory as the platform names it: TMPDIR when set and not
// empty, else "/tmp". A relative TMPDIR is taken against the working
// directory, because the elevated child starts in "/" and must reach the
// same place.
Result<std::string> temporaryDirectory();

// Removes `path` and everything below it without following a symbolic link
// anywhere: a link is removed, never what it points to. Best effort; what
// cannot be removed stays.
void removeTree(const std::string& path);

// A new elevation directory ("vexa-installer-elevation-" + random digits,
// mode 0700 before the umask) and its armed flag: while armed, the
// directory goes with everything in it when the object goes. A new one
// starts armed.
class ElevationDirectory {
public:
    // Creates the directory in temporaryDirectory(), trying another name
    // while one is taken. Failures are the platform's ("mkdir /tmp/...: ...").
    static Result<ElevationDirectory> create();

    ElevationDirectory(ElevationDirectory&& other) noexcept;
    ElevationDirectory& operator=(ElevationDirectory&&) = delete;
    ElevationDirectory(const ElevationDirectory&) = delete;
    ElevationDirectory& operator=(const ElevationDirectory&) = delete;
    ~ElevationDirectory();

    const std::string& path() const noexcept { return path_; }
    bool armed() const noexcept { return armed_; }
    void arm() noexcept { armed_ = true; }
    void disarm() noexcept { armed_ = false; }

private:
    explicit ElevationDirectory(std::string path) : path_(std::move(path)) {}

    std::string path_;
    bool armed_ = true;
};

}  // namespace vexa
