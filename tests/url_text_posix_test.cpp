// libcurl, which reads HTTPS_PROXY and NO_PROXY on Linux, decides every
// case of url_text_cases.h as the shared code does on Windows: the same
// settings take the same route on both systems.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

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

// Whether libcurl connects directly or through the proxy: both are ports
// on which nobody listens, and the error names the one it tried.
TEST(UrlTextLibcurlTest, LibcurlMatchesNoProxyAlike) {
  const int proxy_port = testing::FreeTcpPort();
  const int direct_port = testing::FreeTcpPort();
  ASSERT_NE(proxy_port, direct_port);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  const std::string connect_to = "::127.0.0.1:" + std::to_string(direct_port);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> route(curl_slist_append(nullptr, connect_to.c_str()),
                                                           curl_slist_free_all);
  for (const auto& c : testing::kNoProxyCases) {
    SCOPED_TRACE(std::string("'") + c.no_proxy + "' " + c.host);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = std::string("https://") + c.host + "/";
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, c.no_proxy);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    ASSERT_NE(curl_easy_perform(curl.get()), CURLE_OK);
    const std::string text = error;
    const bool direct = text.find(" port " + std::to_string(direct_port) + " ") != std::string::npos;
    const bool proxied = text.find(" port " + std::to_string(proxy_port) + " ") != std::string::npos;
    ASSERT_NE(direct, proxied) << text;
    EXPECT_EQ(direct, c.direct) << text;
  }
}

}  // namespace
}  // namespace quillon
