#include "text/shown_text.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// A token in the alphabet of Base64, whose "/" a JSON writer may escape.
constexpr std::string_view kToken = "tok/Qz7+Xv2Lr9Kp4=distinctive";

// The text in UTF-16LE, as a Windows service may send it.
std::string Utf16(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return out;
}

TEST(ShownTextTest, SecretsAreHiddenInEveryFormOfTheirEcho) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"as sent", "Bearer tok/Qz7+Xv2Lr9Kp4=distinctive!", "Bearer ***!"},
      {"twice, side by side", "tok/Qz7+Xv2Lr9Kp4=distinctivetok/Qz7+Xv2Lr9Kp4=distinctive", "******"},
      {"upper case", "TOK/QZ7+XV2LR9KP4=DISTINCTIVE", "***"},
      {"mixed case", "Tok/qZ7+xV2lR9kP4=Distinctive", "***"},
      {"percent-encoded where a URL needs it", "?t=tok%2FQz7%2BXv2Lr9Kp4%3Ddistinctive&x", "?t=***&x"},
      {"percent-encoded throughout, lower-case hex",
       "%74%6f%6b%2f%51%7a%37%2b%58%76%32%4c%72%39%4b%70%34%3d"
       "%64%69%73%74%69%6e%63%74%69%76%65",
       "***"},
      {"JSON with \\/", R"({"token":"tok\/Qz7+Xv2Lr9Kp4=distinctive"})", R"({"token":"***"})"},
      {"JSON with \\u escapes", R"("\u0074ok\u002FQz7\u002bXv2Lr9Kp4\u003ddistinctive")", R"("***")"},
      {"split by LF", "tok/Qz7+Xv2L\nr9Kp4=distinctive", "***"},
      {"split by CR LF and an indent", "tok/Qz7+Xv2L \r\n   r9Kp4=distinctive", "***"},
      {"split by escaped line breaks", R"(tok/Qz7\n+Xv2Lr9Kp4=distin\r\nctive)", "***"},
      {"split by an encoded line break", "tok/Qz7+Xv2Lr9%0D%0AKp4=distinctive", "***"},
      {"forms mixed", "TOK%2fqz7+\\nXV2lr9kp4%3D\\u0064istinctive", "***"},
      {"HTML character references, decimal", "&#116;ok&#47;Qz7&#43;Xv2Lr9Kp4&#61;distinctive", "***"},
      {"HTML character references, hexadecimal",
       "<p>&#x74;ok&#x2f;Qz7&#X2B;Xv2Lr9Kp4&#x0003D;distinctive</p>", "<p>***</p>"},
      {"UTF-16LE after an odd number of bytes", "x" + Utf16(u"tok/Qz7+Xv2Lr9Kp4=distinctive") + "!", "x***!"},
      {"UTF-16LE throughout, percent-encoded and split by a line break",
       Utf16(u"?t=tok%2FQz7%2BXv2L\r\nr9Kp4%3Ddistinctive&"), Utf16(u"?t=") + "***" + Utf16(u"&")},
      // What is not the secret stays.
      {"a prefix", "tok/Qz7+Xv2Lr9Kp4=distinct", "tok/Qz7+Xv2Lr9Kp4=distinct"},
      {"split by a blank alone", "tok/Qz7+Xv2Lr9 Kp4=distinctive", "tok/Qz7+Xv2Lr9 Kp4=distinctive"},
      {"a line break before it", "x\ntok/Qz7+Xv2Lr9Kp4=distinctive", "x\n***"},
      {"a line break after it", "tok/Qz7+Xv2Lr9Kp4=distinctive\nx", "***\nx"},
      {"other percent escapes", "100%25 of %zz", "100%25 of %zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HideSecret(c.text, kToken), c.shown);
  }
  // "\"" of a JSON string, "%20" for a blank.
  EXPECT_EQ(HideSecret(R"("abc\"defghi")", "abc\"defghi"), R"("***")");
  EXPECT_EQ(HideSecret("q=abc%20def%20ghi", "abc def ghi"), "q=***");
  // An escape that takes in the first letters of the secret does not hide it.
  EXPECT_EQ(HideSecret("%6abcdefgh!", "abcdefgh"), "%6***!");
  EXPECT_EQ(HideSecret("\\nabcdefgh", "nabcdefg"), "\\***h");
  // A secret that holds "%" or "\" is found whichever way its bytes read.
  EXPECT_EQ(HideSecret("a%25b%c\\\\d%5Cefgh", "a%b%c\\d\\efgh"), "***");
  // Too short to hide, or stars only: nothing changes.
  EXPECT_EQ(HideSecret("tok-1234", "tok-123"), "tok-1234");
  EXPECT_EQ(HideSecret("**********", "********"), "**********");
  // What a replacement brings together is hidden too.
  EXPECT_EQ(HideSecret("secret***secret**", "secret***secret**"), "***");
  EXPECT_EQ(HideSecret("a*secretxx", "*secretx"), "a***x");
}

