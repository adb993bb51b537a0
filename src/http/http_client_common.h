// What the libcurl and WinHTTP sides of the HTTPS client share: the
// redirect loop, the interceptor chain, request errors and the proxy route.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "http/url_text.h"
#include "text/error.h"
#include "text/shown_text.h"

namespace quillon {

// A client that follows redirects itself and runs every request it sends
// through the interceptors; the platform side supplies Send.
class RedirectingHttpClient : public HttpClient {
 public:
  using Clock = std::chrono::steady_clock;

  RedirectingHttpClient(const HttpClientOptions& options, std::vector<HttpInterceptor> interceptors);

  // Follows the redirects, hiding the request's secrets in the error texts
  // and in the answer (HttpClient::Do).
  Result<HttpResponse> Do(HttpRequest request) final;

 protected:
  const HttpClientOptions options_;

 private:
  // Sends the request as it stands (after the interceptors) and returns its
  // answer, a redirect like any other; the deadline covers the whole Do.
  virtual Result<HttpResponse> Send(HttpRequest& request, Clock::time_point deadline) = 0;
  // Resolves a Location value against the URL it came from, or nullopt when
  // it cannot be resolved; by RFC 3986 (ResolveReference) unless the
  // platform's library has a rule of its own.
  virtual std::optional<std::string> ResolveLocation(const std::string& base,
                                                     const std::string& location) const;

  Result<HttpResponse> Follow(HttpRequest request, SecretTexts& secrets);
  // Runs the interceptors from index on and sends; notes the credentials
  // of what is sent in secrets.
  Result<HttpResponse> RunChain(size_t index, HttpRequest& request, Clock::time_point deadline,
                                SecretTexts& secrets);

  const std::vector<HttpInterceptor> interceptors_;
};

// A transport failure of the request: `Post "https://host/path": TEXT`.
Error RequestError(const HttpRequest& request, std::string_view text);
// The same, recognisable as a failure of the kind.
Error RequestError(const HttpRequest& request, std::string_view text, const ErrorKind& kind);
// The error for the first header whose name or value cannot be sent; the
// value itself is never shown, since it may be a credential.
std::optional<Error> CheckHeaders(const HttpRequest& request);
// True when the header name equals the lower-case name, ignoring case.
bool HeaderIs(std::string_view name, std::string_view lower);
// The environment variable's value, or nullopt when it is unset or empty.
std::optional<std::string> NonEmptyEnv(const char* name);

// The proxy settings for https URLs, read from the environment as libcurl
// reads them: https_proxy before HTTPS_PROXY, no_proxy before NO_PROXY.
struct ProxyEnvironment {
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
};
ProxyEnvironment HttpsProxyFromEnvironment();

// The route of a request: nullopt for a direct connection, else the proxy
// that HTTPS_PROXY names, unless NO_PROXY sends the URL's host around it
// (NoProxyMatches). The one decision of both platform sides, which hand it
// to their library as it stands and let it read no proxy variable itself.
// A setting that does not parse fails the request as the proxy's failure,
// "proxyconnect: ...", naming nothing of the setting.
Result<std::optional<ProxyAddress>> ProxyRouteFor(const HttpRequest& request);

// The failure text of an answer whose body is longer than the limit.
std::string BodyTooLargeText(size_t limit);

}  // namespace quillon
