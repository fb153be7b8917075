/*
 * Treats the process as privileged only when its effective user id is root.
 */
#include "base/identity.hpp"

#include <unistd.h>

namespace vexa {

bool isPrivileged() noexcept { return ::geteuid() == 0; }

}  // namespace vexa
