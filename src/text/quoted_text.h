// A text as a quoted literal (the "%q" of the program's messages), for
// what a user gave: file content, arguments, option letters; and a text
// from a server as a message shows it.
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

// The text as a message shows what a server sent: control characters
// (below U+0020, and U+007F to U+009F) written as escapes like those of
// QuotedText, and bytes that are not UTF-8 as \xHH; everything else,
// quotes and backslashes included, stays as it is. When that is longer
// than max_bytes, it ends at the last character or escape that fits,
// followed by "… (cut: N bytes in all)" with the length of the text.
std::string ShownText(std::string_view text, size_t max_bytes);

}  // namespace quillon
