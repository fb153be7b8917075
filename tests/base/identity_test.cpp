/*
 * Checks that isPrivileged follows the effective user id alone; the full check runs only as root,
 * switching ids with setreuid and test::EffectiveUser.
 */
#include "base/identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/sandbox.hpp"

namespace vexa {
namespace {

using test::EffectiveUser;
constexpr uid_t operatorUid = 12345;

TEST(Identity, IsPrivilegedLooksOnlyAtTheEffectiveUser) {
    if (::geteuid() != 0) {
        EXPECT_FALSE(isPrivileged());
        GTEST_SKIP() << "needs root to switch user ids";
    }
    EXPECT_TRUE(isPrivileged());
    // The real id is not root while the effective id is, so a check of the real id would fail
    // here. Both ids return to 0 before the scoped switch.
    ASSERT_EQ(::setreuid(operatorUid, 0), 0);  // real user not root, effective user root
    EXPECT_TRUE(isPrivileged());
    ASSERT_EQ(::setreuid(0, 0), 0);
    {
        EffectiveUser user(operatorUid);
        EXPECT_FALSE(isPrivileged());
    }
    EXPECT_TRUE(isPrivileged());
}

}  // namespace
}  // namespace vexa
