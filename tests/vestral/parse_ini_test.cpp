// The credentials reader: what each kind of line means, the error texts,
// the order of the complaints, and the API configuration from the record.
#include "vestral/parse_ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "text/quoted_text.h"

namespace quillon {
namespace {

// The record in one comparable text: "endpoint=E" and one "[name] base|token"
// line per section, sorted by name.
std::string Describe(const VESTRALCredentialINI& ini) {
  std::string out = "endpoint=" + ini.Endpoint;
  for (const auto& [name, section] : ini.Sections) {
    out += "\n[" + name + "] " + section.BaseURL + "|" + section.Token;
  }
  return out;
}

std::string ParseToText(std::string_view file) {
  auto ini = ParseVESTRALCredentialsINI(file);
  if (!ini) return "error: " + ini.error().message();
  return Describe(**ini);
}

struct Case {
  const char* name;
  std::string file;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseToText(c.file), c.want);
  }
}

TEST(ParseINITest, LinesSectionsAndKeys) {
  RunCases({
      {"smallest file: the section's name is its host", "endpoint = prod\n[prod]\ntoken = abc\n",
       "endpoint=prod\n[prod] prod|abc"},
      {"base_url and other keys", "endpoint=prod\n[prod]\ntoken=abc\nbase_url=api.example.net:8443\nnote=x\n",
       "endpoint=prod\n[prod] api.example.net:8443|abc"},
      {"empty base_url means the name", "endpoint=prod\n[prod]\ntoken=abc\nbase_url=\n",
       "endpoint=prod\n[prod] prod|abc"},
      {"CR LF line ends", "endpoint = prod\r\n[prod]\r\ntoken = abc\r\nbase_url = h\r\n",
       "endpoint=prod\n[prod] h|abc"},
      {"last line without line end", "endpoint = prod\n[prod]\ntoken = abc",
       "endpoint=prod\n[prod] prod|abc"},
      {"UTF-8 byte-order mark",
       "\xEF\xBB\xBF"
       "endpoint = prod\n[prod]\ntoken = abc\n",
       "endpoint=prod\n[prod] prod|abc"},
      {"comments, blank lines, leading white space",
       "# comment\n; comment\n\n \t \n  endpoint = prod\n\xC2\xA0\xE3\x80\x80[prod]\n\t token = abc\n  # x\n",
       "endpoint=prod\n[prod] prod|abc"},
      {"DEFAULT header after the sections", "[prod]\ntoken=abc\n[DEFAULT]\nendpoint=prod\n",
       "endpoint=prod\n[prod] prod|abc"},
      {"DEFAULT continued by a later header", "endpoint=one\n[prod]\ntoken=abc\n[DEFAULT]\nendpoint=prod\n",
       "endpoint=prod\n[prod] prod|abc"},
      {"header name runs to the last ], text after it ignored",
       "endpoint=`a]b] ignored `\n[a]b] ignored ]x\ntoken=t\n",
       "endpoint=a]b] ignored \n[a]b] ignored ] a]b] ignored |t"},
      {"header name runs to the last ]", "endpoint=a]b\n[a]b]\ntoken=t\n", "endpoint=a]b\n[a]b] a]b|t"},
      {"blanks in a header belong to the name", "endpoint=` x `\n[ x ]\ntoken=t\n",
       "endpoint= x \n[ x ]  x |t"},
      {"repeated section continues, repeated key takes the later value",
       "endpoint=p\n[p]\ntoken=one\n[q]\ntoken=q\n[p]\ntoken=two\nbase_url=h\ntoken=three\n",
       "endpoint=p\n[p] h|three\n[q] q|q"},
      {"colon as delimiter; the first delimiter counts", "endpoint: p\n[p]\ntoken: a=b\nbase_url = h:1\n",
       "endpoint=p\n[p] h:1|a=b"},
      {"quoted keys",
       "\"endpoint\" = p\n[p]\n`token` ignored = t\n\"\"\" base_url \"\"\" : h\n\"to=ken\" = x\n",
       "endpoint=p\n[p] h|t"},
      {"a quoted key may hold the delimiter", "endpoint=p\n[p]\n\"token=\" = bad\ntoken = good\n",
       "endpoint=p\n[p] p|good"},
      {"names are case-sensitive: Token is not token", "endpoint=p\n[p]\nToken=t\n",
       "error: INI file does not contain a token value in section: p"},
      {"names are case-sensitive: Prod is not prod", "endpoint=prod\n[Prod]\ntoken=t\n",
       "error: INI file specifies default endpoint but there is no such section: line 1"},
      {"lower-case default is a named section", "endpoint=p\n[p]\ntoken=t\n[default]\nendpoint=q\n",
       "error: INI file does not contain a token value in section: default"},
  });
}

