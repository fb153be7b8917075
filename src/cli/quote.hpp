// Double-quoted text with backslash escapes, the form in which the option
// parser shows values in its messages and defaults in its usage listing.
#pragma once

#include <string>
#include <string_view>

namespace vexa::cli {

// Quotes `text`: '"' and '\\' are escaped; \a \b \f \n \r \t \v by name;
// other control characters and each byte that is not valid UTF-8 as \xHH;
// invisible code points (separators other than the ASCII space, format
// characters, C1 controls, surrogates, private use) as \uHHHH or \UHHHHHHHH.
// Every other character, unassigned ones included, is written as it is.
std::string quoteText(std::string_view text);

}  // namespace vexa::cli
