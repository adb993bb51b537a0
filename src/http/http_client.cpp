// The parts of the HTTPS client's requests and answers that do not depend
// on the platform's HTTP library: headers, status lines, authorities.
#include "http/http_client.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"

namespace quillon {
namespace {

// Splits "host[:port]" (host possibly "[v6]") and drops a port of 443.
std::string NormalisedAuthority(std::string_view authority) {
  // Both parts are views into the caller's text, so nothing is copied until the lowered result is
  // built. An absent port stays empty, as does the one in "example.com:".
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the "]":
  // "[::1]:8443" gives "[::1]" and "8443".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) {
      // The port has to be taken before host is cut at the bracket, as this reads the character
      // behind it.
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
  // Lowered so that a plain comparison of two results ignores case: "Example.COM.:443" and
  // "example.com" both end as "example.com".
  std::string out = AsciiLower(host);
  if (!port.empty() && port != "443") {
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace

void HttpRequest::AddHeader(std::string name, std::string value) {
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

void HttpRequest::RemoveHeader(std::string_view name) {
  // The entries that stay keep their order. The name must not be a view of a string inside
  // headers, because erasing moves entries while it is still being compared.
  std::erase_if(headers, [&](const HttpHeader& h) { return EqualsIgnoringAsciiCase(h.name, name); });
}

std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  // The values are copies and outlive later changes to headers. No match gives an empty vector,
  // while a header sent without a value gives one empty string.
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
  // The authority is cut off first, so that an "@" or ":" in the path or query is not taken for
  // part of it. With none of these characters, end is npos and the rest of the URL is taken whole.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" counts, so user information that holds an "@" itself is dropped whole.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

// Takes authorities, not URLs: user information is not removed here, which UrlAuthority does.
// "API.example.com:443" matches "api.example.com", and "example.com:8443" does not.
bool SameHttpsAuthority(std::string_view a, std::string_view b) {
  return NormalisedAuthority(a) == NormalisedAuthority(b);
}

// The views returned are of string literals and stay valid for the whole run. ParseStatusLine puts
// these texts into the status of HTTP/2 and HTTP/3 answers, so a changed wording shows up there.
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
    // 413, 414 and 416 have their older wording; later HTTP standards renamed them.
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

// Traced for "HTTP/2 404 \r\n": the line end goes, "HTTP/2" becomes the protocol, "404 " is left,
// and the status is built as "404 Not Found".
std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The prefix is matched with its case, which tells a status line from a header line such as
  // "Content-Type: text/html".
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  StatusLine out;
  out.protocol = std::string(line.substr(0, space));
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Makes sure that the three characters read next exist.
  if (rest.size() < 3) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + 3, out.code);
  // All three characters must be used up: "4x4" stops after the first digit. The lower bound also
  // turns away "099" and a signed "-12", which from_chars would accept.
  if (ec != std::errc() || ptr != rest.data() + 3 || out.code < 100) return std::nullopt;
  // A fourth digit is no status code, so "2000 OK" is refused; a bare "404" without a phrase
  // passes.
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  // HTTP/1.x names its own reason phrase, which is taken as sent; HTTP/2
  // and HTTP/3 carry none, so the standard phrase stands in.
  const bool has_reason_phrase = out.protocol.starts_with("HTTP/1.") || out.protocol == "HTTP/1";
  if (has_reason_phrase) {
    // The rest starts with the code, so the status reads "404 Not Found" and not just the phrase.
    out.status = std::string(rest);
  } else {
    out.status = std::string(rest.substr(0, 3)) + " " + std::string(StandardStatusPhrase(out.code));
  }
  return out;
}

std::string MethodForErrors(std::string_view method) {
  std::string out = AsciiLower(method);
  // "DELETE" becomes "Delete". An empty method stays empty, as it has no first character to raise.
  if (!out.empty()) out[0] = AsciiUpper(out[0]);
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // A colon would end the name early and turn what follows into part of the value.
  return std::all_of(name.begin(), name.end(), [](char c) { return IsAsciiGraph(c) && c != ':'; });
}

bool ValidHeaderValue(std::string_view value) {
  // CR or LF would begin a new header line, and NUL would end the text early in a C interface. An
  // empty value is valid, and so are tabs and bytes beyond ASCII.
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace quillon