TEST(ParseINITest, Values) {
  auto token = [](const std::string& line) { return "endpoint=p\n[p]\n" + line; };
  auto want = [](const std::string& value) { return "endpoint=p\n[p] p|" + value; };
  RunCases({
      {"surrounding blanks trimmed", token("token =  \t abc \t \r\n"), want("abc")},
      {"inline comment with #", token("token = ab#cd\n"), want("ab")},
      {"inline comment with ; after blanks", token("token = ab  ;cd\n"), want("ab")},
      {"backticks keep # and ;", token("token = `ab#c;d` ignored\n"), want("ab#c;d")},
      {"triple quotes keep everything up to the last closing quote",
       token("token = \"\"\" a#b=c 'd' \"\"\"e\"\"\" junk\n"), want(" a#b=c 'd' \"\"\"e")},
      {"double quotes do not protect #", token("token = \"ab#cd\"\n"), want("\"ab")},
      {"double quotes removed", token("token = \"abc\"\n"), want("abc")},
      {"single quotes removed", token("token = 'abc'\n"), want("abc")},
      {"quotes kept when the quote occurs inside too", token("token = \"a\"b\"\n"), want("\"a\"b\"")},
      {"mixed quotes kept", token("token = 'abc\"\n"), want("'abc\"")},
      {"a lone quote stays", token("token = '\n"), want("'")},
      {"no escape sequences", token("token = a\\nb\\t\n"), want("a\\nb\\t")},
      {"quoted value over several lines", token("token = \"\"\"line1\nline2\"\"\" junk\n"),
       want("line1\nline2")},
      {"quoted value keeps CR LF", token("token = `a\r\nb`\r\n"), want("a\r\nb")},
      {"lines inside a quoted value are not keys or headers", token("token = `a\n[q]\nb=c`\n"),
       want("a\n[q]\nb=c")},
      {"closing quote before a trailing backslash does not close", token("token = `a\nb` \\\nc`\n"),
       want("a\nb` \\\nc")},
      {"continuation joins the trimmed next line", token("token = ab\\\n   cd  \n"), want("abcd")},
      {"continuation keeps blanks before the backslash", token("token = ab \\\ncd\\\nef\nbase_url=h\n"),
       "endpoint=p\n[p] h|ab cdef"},
      {"continued lines are not headers", token("token = ab\\\n[q]\n"), want("ab[q]")},
      {"a blank line ends a continuation", token("token = ab\\\n\nbase_url=h\n"), "endpoint=p\n[p] h|ab"},
      {"a continued value is verbatim", token("token = ab # c \\\n'd'\n"), want("ab # c 'd'")},
      {"continuation at the end of the file", token("token = ab\\"), want("ab")},
  });
}

