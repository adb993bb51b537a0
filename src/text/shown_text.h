// Texts from outside (a server's answer, a file, the environment) as a
// message shows them: the secrets of the run hidden as "***" and control
// characters escaped, so that one value cannot show a token or password
// nor start a line of its own. Every such text that is printed, and every
// error text made from one, passes through here; pure functions over text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Secrets shorter than this are not looked for: a few letters would hide
// ordinary words, and tokens are far longer.
inline constexpr size_t kShortestHiddenSecret = 8;

// The text with every occurrence of the secret shown as "***", in each form
// an echo may give it: any letter case; any of its bytes percent-encoded
// (%HH), JSON-escaped (\" \\ \/ \n and the like, \uHHHH, a character
// beyond ASCII as one \uHHHH or a surrogate pair) or written as an HTML
// character reference (&#NNN; &#xHH; &amp; &lt; &gt; &quot; &apos;), while
// its other bytes, escapes of its own among them, stand as they are; the
// whole in UTF-16LE; split between any two of its characters by line breaks
// (CR, LF, their escapes, with blanks around them), and a line folded at a
// blank of the secret, keeping the blank or not. Overlapping echoes show as
// one "***". Nothing changes when the secret is shorter than
// kShortestHiddenSecret (blanks and line breaks not counted) or made of "*"
// only. These are the forms in which servers and proxies repeat what they
// were sent; an echo disguised on purpose (reversed, encoded twice) is not
// recognised. Linear in the length of the text, whatever the text.
std::string HideSecret(std::string_view text, std::string_view secret);

// The text with user information shown as "***": the user information of
// each known URL or proxy text (see UserInfo in url_syntax.h), raw or
// percent-decoded, wherever it stands, and that of each
// "scheme://user-info@host" in the text. User information shorter than
// kShortestHiddenSecret is hidden only where it stands before "@" and its
// host. A password may hold "@", ":", "/" or "%" and still be found, as
// long as its URL is among the known ones.
std::string HideUserInfo(std::string_view text, const std::vector<std::string>& known);

// The text as one line of a message shows it: control characters (below
// U+0020, and U+007F to U+009F) written as escapes (\n, \t, \x1b, \u0085),
// bytes that are not UTF-8 as \xHH; everything else stays.
std::string EscapedText(std::string_view text);

// EscapedText, but a line break that ends the text stays: a finished
// message whose line ends there.
std::string EscapedMessage(std::string_view text);

// A URL or API host as a message shows it: its user information "***",
// control characters escaped.
std::string ShownUrl(std::string_view url);
// The same, the secret (a token the host holds) hidden too, as HideSecret
// hides it.
std::string ShownUrl(std::string_view url, std::string_view secret);

// What the texts of one request must not show.
class SecretTexts {
 public:
  // A token or password, hidden in every form HideSecret knows.
  void AddSecret(std::string_view secret);
  // A URL or proxy setting whose user information is hidden (HideUserInfo).
  void AddUrl(std::string_view url);

  // The text with the secrets and the user information of the known URLs
  // hidden; other text stays as it is. For what a server sent, which the
  // caller still reads.
  std::string HideKnown(std::string_view text) const;
  // HideKnown, the user information of every URL in the text hidden too,
  // and control characters escaped: an error text as a message shows it.
  std::string Shown(std::string_view text) const;

 private:
  // The passes of HideKnown until nothing changes, with every_url those of
  // Shown (the user information of every URL in the text) too.
  std::string Hidden(std::string_view text, bool every_url) const;

  std::vector<std::string> secrets_;
  std::vector<std::string> urls_;
};

}  // namespace quillon
