// libcurl reads a proxy setting as the shared code does, and the libcurl
// client takes the route that the shared NO_PROXY rule decides: the same
// settings mean the same on both systems, and the same as for curl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "http/http_client.h"
#include "support/standin_fixture.h"
#include "url_text_cases.h"

namespace quillon {
namespace {

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// What libcurl's URL parser reads from a proxy setting, as libcurl reads
// it for a proxy: a missing scheme is http, the credentials decoded.
std::string LibcurlReading(const char* text) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
      CURLUE_OK) {
    return "error";
  }
  auto part = [&u](CURLUPart which, unsigned flags) {
    char* p = nullptr;
    curl_url_get(u.get(), which, &p, flags);
    CurlText owned(p);
    return p == nullptr ? std::string() : std::string(p);
  };
  const std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (port.empty()) port = scheme == "https" ? "443" : "1080";
  return scheme + " " + part(CURLUPART_USER, CURLU_URLDECODE) + " " +
         part(CURLUPART_PASSWORD, CURLU_URLDECODE) + " " + part(CURLUPART_HOST, 0) + " " + port;
}

TEST(UrlTextLibcurlTest, LibcurlReadsProxySettingsAlike) {
  for (const auto& c : testing::kProxyCases) {
    SCOPED_TRACE(c.text);
    const std::string expected = *c.error != '\0' ? "error"
                                                  : std::string(c.scheme) + " " + c.user + " " + c.password +
                                                        " " + c.host + " " + std::to_string(c.port);
    EXPECT_EQ(LibcurlReading(c.text), expected);
  }
}

// The libcurl client goes where the rule sends it, also where libcurl's
// own reading of NO_PROXY would not (its version here compares IPv6
// addresses as names, so "[::1]" and "::1/128" would not match): the proxy
// and the API are loopback ports nobody listens on, and the error names
// the one that was tried. ALL_PROXY, which libcurl would take for an https
// URL, stands beside them and changes nothing.
TEST(UrlTextLibcurlTest, LibcurlClientTakesTheRouteTheRuleDecides) {
  const int proxy_port = testing::FreeTcpPort();
  const int direct_port = testing::FreeTcpPort();
  ASSERT_NE(proxy_port, direct_port);
  testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy_port));
  testing::ScopedEnv lower_proxy("https_proxy", std::nullopt);
  testing::ScopedEnv lower_no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy_port));
  HttpClientOptions options;
  options.overall_timeout = std::chrono::seconds(5);
  int checked = 0;
  for (const auto& c : testing::kNoProxyCases) {
    const std::string host = c.host;
    // Other hosts would need names or routes; the rule's table covers them.
    if (host != "127.0.0.1" && host != "[::1]") continue;
    SCOPED_TRACE(std::string("'") + c.no_proxy + "' " + c.host);
    testing::ScopedEnv no_proxy("NO_PROXY", std::string(c.no_proxy));
    HttpRequest request;
    request.method = "GET";
    request.url = "https://" + host + ":" + std::to_string(direct_port) + "/";
    auto r = NewHttpClient(options, {})->Do(request);
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    const bool direct = text.find(" port " + std::to_string(direct_port)) != std::string::npos;
    const bool proxied = text.find(" port " + std::to_string(proxy_port)) != std::string::npos;
    ASSERT_NE(direct, proxied) << text;
    EXPECT_EQ(direct, c.direct) << text;
    EXPECT_EQ(r.error().Is(kHttpProxyFailed), !c.direct) << text;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quillon
