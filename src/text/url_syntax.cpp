#include "text/url_syntax.h"

#include <algorithm>

#include "text/ascii.h"

namespace quillon {

bool IsHostNameChar(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsUrlScheme(std::string_view s) {
  if (s.empty() || !IsAsciiAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsAsciiHexDigit(s[i + 1]) && IsAsciiHexDigit(s[i + 2])) {
      out += static_cast<char>(AsciiHexValue(s[i + 1]) * 16 + AsciiHexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view UserInfo(std::string_view url_text) {
  if (const size_t sep = url_text.find("://");
      sep != std::string_view::npos && IsUrlScheme(url_text.substr(0, sep))) {
    url_text.remove_prefix(sep + 3);
  }
  const size_t at = url_text.rfind('@');
  if (at == std::string_view::npos) return {};
  return url_text.substr(0, at);
}

}  // namespace quillon