// Secrets of other shapes: with escapes, quotes or blanks of their own, and
// with letters beyond ASCII.
TEST(ShownTextTest, SecretsOfAnyShapeAreHiddenInTheirEchoes) {
  const struct {
    const char* name;
    std::string secret;
    std::string text;
    std::string shown;
  } cases[] = {
      // A writer escapes the bytes it must and leaves the rest, the
      // secret's own escapes too.
      {"JSON-escaped quote beside a percent escape of its own", R"(ab"c%41defgh)", R"({"p":"ab\"c%41defgh"})",
       R"({"p":"***"})"},
      {"JSON-escaped slash beside a percent escape of its own", "pa/ss%2Fword", R"("pa\/ss%2Fword")",
       R"("***")"},
      {"percent-encoded with its own %", "pa/ss%2Fword", "?p=pa%2Fss%252Fword&", "?p=***&"},
      {"one of its escapes encoded, the other as it is", "%41%42-secret", "%41%2542-secret", "***"},
      {"one of its backslashes escaped, the other as it is", R"(a\b\c-secret)", R"(a\b\\c-secret)", "***"},
      {"an HTML reference of its own, JSON-escaped around it", "x&#65;/secret", R"(x&#65;\/secret)", "***"},
      // Letters beyond ASCII, as one escape for the two bytes of their UTF-8.
      {"JSON \\u for a letter beyond ASCII", "pässwort-1234", R"("p\u00e4sswort-1234")", R"("***")"},
      {"a JSON surrogate pair", "key-😀-secret", R"(key-\ud83d\uDE00-secret)", "***"},
      {"HTML references beyond ASCII", "pässwort-1234", "p&#228;sswort-1234 p&#xE4;sswort-1234", "*** ***"},
      {"UTF-16LE beyond ASCII", "pässwort-1234", Utf16(u"pässwort-1234"), "***"},
      {"named HTML references", R"(Tom & "Jerry" <3>)", "<td>Tom &amp; &quot;Jerry&quot; &lt;3&gt;</td>",
       "<td>***</td>"},
      // A line folded at a blank of the secret keeps the blank or drops it.
      {"folded at a blank", "correct horse battery", "correct\r\n horse battery", "***"},
      {"folded at a blank, which the break replaces", "correct horse battery", "correct horse\nbattery",
       "***"},
      {"folded at a blank, escaped", "correct horse battery", "correct%0D%0A%20horse battery", "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HideSecret(c.text, c.secret), c.shown);
  }
}

