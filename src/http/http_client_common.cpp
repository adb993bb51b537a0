// What both sides of the HTTPS client share: request errors, header checks,
// the proxy route, the redirect loop and the interceptor chain.
#include "http/http_client_common.h"

#include <algorithm>

#include "http/http_client.h"
#include "http/url_text.h"
#include "os/process.h"
#include "text/ascii.h"
#include "text/shown_text.h"

namespace quillon {
namespace {

// Headers that may carry credentials: not sent on to another host.
bool IsCredentialHeader(std::string_view name) {
  return HeaderIs(name, "authorization") || HeaderIs(name, "www-authenticate") || HeaderIs(name, "cookie") ||
         HeaderIs(name, "cookie2") || HeaderIs(name, "proxy-authorization");
}

}  // namespace

Error RequestError(const HttpRequest& request, std::string_view text) {
  return Error(MethodForErrors(request.method) + " \"" + request.url + "\": " + std::string(text));
}

Error RequestError(const HttpRequest& request, std::string_view text, const ErrorKind& kind) {
  Error plain = RequestError(request, text);
  std::string message = plain.message();
  return Error::Wrap(std::move(message), {Error::Of(kind)});
}

std::optional<Error> CheckHeaders(const HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (!ValidHeaderName(h.name)) return RequestError(request, "invalid header field name");
    if (!ValidHeaderValue(h.value)) {
      return RequestError(request, "invalid header field value for \"" + h.name + "\"");
    }
  }
  return std::nullopt;
}

bool HeaderIs(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(),
                                                   [](char a, char b) { return AsciiLower(a) == b; });
}

