// Random decimal digits for the names of new temporary files and directories.
// Their creation is always exclusive, so a name only has to be unlikely to be
// taken, not secret.
#pragma once

#include <string>

namespace vexa {

// The decimal text of a random 32-bit number ("2847191023").
std::string randomDigits();

}  // namespace vexa
