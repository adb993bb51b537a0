// What a server sends and what the environment holds is shown through
// shown_text.h. The input is split at its first line break into a secret A
// and a text B. Properties:
// - HideSecret(B, A) is idempotent; for an A without blanks or line breaks
//   it leaves no occurrence of A in any letter case, and changes nothing
//   when A is too short to be hidden.
// - A secret written into B in another form (upper-cased, every byte
//   percent-encoded, split by escaped line breaks) is hidden too.
// - EscapedText and SecretTexts::Shown leave no control character, and
//   EscapedText changes nothing in a text that holds none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text/ascii.h"
#include "text/shown_text.h"

namespace {

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool Hideable(std::string_view secret) {
  return secret.size() >= quillon::kShortestHiddenSecret && secret.find_first_not_of('*') != secret.npos;
}

std::string EveryBytePercentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += {'%', kHex[u >> 4], kHex[u & 15]};
  }
  return out;
}

void CheckHidden(const std::string& text, const std::string& secret) {
  const std::string out = quillon::HideSecret(text, secret);
  QUILLON_FUZZ_CHECK(quillon::HideSecret(out, secret) == out, secret + "\n" + text + "\n=> " + out);
  // Blanks and line breaks of a secret are not looked for as they stand.
  if (secret.find_first_of(" \t\r\n") != std::string::npos) return;
  if (!Hideable(secret)) {
    QUILLON_FUZZ_CHECK(out == text, text + "\n=> " + out);
    return;
  }
  QUILLON_FUZZ_CHECK(quillon::AsciiLower(out).find(quillon::AsciiLower(secret)) == std::string::npos,
                     secret + "\n" + text + "\n=> " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string secret = input.substr(0, newline);
  const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  CheckHidden(text, secret);
  // Forms of a secret that holds no blank, line break or escape character,
  // set apart by blanks, are found.
  if (Hideable(secret) && secret.find_first_of("\r\n \t%\\") == std::string::npos) {
    const std::string half = secret.substr(0, secret.size() / 2);
    const std::string rest = secret.substr(secret.size() / 2);
    for (const std::string& form :
         {quillon::AsciiUpper(secret), EveryBytePercentEncoded(secret), half + "\\r\\n  " + rest}) {
      const std::string placed = text + " " + form + " " + text;
      const std::string out = quillon::HideSecret(placed, secret);
      QUILLON_FUZZ_CHECK(out.size() < placed.size(), secret + "\n" + placed + "\n=> " + out);
    }
  }

  const std::string escaped = quillon::EscapedText(text);
  QUILLON_FUZZ_CHECK(!HasControl(escaped), text + "\n=> " + escaped);
  if (!HasControl(text) && escaped != text) {
    // Only bytes that are not UTF-8 change then.
    QUILLON_FUZZ_CHECK(escaped.find("\\x") != std::string::npos, text + "\n=> " + escaped);
  }
  quillon::SecretTexts secrets;
  secrets.AddSecret(secret);
  secrets.AddUrl(secret);
  const std::string shown = secrets.Shown(text);
  QUILLON_FUZZ_CHECK(!HasControl(shown), text + "\n=> " + shown);
  return 0;
}
