#include "cli/main.hpp"

namespace vexa::cli {

int mainEntry(int, char**) { return 1; }

}  // namespace vexa::cli