TEST(ParseINITest, InheritanceAndReferences) {
  RunCases({
      {"dotted section inherits token and base_url",
       "endpoint=api.test\n[api]\ntoken=t\nbase_url=h\n[api.test]\n",
       "endpoint=api.test\n[api] h|t\n[api.test] h|t"},
      {"inherits nothing it has, own name without base_url anywhere",
       "endpoint=api.test\n[api]\ntoken=t\n[api.test]\ntoken=u\n",
       "endpoint=api.test\n[api] api|t\n[api.test] api.test|u"},
      {"missing intermediate sections are skipped; the nearest answers; order does not matter",
       "endpoint=a\n[a.b.c.d]\n[a]\ntoken=1\nbase_url=ha\n[a.b]\ntoken=2\n",
       "endpoint=a\n[a] ha|1\n[a.b] ha|2\n[a.b.c.d] ha|2"},
      {"references in DEFAULT and in a section",
       "endpoint = %(name)s\nname = p\n[p]\nsecret = s3\ntoken = x%(secret)sy%(secret)s\n",
       "endpoint=p\n[p] p|xs3ys3"},
      {"references are expanded step by step", "endpoint=p\n[p]\na=%(b)s!\nb=%(c)s\nc=z\ntoken=%(a)s\n",
       "endpoint=p\n[p] p|z!"},
      {"a section never sees DEFAULT's keys", "endpoint=p\nshared=s\n[p]\ntoken=%(shared)s\n",
       "endpoint=p\n[p] p|%(shared)s"},
      {"an unknown reference stops the expansion", "endpoint=p\n[p]\na=x\ntoken=%(nope)s-%(a)s\n",
       "endpoint=p\n[p] p|%(nope)s-%(a)s"},
      {"every whole occurrence is replaced, side by side and beside near matches",
       "endpoint=p\n[p]\nk=v\ntoken=%(k)s%(k)s)s%(k%(k)s(k)s%(k)\n", "endpoint=p\n[p] p|vv)s%(kv(k)s%(k)"},
      {"a reference to itself stays", "endpoint=p\n[p]\ntoken=t%(token)s\n", "endpoint=p\n[p] p|t%(token)s"},
      {"not references", "endpoint=p\n[p]\na=x\ntoken=%()s %(a) %(a)S (a)s %a\n",
       "endpoint=p\n[p] p|%()s %(a) %(a)S (a)s %a"},
      {"references find keys of ancestors",
       "endpoint=api.test\n[api]\nk=1\ntoken=t\n[api.test]\ntoken=%(k)s\n",
       "endpoint=api.test\n[api] api|t\n[api.test] api.test|1"},
      {"an inherited value resolves in the section that holds it",
       "endpoint=api.test\n[api]\ntoken=%(k)s\nk=parent\n[api.test]\nk=child\n",
       "endpoint=api.test\n[api] api|parent\n[api.test] api.test|parent"},
      {"base_url references too", "endpoint=p\n[p]\nhost=h\nport=8443\nbase_url=%(host)s:%(port)s\ntoken=t\n",
       "endpoint=p\n[p] h:8443|t"},
  });
}

TEST(ParseINITest, ReferenceExpansionIsBounded) {
  // An endpoint that refers to itself is looked up in DEFAULT again and
  // replaced 99 times.
  const std::string endpoint = std::string(100, 'x') + "%(endpoint)s";
  auto ini = ParseVESTRALCredentialsINI("endpoint = x%(endpoint)s\n[" + endpoint + "]\ntoken=t\n");
  ASSERT_TRUE(ini) << ini.error().message();
  EXPECT_EQ((*ini)->Endpoint, endpoint);
  // A value that doubles at every step stops growing at a bound.
  ini = ParseVESTRALCredentialsINI("endpoint = p\n[p]\na = %(a)s%(a)s\ntoken = %(a)s\n");
  ASSERT_TRUE(ini) << ini.error().message();
  const size_t size = (*ini)->Sections.at("p").Token.size();
  EXPECT_GT(size, size_t{4} << 20);
  EXPECT_LE(size, size_t{16} << 20);
  ini = ParseVESTRALCredentialsINI("endpoint = %(endpoint)s%(endpoint)s\n[p]\ntoken=t\n");
  ASSERT_FALSE(ini);
  EXPECT_TRUE(ini.error().Is(kErrNoSuchEndpointSection));
}

// The file as UTF-16 little-endian with its byte-order mark.
std::string AsUTF16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Errors that could quote a line holding a value name it by number; only a
// section header, which holds a name, is quoted.
TEST(ParseINITest, SyntaxErrors) {
  RunCases({
      {"header without ]", "endpoint=p\n[prod\n[p]\n", "error: unclosed section: [prod\n"},
      {"header without ], from its first non-blank, line end included", " \t[prod\r\n",
       "error: unclosed section: [prod\r\n"},
      {"empty header", "[]\n", "error: empty section name"},
      {"line without delimiter", "endpoint\n", "error: key-value delimiter not found: line 1"},
      {"line without delimiter at the end", "endpoint=p\n  endpoint",
       "error: key-value delimiter not found: line 2"},
      {"a token wrapped onto an indented line", "endpoint=p\n[p]\ntoken = first\n    second\n",
       "error: key-value delimiter not found: line 4"},
      {"line beginning with =", "  = x\n", "error: empty key name: line 1"},
      {"line beginning with :", "[p]\n:x\r\n", "error: empty key name: line 2"},
      {"quoted key without closing quote", "\"endpoint = p\n", "error: missing closing key quote: line 1"},
      {"triple-quoted key without closing quotes", "\n\"\"\"endpoint\" = p\n",
       "error: missing closing key quote: line 2"},
      {"no delimiter after a quoted key", "`key` value\n", "error: key-value delimiter not found: line 1"},
      {"empty quoted key", "\" \t \" = x\n", "error: error creating new key: empty key name"},
      {"quoted value open at the end", "endpoint=p\n[p]\nnote = \"\"\"abc\nmore\n",
       "error: missing closing key quote from line 3 to line 4"},
      {"quoted value open at the end, last line without line end", "note = `a\tb\r\nlast",
       "error: missing closing key quote from line 1 to line 2"},
      {"quoted value open on the last line", "note = `abc",
       "error: missing closing key quote from line 1 to line 1"},
      {"a trailing backslash keeps the quote open", "note = `abc\nd` \\",
       "error: missing closing key quote from line 1 to line 2"},
      {"an open token value", "endpoint=p\n[p]\ntoken = \"\"\"s3cr3t-t0ken\nmore\n",
       "error: missing closing key quote from line 3 to line 4"},
      {"the value is read before the key is checked", "\"\" = `abc\n",
       "error: missing closing key quote from line 1 to line 1"},
      {"the first broken rule wins", "[a\n[]\n", "error: unclosed section: [a\n"},
      {"syntax before content", "[p]\n[q\n", "error: unclosed section: [q\n"},
      {"UTF-16 is read as bytes", AsUTF16("endpoint = prod\r\n[prod]\r\ntoken = abc\r\n"),
       "error: key-value delimiter not found: line 2"},
  });
}

