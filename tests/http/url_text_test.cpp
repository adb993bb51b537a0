#include "http/url_text.h"

#include <gtest/gtest.h>

#include "text/url_syntax.h"
#include "url_text_cases.h"

namespace quillon {
namespace {

TEST(UrlTextTest, ReferencesResolveAsRFC3986Says) {
  // The examples of RFC 3986, section 5.4, and a few of redirects.
  const std::string rfc_base = "http://a/b/c/d;p?q";
  const std::string api = "https://api.example:8443/api/4.2/wapi/transaction/execute";
  const struct {
    const std::string& base;
    const char* reference;
    const char* resolved;
  } cases[] = {
      {rfc_base, "g:h", "g:h"},
      {rfc_base, "g", "http://a/b/c/g"},
      {rfc_base, "./g", "http://a/b/c/g"},
      {rfc_base, "g/", "http://a/b/c/g/"},
      {rfc_base, "/g", "http://a/g"},
      {rfc_base, "//g", "http://g"},
      {rfc_base, "?y", "http://a/b/c/d;p?y"},
      {rfc_base, "g?y", "http://a/b/c/g?y"},
      {rfc_base, "#s", "http://a/b/c/d;p?q#s"},
      {rfc_base, "g#s", "http://a/b/c/g#s"},
      {rfc_base, "g?y#s", "http://a/b/c/g?y#s"},
      {rfc_base, ";x", "http://a/b/c/;x"},
      {rfc_base, "g;x", "http://a/b/c/g;x"},
      {rfc_base, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {rfc_base, "", "http://a/b/c/d;p?q"},
      {rfc_base, ".", "http://a/b/c/"},
      {rfc_base, "./", "http://a/b/c/"},
      {rfc_base, "..", "http://a/b/"},
      {rfc_base, "../", "http://a/b/"},
      {rfc_base, "../g", "http://a/b/g"},
      {rfc_base, "../..", "http://a/"},
      {rfc_base, "../../", "http://a/"},
      {rfc_base, "../../g", "http://a/g"},
      {rfc_base, "../../../g", "http://a/g"},
      {rfc_base, "../../../../g", "http://a/g"},
      {rfc_base, "/./g", "http://a/g"},
      {rfc_base, "/../g", "http://a/g"},
      {rfc_base, "g.", "http://a/b/c/g."},
      {rfc_base, ".g", "http://a/b/c/.g"},
      {rfc_base, "g..", "http://a/b/c/g.."},
      {rfc_base, "..g", "http://a/b/c/..g"},
      {rfc_base, "./../g", "http://a/b/g"},
      {rfc_base, "./g/.", "http://a/b/c/g/"},
      {rfc_base, "g/./h", "http://a/b/c/g/h"},
      {rfc_base, "g/../h", "http://a/b/c/h"},
      {rfc_base, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {rfc_base, "g;x=1/../y", "http://a/b/c/y"},
      {rfc_base, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc_base, "g?y/../x", "http://a/b/c/g?y/../x"},
      {rfc_base, "g#s/./x", "http://a/b/c/g#s/./x"},
      {rfc_base, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc_base, "http:g", "http:g"},
      // An absolute URL stands for itself, its scheme in lower case and
      // its dots removed.
      {api, "HTTPS://Other.Example/x/./y/../z?a=1", "https://Other.Example/x/z?a=1"},
      {api, "//other.example:444/p/../q", "https://other.example:444/q"},
      {api, "/api/4.3/wapi/transaction/execute", "https://api.example:8443/api/4.3/wapi/transaction/execute"},
      {api, "execute2", "https://api.example:8443/api/4.2/wapi/transaction/execute2"},
      {api, "../../../4.3/wapi/x", "https://api.example:8443/api/4.3/wapi/x"},
      {api, "?page=2", "https://api.example:8443/api/4.2/wapi/transaction/execute?page=2"},
      // A first segment with a colon is a path unless it is a scheme.
      {api, "1a:b", "https://api.example:8443/api/4.2/wapi/transaction/1a:b"},
      {api, "./a:b", "https://api.example:8443/api/4.2/wapi/transaction/a:b"},
      // A base without a path or with only a query.
      {"https://a", "g", "https://a/g"},
      {"https://a?x", "g", "https://a/g"},
      {"https://a?x", "", "https://a?x"},
      {"https://a", "../g", "https://a/g"},
      // Without an authority, a path that would begin with "//" keeps "/."
      // before it, or it would read back as an authority.
      {"g:a/b", "../..//x", "g:/.//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    EXPECT_EQ(ResolveReference(c.base, c.reference), std::optional<std::string>(c.resolved));
  }
  EXPECT_FALSE(ResolveReference("/relative/base", "g"));
  EXPECT_FALSE(ResolveReference("", "https://a/"));
}

TEST(UrlTextTest, ProxySettingsReadAsLibcurlReadsThem) {
  for (const auto& c : testing::kProxyCases) {
    SCOPED_TRACE(c.text);
    auto p = ParseProxyAddress(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
  // Where libcurl is more lenient the shared code says what is wrong
  // (port 0; a password with "@" and "/", of which libcurl takes a piece
  // for the proxy's name), or reads the text as meant (a host name that
  // begins with "ftp." is no ftp URL).
  auto zero = ParseProxyAddress("http://proxy:0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "proxy port is out of range");
  auto misread = ParseProxyAddress("http://admin:Hu@nter:2/x@proxy:3128");
  ASSERT_FALSE(misread);
  EXPECT_EQ(misread.error().message(),
            "proxy address is not valid (write \"@\" as %40 and \"/\" as %2F in a user name or password)");
  auto ftp = ParseProxyAddress("ftp.example:3128");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->scheme, "http");
}

TEST(UrlTextTest, NoProxySendsHostsAroundTheProxyByOneRule) {
  for (const auto& c : testing::kNoProxyCases) {
    SCOPED_TRACE(std::string("'") + c.no_proxy + "' " + c.host);
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host), c.direct);
  }
  EXPECT_FALSE(NoProxyMatches("", "api.example"));
  EXPECT_FALSE(NoProxyMatches("api.example", ""));
  // Windows hands the host over without the brackets of the URL.
  EXPECT_TRUE(NoProxyMatches("::1", "::1"));
}

TEST(UrlTextTest, UserInformationIsWhatStandsBeforeTheLastAt) {
  EXPECT_EQ(UserInfo("http://user:p@ss:w/o%rd@proxy.example:3128"), "user:p@ss:w/o%rd");
  EXPECT_EQ(UserInfo("u:p://x@host"), "u:p://x");
  EXPECT_EQ(UserInfo("http://proxy:3128"), "");
}

}  // namespace
}  // namespace quillon
