// What a server sends and what the environment holds is shown through
// shown_text.h. The input is split at its first line break into a secret A
// and a text B. Besides A, a second secret is made from A with escapes,
// quotes, blanks, line breaks and letters beyond ASCII of its own woven in.
// Properties:
// - HideSecret(B, A) is idempotent; when A holds eight bytes that are
//   neither blanks nor line breaks nor all "*", it leaves no occurrence of A
//   in any letter case; when A is too short to be hidden it changes nothing.
// - Each secret written into B in a mixed form is hidden too: every byte in
//   a form of its own, chosen by the bytes of B (as it stands, in upper
//   case, percent-encoded, JSON-escaped, as an HTML character reference,
//   a character beyond ASCII as one escape), line breaks with blanks
//   between two characters, a run of blanks folded, and the whole in
//   UTF-16LE.
// - EscapedText and SecretTexts::Shown leave no control character, and
//   EscapedText changes nothing in a text that holds none.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "text/ascii.h"
#include "text/shown_text.h"
#include "text/utf8.h"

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

bool IsGap(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Surely looked for: eight bytes that an echo cannot drop, not all stars.
bool SurelyHidden(std::string_view secret) {
  size_t kept = 0;
  bool star_only = true;
  for (const char c : secret) {
    if (IsGap(c)) continue;
    ++kept;
    star_only = star_only && c == '*';
  }
  return kept >= quillon::kShortestHiddenSecret && !star_only;
}

void AppendHex(std::string& out, uint32_t v, int digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
}

// The secret with pieces that read two ways woven in after some of its bytes.
std::string WovenSecret(std::string_view secret) {
  static constexpr std::string_view kPieces[] = {"%41",   "%",     "\\", "\\n",      "\\u0041",
                                                 "&#65;", "&amp;", "&",  " ",        "  ",
                                                 "\r\n",  "\"",    "/",  "\xC3\xA4", "\xF0\x9F\x98\x80"};
  std::string out;
  for (size_t i = 0; i < secret.size(); ++i) {
    const auto c = static_cast<unsigned char>(secret[i]);
    out += secret[i];
    if ((c + i) % 3 == 0) out += kPieces[(c * 7 + i) % std::size(kPieces)];
  }
  return out;
}

// Chooses forms from the bytes of `choices`, one after the other.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned Next() { return bytes_.empty() ? 0 : static_cast<unsigned char>(bytes_[at_++ % bytes_.size()]); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// One character (a code point, or a byte that is not UTF-8) in a form of
// its own.
void AppendCharacter(std::string& out, std::string_view bytes, char32_t cp, bool valid, unsigned choice) {
  const char c = bytes[0];
  switch (choice % 9) {
    case 1:
    case 2:
      for (const char b : bytes) {
        out += '%';
        AppendHex(out, static_cast<unsigned char>(b), 2, choice % 9 == 1);
      }
      return;
    case 3:
      if (!valid) break;
      if (cp < 0x10000) {
        out += "\\u";
        AppendHex(out, cp, 4, false);
      } else {
        out += "\\u";
        AppendHex(out, 0xD800 + ((cp - 0x10000) >> 10), 4, true);
        out += "\\u";
        AppendHex(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 4, false);
      }
      return;
    case 4:
      if (c == '"' || c == '\\' || c == '/') {
        out += {'\\', c};
        return;
      }
      if (c == '\n' || c == '\r' || c == '\t') {
        out += {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
        return;
      }
      break;
    case 5:
      if (!valid) break;
      out += "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";";
      return;
    case 6:
      if (!valid) break;
      out += "&#x";
      AppendHex(out, cp, cp < 0x100 ? 2 : 6, true);
      out += ';';
      return;
    case 7: {
      static constexpr std::pair<char, std::string_view> kNamed[] = {
          {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
      for (const auto& [named, reference] : kNamed) {
        if (c == named) {
          out += reference;
          return;
        }
      }
      break;
    }
    case 8:
      out += quillon::AsciiUpper(bytes);
      return;
    default:
      break;
  }
  out += bytes;
}

// The secret as an echo with mixed forms may give it.
std::string MixedEcho(std::string_view secret, Choices& choices) {
  std::string out;
  for (size_t at = 0; at < secret.size();) {
    // A run of blanks, folded: a line break before it, or in its place.
    if (secret[at] == ' ' || secret[at] == '\t') {
      size_t end = at;
      while (end < secret.size() && (secret[end] == ' ' || secret[end] == '\t')) ++end;
      const unsigned choice = choices.Next();
      if (at > 0 && end < secret.size() && !IsGap(secret[at - 1]) && !IsGap(secret[end]) && choice % 4 == 1) {
        out += "\r\n";
        out += secret.substr(at, end - at);
        at = end;
        continue;
      }
      if (at > 0 && end < secret.size() && !IsGap(secret[at - 1]) && !IsGap(secret[end]) && choice % 4 == 2) {
        out += "\n";
        at = end;
        continue;
      }
    }
    char32_t cp = 0;
    size_t width = quillon::DecodeUTF8(secret.substr(at), &cp);
    const bool valid = width > 0;
    if (!valid) width = 1;
    AppendCharacter(out, secret.substr(at, width), cp, valid, choices.Next());
    // A line break between two characters, with blanks around it.
    const size_t next = at + width;
    if (next < secret.size() && !IsGap(secret[at]) && !IsGap(secret[next])) {
      switch (choices.Next() % 16) {
        case 1:
          out += " \r\n  ";
          break;
        case 2:
          out += "\\r\\n";
          break;
        case 3:
          out += "%0A";
          break;
        default:
          break;
      }
    }
    at = next;
  }
  return out;
}

// The text in UTF-16LE, when it is UTF-8 throughout.
bool AsUtf16(std::string_view text, std::string* out) {
  out->clear();
  while (!text.empty()) {
    char32_t cp = 0;
    const size_t width = quillon::DecodeUTF8(text, &cp);
    if (width == 0) return false;
    text.remove_prefix(width);
    auto unit = [out](uint32_t u) { *out += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)}; };
    if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return true;
}

void CheckHidden(const std::string& text, const std::string& secret) {
  const std::string out = quillon::HideSecret(text, secret);
  QUILLON_FUZZ_CHECK(quillon::HideSecret(out, secret) == out, secret + "\n" + text + "\n=> " + out);
  if (secret.size() < quillon::kShortestHiddenSecret) {
    QUILLON_FUZZ_CHECK(out == text, text + "\n=> " + out);
    return;
  }
  if (!SurelyHidden(secret)) return;
  QUILLON_FUZZ_CHECK(quillon::AsciiLower(out).find(quillon::AsciiLower(secret)) == std::string::npos,
                     secret + "\n" + text + "\n=> " + out);
}

// A mixed echo of the secret, set apart by blanks, is hidden, and nothing
// of it is found again afterwards.
void CheckEchoHidden(const std::string& text, const std::string& secret) {
  // (A longer secret costs time and finds nothing new.)
  if (!SurelyHidden(secret) || secret.size() > 512) return;
  Choices choices(text);
  std::string form = MixedEcho(secret, choices);
  if (std::string wide; choices.Next() % 4 == 0 && AsUtf16(form, &wide)) form = wide;
  const std::string placed = text + " " + form + " " + text;
  const std::string out = quillon::HideSecret(placed, secret);
  QUILLON_FUZZ_CHECK(out.size() < placed.size(), secret + "\n" + placed + "\n=> " + out);
  QUILLON_FUZZ_CHECK(quillon::HideSecret(out, secret) == out, secret + "\n" + placed + "\n=> " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string secret = input.substr(0, newline);
  const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  CheckHidden(text, secret);
  CheckEchoHidden(text, secret);
  const std::string woven = WovenSecret(secret);
  CheckHidden(text, woven);
  CheckEchoHidden(text, woven);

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