TEST(ParseINITest, LinesAreCountedAsInAnEditor) {
  RunCases({
      {"a byte-order mark adds no line",
       "\xEF\xBB\xBF"
       "endpoint=p\nbad\n",
       "error: key-value delimiter not found: line 2"},
      {"CR LF ends one line", "a=1\r\n\r\nbad\r\n", "error: key-value delimiter not found: line 3"},
      {"a lone CR ends no line, as for the reader", "x\ry\nbad\n",
       "error: key-value delimiter not found: line 1"},
      {"comments and blank lines count", "# c\n\n; c\n \t \nbad\n",
       "error: key-value delimiter not found: line 5"},
      {"lines of a quoted value count", "a = `x\ny\nz`\nbad\n",
       "error: key-value delimiter not found: line 4"},
      {"continued lines count", "a = x\\\ny\\\nz\nbad", "error: key-value delimiter not found: line 4"},
      {"a final line feed starts no line", "note = `abc\nmore\n",
       "error: missing closing key quote from line 1 to line 2"},
      {"a blank last line is a line", "note = `abc\nmore\n\n",
       "error: missing closing key quote from line 1 to line 3"},
      {"far down", std::string(70000, '\n') + "bad", "error: key-value delimiter not found: line 70001"},
  });
}

TEST(ParseINITest, ContentErrorsInOrder) {
  const std::string no_endpoint = "INI file does not contain an endpoint in the DEFAULT section";
  const std::string no_token = "INI file does not contain a token value in section: ";
  const std::string no_section = "INI file specifies default endpoint but there is no such section: ";
  const struct {
    const char* name;
    std::string file;
    const ErrorKind* kind;
    std::string message;
  } cases[] = {
      {"empty file", "", &kErrNoEndpointInDefault, no_endpoint},
      {"empty endpoint", "endpoint = # none\n[p]\ntoken=t\n", &kErrNoEndpointInDefault, no_endpoint},
      {"endpoint in a named section only", "[p]\nendpoint=p\ntoken=t\n", &kErrNoEndpointInDefault,
       no_endpoint},
      {"no named section", "endpoint = p\n", &kErrNoSuchEndpointSection, no_section + "line 1"},
      {"section without token", "endpoint=p\n[p]\nbase_url=h\n", &kErrNoTokenInSection, no_token + "p"},
      {"first section without token, before the missing endpoint section",
       "endpoint=zzz\n[a]\n[b]\ntoken=t\n", &kErrNoTokenInSection, no_token + "a"},
      {"a later unused section without token", "endpoint=a\n[a]\ntoken=t\n[b]\ntoken=\n",
       &kErrNoTokenInSection, no_token + "b"},
      {"blanks in a header, none in the endpoint", "endpoint = x\n[ x ]\ntoken=t\n",
       &kErrNoSuchEndpointSection, no_section + "line 1"},
      // The endpoint is named by the line of the key that counts, since its
      // value may hold the lines after it or the values of other keys.
      {"the later endpoint, under a later DEFAULT header",
       "endpoint = p\n[p]\ntoken=t\n\n[DEFAULT]\nendpoint = q\n", &kErrNoSuchEndpointSection,
       no_section + "line 6"},
      {"an endpoint quoted open over the token line", "endpoint = `p\n[p]\ntoken = `s3cr3t`\n",
       &kErrNoSuchEndpointSection, no_section + "line 1"},
      {"an endpoint continued onto the next line", "\nendpoint = p \\\ntoken = s3cr3t\n[p]\ntoken=t\n",
       &kErrNoSuchEndpointSection, no_section + "line 2"},
      {"an endpoint with a reference", "endpoint = %(secret)s\nsecret = s3cr3t\n[p]\ntoken=t\n",
       &kErrNoSuchEndpointSection, no_section + "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ini = ParseVESTRALCredentialsINI(c.file);
    ASSERT_FALSE(ini);
    EXPECT_EQ(ini.error().message(), c.message);
    for (const ErrorKind* kind :
         {&kErrNoEndpointInDefault, &kErrNoTokenInSection, &kErrNoSuchEndpointSection}) {
      EXPECT_EQ(ini.error().Is(*kind), kind == c.kind) << kind->text();
    }
  }
  // Syntax errors are none of the three.
  auto syntax = ParseVESTRALCredentialsINI("[p\n");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(syntax.error().Is(kErrNoEndpointInDefault) || syntax.error().Is(kErrNoTokenInSection) ||
               syntax.error().Is(kErrNoSuchEndpointSection));
}

// A stream that yields some bytes, then fails.
class FailingReader final : public ByteReader {
 public:
  Result<size_t> Read(std::span<char> buffer) override {
    if (calls_++ == 0) {
      const std::string_view head = "endpoint = p\n";
      std::copy(head.begin(), head.end(), buffer.begin());
      return head.size();
    }
    return Fail("read credentials: input/output error");
  }

 private:
  int calls_ = 0;
};

TEST(ParseINITest, StreamErrorsAreReturnedUnchanged) {
  FailingReader reader;
  auto ini = ParseVESTRALCredentialsINI(reader);
  ASSERT_FALSE(ini);
  EXPECT_EQ(ini.error().message(), "read credentials: input/output error");

  // A stream is read to its end, in pieces of any size.
  const std::string file = "endpoint=p\n[p]\ntoken=" + std::string(300000, 't') + "\n";
  StringReader whole(file);
  auto parsed = ParseVESTRALCredentialsINI(whole);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)->Sections.at("p").Token.size(), 300000u);
}

