// A text as a quoted literal, for messages that quote what a user gave:
// file content, arguments, option letters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// The text between two `quote` characters (a double quote unless another
// is given), with that quote and backslashes escaped,
// \a \b \f \n \r \t \v for those controls, \xHH for other ASCII controls and
// for bytes that are not UTF-8, and \uHHHH or \UHHHHHHHH for other
// characters that do not print (for example U+00A0 or U+FEFF).
std::string QuotedText(std::string_view text, char quote = '"');

// Decodes one UTF-8 sequence at the front of `s` (which is not empty) into
// `*out`; returns its length, or 0 when the bytes there are not a valid,
// shortest-form encoding of a code point.
size_t DecodeUTF8(std::string_view s, char32_t* out);

}  // namespace quillon
