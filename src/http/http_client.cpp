// The parts of the HTTPS client that do not depend on the platform's HTTP
// library: headers, status lines, authorities, the redirect loop and the
// interceptor chain.
#include "http/http_client.h"

#include <algorithm>
#include <charconv>

#include "http/http_client_common.h"
#include "http/url_text.h"
#include "os/process.h"
#include "text/ascii.h"
#include "text/shown_text.h"

namespace quillon {
namespace {

// Splits "host[:port]" (host possibly "[v6]") and drops a port of 443.
std::string NormalisedAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) {
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(0, close + 1);
    }
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  // A fully qualified host name with its final dot is the same host.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  std::string out = AsciiLower(host);
  if (!port.empty() && port != "443") {
    out += ':';
    out += port;
  }
  return out;
}

// Headers that may carry credentials: not sent on to another host.
bool IsCredentialHeader(std::string_view name) {
  return HeaderIs(name, "authorization") || HeaderIs(name, "www-authenticate") || HeaderIs(name, "cookie") ||
         HeaderIs(name, "cookie2") || HeaderIs(name, "proxy-authorization");
}

}  // namespace

void HttpRequest::AddHeader(std::string name, std::string value) {
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

void HttpRequest::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return EqualsIgnoringAsciiCase(h.name, name); });
}

std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualsIgnoringAsciiCase(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> UrlAuthority(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

bool SameHttpsAuthority(std::string_view a, std::string_view b) {
  return NormalisedAuthority(a) == NormalisedAuthority(b);
}

std::string_view StandardStatusPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  StatusLine out;
  out.protocol = std::string(line.substr(0, space));
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + 3, out.code);
  if (ec != std::errc() || ptr != rest.data() + 3 || out.code < 100) return std::nullopt;
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  // HTTP/1.x names its own reason phrase, which is taken as sent; HTTP/2
  // and HTTP/3 carry none, so the standard phrase stands in.
  const bool has_reason_phrase = out.protocol.starts_with("HTTP/1.") || out.protocol == "HTTP/1";
  if (has_reason_phrase) {
    out.status = std::string(rest);
  } else {
    out.status = std::string(rest.substr(0, 3)) + " " + std::string(StandardStatusPhrase(out.code));
  }
  return out;
}

std::string MethodForErrors(std::string_view method) {
  std::string out = AsciiLower(method);
  if (!out.empty()) out[0] = AsciiUpper(out[0]);
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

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
