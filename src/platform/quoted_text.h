// A text as a double-quoted literal, for messages that quote file content.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The text between double quotes, with quotes and backslashes escaped,
// \a \b \f \n \r \t \v for those controls, \xHH for other ASCII controls and
// for bytes that are not UTF-8, and \uHHHH or \UHHHHHHHH for other
// characters that do not print (for example U+00A0 or U+FEFF).
std::string QuotedText(std::string_view text);

}  // namespace quillon
