// UTF-8 decoding and Unicode white space, for the text forms that measure,
// escape or trim what a user or a server wrote.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon {

// Decodes one UTF-8 sequence at the front of `s` (which is not empty) into
// `*out`; returns its length, or 0 when the bytes there are not a valid,
// shortest-form encoding of a code point.
size_t DecodeUTF8(std::string_view s, char32_t* out);

// White space in Unicode's sense: \t \n \v \f \r, the space, NEL, NO-BREAK
// SPACE and the other space separators.
bool IsUnicodeSpace(char32_t r);

// The text without the white space at its start or end; a byte that is not
// part of valid UTF-8 is never white space.
std::string_view TrimUnicodeSpaceLeft(std::string_view text);
std::string_view TrimUnicodeSpaceRight(std::string_view text);
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace quillon
