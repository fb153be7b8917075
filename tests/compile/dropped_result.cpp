// Compiled, not run, by the tests of CMakeLists.txt beside it: with
// DROP_STATUS or DROP_RESULT a caller ignores what an operation returned,
// which the build must refuse; without either, every result is read and the
// file compiles.
#include "base/error.hpp"

namespace {

vexa::Status check(bool good) {
    if (!good) return vexa::fail("CHECK_FAILED");
    return {};
}

vexa::Result<int> count(bool good) {
    if (!good) return vexa::fail("COUNT_FAILED");
    return 1;
}

}  // namespace

int main() {
#if defined(DROP_STATUS)
    check(false);
#elif defined(DROP_RESULT)
    count(false);
#endif
    const vexa::Status checked = check(true);
    const vexa::Result<int> counted = count(true);
    return checked && counted && *counted == 1 ? 0 : 1;
}