std::optional<std::string> NonEmptyEnv(const char* name) {
  auto v = GetEnvironment(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

namespace {

// The host of an absolute URL as NO_PROXY is matched against it: an IPv6
// address with its brackets, a name or IPv4 address without the port.
std::string UrlHost(std::string_view url) {
  const std::string authority = UrlAuthority(url).value_or("");
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

Result<std::optional<ProxyAddress>> ProxyRouteFor(const HttpRequest& request) {
  const ProxyEnvironment env = HttpsProxyFromEnvironment();
  if (!env.proxy) return std::nullopt;
  if (env.no_proxy && NoProxyMatches(*env.no_proxy, UrlHost(request.url))) return std::nullopt;
  auto address = ParseProxyAddress(*env.proxy);
  if (!address) {
    return Fail(RequestError(request, "proxyconnect: " + address.error().message(), kHttpProxyFailed));
  }
  return std::optional<ProxyAddress>(std::move(*address));
}

ProxyEnvironment HttpsProxyFromEnvironment() {
  ProxyEnvironment env;
  env.proxy = NonEmptyEnv("https_proxy");
  if (!env.proxy) env.proxy = NonEmptyEnv("HTTPS_PROXY");
  env.no_proxy = NonEmptyEnv("no_proxy");
  if (!env.no_proxy) env.no_proxy = NonEmptyEnv("NO_PROXY");
  return env;
}

std::string BodyTooLargeText(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string size =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " bytes";
  return "answer too large: its body exceeds " + size;
}

RedirectingHttpClient::RedirectingHttpClient(const HttpClientOptions& options,
                                             std::vector<HttpInterceptor> interceptors)
    : options_(options), interceptors_(std::move(interceptors)) {}

std::optional<std::string> RedirectingHttpClient::ResolveLocation(const std::string& base,
                                                                  const std::string& location) const {
  return ResolveReference(base, location);
}

Result<HttpResponse> RedirectingHttpClient::RunChain(size_t index, HttpRequest& request,
                                                     Clock::time_point deadline, SecretTexts& secrets) {
  if (index == interceptors_.size()) {
    // The credentials go out as the request stands now, whoever added
    // them; from here on no text of this Do may show them.
    for (const auto& h : request.headers) {
      if (!IsCredentialHeader(h.name)) continue;
      // "Bearer TOKEN": an echo may hold the credentials without the
      // scheme, and hiding them hides the whole value too.
      const size_t blank = h.value.find(' ');
      secrets.AddSecret(blank == std::string::npos ? std::string_view(h.value)
                                                   : std::string_view(h.value).substr(blank + 1));
    }
    return Send(request, deadline);
  }
  const RoundTripFunc next = [this, index, deadline, &secrets](HttpRequest& r) {
    return RunChain(index + 1, r, deadline, secrets);
  };
  return interceptors_[index](request, next);
}

Result<HttpResponse> RedirectingHttpClient::Do(HttpRequest request) {
  // What no text of this request may show: the user information of its URL
  // and of the proxy setting (both spellings, whichever of them the
  // platform side took), the proxy's password, and the credentials the
  // request carries, noted as they are sent.
  SecretTexts secrets;
  secrets.AddUrl(request.url);
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    if (auto value = NonEmptyEnv(name)) {
      secrets.AddUrl(*value);
      if (auto proxy = ParseProxyAddress(*value)) secrets.AddSecret(proxy->password);
    }
  }
  // An error whose text needs no change keeps its identity; one whose text
  // changed keeps its failure kinds, never the text it had.
  auto shown = [&secrets](Error e) {
    std::string text = secrets.Shown(e.message());
    if (text == e.message()) return e;
    std::vector<Error> kinds;
    for (const ErrorKind* kind : {&kHttpTimedOut, &kHttpUntrustedCertificate, &kHttpProxyFailed}) {
      if (e.Is(*kind)) kinds.push_back(Error::Of(*kind));
    }
    return Error::Wrap(std::move(text), std::move(kinds));
  };
  auto response = Follow(std::move(request), secrets);
  if (!response) return Fail(shown(std::move(response.error())));
  if (response->body_error) response->body_error = shown(std::move(*response->body_error));
  // An answer hands none of the request's secrets back: every text made
  // from it (body, status, headers) shows "***" where an echo put them.
  response->status = secrets.HideKnown(response->status);
  for (auto& h : response->headers) h.value = secrets.HideKnown(h.value);
  response->body = secrets.HideKnown(response->body);
  return response;
}

Result<HttpResponse> RedirectingHttpClient::Follow(HttpRequest request, SecretTexts& secrets) {
  const auto deadline = Clock::now() + options_.overall_timeout;
  // The caller's own headers go with every follow-up; what the interceptors
  // add is added afresh by them for each request.
  const HttpRequest original = request;
  HttpRequest current = std::move(request);
  for (int redirects = 0;; ++redirects) {
    HttpRequest sent = current;
    auto response = RunChain(0, sent, deadline, secrets);
    if (!response) return response;
    const int code = response->status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location;
    for (const auto& h : response->headers) {
      if (HeaderIs(h.name, "location")) location = h.value;
    }
    if (!redirect || location.empty()) return response;

    HttpRequest next;
    auto target = ResolveLocation(current.url, location);
    // The value is the server's: Do hides what it echoes and escapes it.
    if (!target) return Fail(RequestError(current, "failed to parse Location header \"" + location + "\""));
    next.url = *target;
    // 301, 302 and 303 turn into a GET without a body; 307 and 308 repeat
    // the method and the body.
    if (code == 307 || code == 308) {
      next.method = current.method;
      next.body = current.body;
    } else {
      next.method = (current.method == "GET" || current.method == "HEAD") ? current.method : "GET";
    }
    if (redirects + 1 > options_.max_redirects) {
      return Fail(
          RequestError(next, "stopped after " + std::to_string(options_.max_redirects) + " redirects"));
    }
    const auto from = UrlAuthority(original.url);
    const auto to = UrlAuthority(next.url);
    const bool same_host = from && to && SameHttpsAuthority(*from, *to);
    for (const auto& h : original.headers) {
      if (!same_host && IsCredentialHeader(h.name)) continue;
      if (next.body.empty() && HeaderIs(h.name, "content-length")) continue;
      next.headers.push_back(h);
    }
    current = std::move(next);
  }
}

}  // namespace quillon
