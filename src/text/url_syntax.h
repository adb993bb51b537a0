// The pieces of URL syntax that the URL rules of the HTTPS client and the
// hiding of user information both read: schemes, user information, host
// name characters and percent-decoding. Pure functions over text.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The user information of a URL or proxy text: what stands before its last
// "@", after the scheme and "://" when there are those; empty when there
// is no "@".
std::string_view UserInfo(std::string_view url_text);

// Every "%HH" decoded; a "%" without two hexadecimal digits stays.
std::string PercentDecoded(std::string_view text);
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsUrlScheme(std::string_view text);
// What a host name may hold; bytes beyond ASCII for international names.
bool IsHostNameChar(char c);

}  // namespace quillon
