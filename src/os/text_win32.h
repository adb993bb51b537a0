// Text conversions at the edge of the Windows API: the program works in
// UTF-8, the wide Windows functions take and give UTF-16.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quillon {

// UTF-8 to UTF-16. Invalid UTF-8 sequences become U+FFFD.
std::wstring WideFromUTF8(std::string_view text);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string UTF8FromWide(std::wstring_view text);

// The system's message for an error code, in UTF-8, without the trailing
// line break ("The system cannot find the file specified.").
std::string SystemErrorText(DWORD code);

}  // namespace quillon