// What only looks like an echo, and secrets too short to be looked for.
TEST(ShownTextTest, TextsThatOnlyResembleTheSecretStay) {
  const struct {
    const char* name;
    std::string secret;
    std::string text;
  } cases[] = {
      {"words that share a short prefix", std::string(kToken), "token, tokens, tok/Qz7 and tok/Qz7+Xv2"},
      {"too short", "pw-1234", "pw-1234 PW-1234 pw%2D1234"},
      {"too short with its blank", "abc def", "abc def"},
      {"another blank", "correct horse battery", "correct  horse battery, correct\thorse battery"},
      {"a blank dropped on one line", "correct horse battery", "correcthorse battery"},
      {"references without their semicolon", "tok-secret-1", "&#x74ok-secret-1 &#116ok-secret-1"},
      {"another letter beyond ASCII", "pässwort-1234", R"(p\u00e5sswort-1234 p&#229;sswort-1234)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HideSecret(c.text, c.secret), c.text);
  }
}

TEST(ShownTextTest, TextsThatNearlyHoldTheSecretStay) {
  // Every character could begin the secret and goes on for long, and the
  // backslashes read two ways; the search still looks at each once.
  const std::string backslashes(400000, '\\');
  EXPECT_EQ(HideSecret(backslashes, std::string(600, '\\') + "x"), backslashes);
  const std::string letters(400000, 'a');
  EXPECT_EQ(HideSecret(letters, std::string(1000, 'a') + "b"), letters);
}

TEST(ShownTextTest, UserInformationIsHiddenWhereverItStands) {
  const std::string proxy = "http://user:p@ss:w/o%rd@proxy.example:3128";
  const struct {
    std::vector<std::string> known;
    const char* text;
    const char* shown;
  } cases[] = {
      // libcurl quotes a setting as it was given.
      {{proxy},
       "Unsupported proxy syntax in 'http://user:p@ss:w/o%rd@proxy.example:3128'",
       "Unsupported proxy syntax in 'http://***@proxy.example:3128'"},
      {{"user:p@ss:w/o%rd@proxy.example:3128"},
       "Unsupported proxy syntax in 'user:p@ss:w/o%rd@proxy.example:3128'",
       "Unsupported proxy syntax in '***@proxy.example:3128'"},
      // With or without the scheme, and decoded.
      {{proxy}, "proxy user:p@ss:w/o%rd@proxy.example", "proxy ***@proxy.example"},
      {{"http://us%3Aer:p%40ss@proxy:3128"}, "as us:er:p@ss, or us%3Aer:p%40ss", "as ***, or ***"},
      // A reader that splits at the first "@" names a piece of the
      // password as the proxy's host and port; the pieces are hidden where
      // they stand as names.
      {{"http://admin:Hu@nter:2/x%y@proxy:3128"},
       "Could not resolve proxy: nter; failed to connect to nter port 2; hunter 127.0.0.2",
       "Could not resolve proxy: ***; failed to connect to *** port ***; hunter 127.0.0.2"},
      {{"u:p/ss@proxy:3128"}, "Unsupported: u", "Unsupported: ***"},
      // Any URL of the text with user information.
      {{},
       "failed to parse Location header \"https://admin:hunter2@evil.example/x\"",
       "failed to parse Location header \"https://***@evil.example/x\""},
      {{},
       "Post \"https://a:b@x.example/\": via socks5h://u:v@p:1 and HTTP://c@y",
       "Post \"https://***@x.example/\": via socks5h://***@p:1 and HTTP://***@y"},
      {{}, "»https://u:p@host«", "»https://***@host«"},
      // Nothing else changes.
      {{proxy},
       "Post \"https://api.example/api\": Failed to connect to 127.0.0.1 port 1 after 0 ms",
       "Post \"https://api.example/api\": Failed to connect to 127.0.0.1 port 1 after 0 ms"},
      {{"http://proxy:3128"}, "write to admin@example.org", "write to admin@example.org"},
      {{}, "https://host/p@th and ://x@y", "https://host/p@th and ://x@y"},
      {{"http://***@proxy"}, "at http://***@proxy", "at http://***@proxy"},
      // User information too short to be looked for everywhere is hidden
      // where it stands before its host, and nowhere else.
      {{"http://a:b@proxy.example:3128"},
       "cannot reach a:b@proxy.example:3128 ('http://a:b@proxy.example:3128'), a:b@other",
       "cannot reach ***@proxy.example:3128 ('http://***@proxy.example:3128'), a:b@other"},
      {{"http://a@proxy.example"},
       "cannot reach a proxy at a@proxy.example, nor xa@proxy.example",
       "cannot reach a proxy at ***@proxy.example, nor xa@proxy.example"},
      // A replacement does not bring the secret together from its
      // neighbours.
      {{"http://***secret@proxy"}, "a***secretsecret", "a***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HideUserInfo(c.text, c.known), c.shown);
  }
}

TEST(ShownTextTest, ValuesFromOutsideShowOnOneLine) {
  const std::pair<const char*, const char*> urls[] = {
      {"vestral.example.com", "vestral.example.com"},
      {"vestral.example.com:8443/vestral", "vestral.example.com:8443/vestral"},
      {"alice:pw12345@vestral.example.com", "***@vestral.example.com"},
      {"alice:p@ss@vestral.example.com:8443", "***@vestral.example.com:8443"},
      {"vestral.example.com\n✅ API vestral.example.com answered",
       "vestral.example.com\\n✅ API vestral.example.com answered"},
      {"a\tb\x1b[31m\xC2\x85\xFF", "a\\tb\\x1b[31m\\u0085\\xff"},
  };
  for (const auto& [url, shown] : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ShownUrl(url), shown);
  }
  // A host that holds the token shows it as "***" too, in whatever form.
  EXPECT_EQ(ShownUrl("alice:pw12345@vestral.example.com/tok%2FQz7%2BXv2Lr9Kp4%3Ddistinctive/x", kToken),
            "***@vestral.example.com/***/x");
  EXPECT_EQ(ShownUrl("tok/Qz7+Xv2Lr9Kp4=distinctive@vestral.example.com", kToken), "***@vestral.example.com");
  EXPECT_EQ(ShownUrl("vestral.example.com", "short"), "vestral.example.com");
  EXPECT_EQ(EscapedText("4.2"), "4.2");
  EXPECT_EQ(EscapedText("C:\\Users\\acme\\drumlin_client.ini"), "C:\\Users\\acme\\drumlin_client.ini");
  EXPECT_EQ(EscapedText("4.2\r\n"), "4.2\\r\\n");
  // A finished message keeps the line break that ends it, and only that.
  EXPECT_EQ(EscapedMessage("unclosed section: [p\n"), "unclosed section: [p\n");
  EXPECT_EQ(EscapedMessage("unclosed section: [p\r\n"), "unclosed section: [p\\r\n");
  EXPECT_EQ(EscapedMessage("a\nb\n\n"), "a\\nb\\n\n");
}

TEST(ShownTextTest, SecretsOfARequestAreHiddenInItsTexts) {
  SecretTexts secrets;
  secrets.AddUrl("https://api.example/api");
  secrets.AddUrl("http://quillon:pa%40ss-word-1@proxy.example:3128");
  secrets.AddSecret("pa@ss-word-1");
  secrets.AddSecret(kToken);
  secrets.AddSecret("short");  // too short: stays
  const std::string text =
      "Post \"https://api.example/x?t=TOK%2FQZ7%2BXV2LR9KP4%3DDISTINCTIVE\": via "
      "http://quillon:pa%40ss-word-1@proxy.example:3128 (PA@SS-WORD-1) and https://u:v@elsewhere\n"
      "short";
  // Answers keep their form; only the known secrets go.
  EXPECT_EQ(secrets.HideKnown(text),
            "Post \"https://api.example/x?t=***\": via http://***@proxy.example:3128 (***) and "
            "https://u:v@elsewhere\nshort");
  // Error texts lose every URL's user information and their line breaks.
  EXPECT_EQ(secrets.Shown(text),
            "Post \"https://api.example/x?t=***\": via http://***@proxy.example:3128 (***) and "
            "https://***@elsewhere\\nshort");
  EXPECT_EQ(SecretTexts().Shown("plain"), "plain");
}

}  // namespace
}  // namespace quillon