TEST(ParseINITest, ToVESTRALConfig) {
  auto ini = ParseVESTRALCredentialsINI(
      "endpoint=prod\n[prod]\ntoken=pt\n[test]\ntoken=tt\nbase_url=test.example:8443\n");
  ASSERT_TRUE(ini) << ini.error().message();

  VESTRALConfig def = (*ini)->ToVESTRALConfig("", "4.2");
  EXPECT_EQ(def.BaseURI, "prod");
  EXPECT_EQ(def.APIVersion, "4.2");
  EXPECT_EQ(def.SessionToken(), "pt");

  VESTRALConfig test = (*ini)->ToVESTRALConfig("test", "9");
  EXPECT_EQ(test.BaseURI, "test.example:8443");
  EXPECT_EQ(test.APIVersion, "9");

  // A missing section: the production host and an empty token.
  VESTRALConfig missing = (*ini)->ToVESTRALConfig("devel", "4.2");
  EXPECT_EQ(missing.BaseURI, QUILLON_PROD_HOST);
  EXPECT_EQ(missing.SessionToken(), "");

  // The provider keeps the record alive after the caller lets go of it.
  ini = ParseVESTRALCredentialsINI("endpoint=p\n[p]\ntoken=other\n");
  EXPECT_EQ(test.SessionToken(), "tt");
  EXPECT_EQ(test.SessionToken(), "tt");

  // A record not held by a shared pointer is copied for the provider.
  GetSessionToken provider;
  {
    VESTRALCredentialINI local;
    local.Endpoint = "x";
    local.Sections["x"] = {"x.example", "xt"};
    provider = local.ToVESTRALConfig("", "4.2").SessionToken;
  }
  EXPECT_EQ(provider(), "xt");
}

TEST(QuotedTextTest, EscapesLikeDoubleQuotedLiterals) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain text = 1", "\"plain text = 1\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x80\""},
      {"\xC2\xA0\xEF\xBB\xBF\xC2\x85\xE2\x80\x8B", "\"\\u00a0\\ufeff\\u0085\\u200b\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xFF\xC3(\xED\xA0\x80\xC0\xAF", "\"\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillon
