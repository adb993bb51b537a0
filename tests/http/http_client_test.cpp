/*
 * Checks the parts of the HTTP client that work on text alone: reading status lines, comparing the
 * host and port of URLs, and storing and checking request headers. The functions are called
 * directly with literal input, so no server takes part. The tests share no state and can run in
 * any order.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// HTTP/2 and HTTP/3 send no reason text, so the standard one is filled in from the code; 599 has
// none and stays "599 " with its blank.
TEST(HttpClientTest, StatusTextIsTheServersOverHTTP1AndStandardOverHTTP2) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {"HTTP/1.1 404 Nicht gefunden\r\n", "404 Nicht gefunden"},
      {"HTTP/1.1 200 \r\n", "200 "},
      {"HTTP/1.1 200\r\n", "200"},
      {"HTTP/1.0 503 Busy Now\r\n", "503 Busy Now"},
      {"HTTP/2 404 \r\n", "404 Not Found"},
      {"HTTP/2 204\r\n", "204 No Content"},
      {"HTTP/2 599 \r\n", "599 "},
      {"HTTP/3 418 \r\n", "418 I'm a teapot"},
  };
  for (const auto& [line, status] : cases) {
    SCOPED_TRACE(line);
    auto parsed = ParseStatusLine(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, status);
  }
  // The code must be exactly three digits, which rules out 2x0 and 2000.
  for (const char* not_status : {"Content-Type: text/plain\r\n", "\r\n", "HTTP/1.1 2x0 OK\r\n",
                                 "HTTP/1.1\r\n", "HTTP/1.1 2000 OK\r\n"}) {
    EXPECT_FALSE(ParseStatusLine(not_status)) << not_status;
  }
}

TEST(HttpClientTest, AuthoritiesCompareAsHttpsEndpoints) {
  EXPECT_EQ(UrlAuthority("https://user:pw@Api.Example:8443/path?q#f"), "Api.Example:8443");
  EXPECT_EQ(UrlAuthority("https://[::1]:9/x"), "[::1]:9");
  EXPECT_FALSE(UrlAuthority("/relative/path"));
  // A missing port counts as 443.
  EXPECT_TRUE(SameHttpsAuthority("api.example", "API.example:443"));
  EXPECT_TRUE(SameHttpsAuthority("api.example.", "api.example"));
  EXPECT_TRUE(SameHttpsAuthority("[::1]:443", "[::1]"));
  EXPECT_FALSE(SameHttpsAuthority("api.example", "api.example:8443"));
  EXPECT_FALSE(SameHttpsAuthority("api.example", "evil.example"));
  EXPECT_FALSE(SameHttpsAuthority("api.example", "api.example.evil.example"));
}

TEST(HttpClientTest, HeadersAreAppendedAndCheckedForBreakingBytes) {
  HttpRequest r;
  r.AddHeader("Content-Type", "a");
  r.AddHeader("content-type", "b");
  EXPECT_EQ(r.HeaderValues("CONTENT-TYPE"), (std::vector<std::string>{"a", "b"}));
  r.RemoveHeader("Content-Type");
  EXPECT_TRUE(r.HeaderValues("Content-Type").empty());
  EXPECT_TRUE(ValidHeaderValue("Bearer "));
  EXPECT_FALSE(ValidHeaderValue("x\r\ny"));
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "x".
  EXPECT_FALSE(ValidHeaderValue(std::string("x\0y", 3)));
  EXPECT_FALSE(ValidHeaderName("X Y"));
  EXPECT_FALSE(ValidHeaderName("X:Y"));
  EXPECT_EQ(MethodForErrors("POST"), "Post");
}

}  // namespace
}  // namespace quillon
