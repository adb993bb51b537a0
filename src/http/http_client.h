// http/: HTTPS client, URL texts, trust store; on text/ and os/; knows nothing of VESTRAL or the hook.
//
// A narrow HTTPS client: one request in, one whole answer out.
//
// The client follows redirects itself so that its interceptors run for every
// request it sends, the first one and each redirect follow-up alike: at most
// max_redirects follow-ups, then the error "stopped after N redirects". A
// 301, 302 or 303 is followed with a GET without a body, a 307 or 308 with
// the same method and body; other codes, and redirects without a Location,
// are answers like any other. A follow-up carries the caller's own headers
// (those that may hold credentials only back to the first request's host)
// and whatever the interceptors add to it anew. Only https URLs are
// requested, follow-ups included. Certificate verification is always on; there is
// no setting that turns it off. Transport failures come back as Error
// values whose text is the client's own description, prefixed with the
// method and the URL (`Post "https://host/path": ...`), on one line:
// control characters are escaped. Header values never appear in an error
// text; the credentials a request carries (Authorization and the like, as
// the interceptors leave them), the user information of a URL or of the
// proxy setting and the proxy's password show as "***" in every error text,
// and the credentials in the answer's body, status and headers too, in
// whatever form a server echoes them (shown_text.h). An answer body longer
// than max_body_bytes (unpacked) makes the request fail.
//
// The proxy is HTTPS_PROXY's unless NO_PROXY names the host, by one rule
// on both platforms (url_text.h); the platform's library reads no proxy
// variable itself.
//
// The libcurl side lives in http_client_curl.cpp, the WinHTTP side in
// http_client_winhttp.cpp; each only sends single requests, and the redirect
// loop and the interceptor chain they share are in http_client.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.h"

namespace quillon {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string url;     // absolute https URL
  // In the order sent; a name may appear more than once.
  std::vector<HttpHeader> headers;
  std::string body;

  // Appends a value for the header; existing values stay.
  void AddHeader(std::string name, std::string value);
  // Removes every value of the header (names compared without regard to case).
  void RemoveHeader(std::string_view name);
  // The values of the header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct HttpResponse {
  int status_code = 0;
  // The status line without the protocol name: "404 Not Found". Over HTTP/2,
  // which carries no reason phrase, the code and the standard phrase.
  std::string status;
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  std::vector<HttpHeader> headers;
  // The body, unpacked when it came compressed.
  std::string body;
  // Set when the body ended early (connection lost, time limit): body then
  // holds what had arrived.
  std::optional<Error> body_error;
};

// Sends one request (after the interceptors that come later in the chain).
using RoundTripFunc = std::function<Result<HttpResponse>(HttpRequest& request)>;
// Sees every request sent; may change it and must call next to send it. The
// answer or error of next is normally returned unchanged.
using HttpInterceptor = std::function<Result<HttpResponse>(HttpRequest& request, const RoundTripFunc& next)>;

// Kinds of transport failure a caller may give advice on, carried by the
// errors of Do as causes (the text stays the client's own description):
// the time limit of a step or of the whole request ran out; the server's
// certificate does not lead to an authority the system trusts; the proxy
// named by HTTPS_PROXY could not be found, reached or used.
inline constexpr ErrorKind kHttpTimedOut{"time limit exceeded"};
inline constexpr ErrorKind kHttpUntrustedCertificate{"certificate not trusted"};
inline constexpr ErrorKind kHttpProxyFailed{"proxy failure"};

// Transport limits of a client. The defaults only keep a request from
// running without end; a caller sets the limits the service it talks to needs.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::seconds keep_alive_idle{60};
  std::chrono::seconds idle_connection_timeout{120};
  std::chrono::milliseconds tls_handshake_timeout{30000};
  // Covers connecting, sending, every redirect and reading the whole body.
  std::chrono::milliseconds overall_timeout{300000};
  int max_redirects = 20;
  // The most of one answer's body that is read, after unpacking.
  size_t max_body_bytes = size_t{64} << 20;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request, follows redirects and returns the final answer.
  // Safe to call from several threads; requests are then sent one at a time.
  virtual Result<HttpResponse> Do(HttpRequest request) = 0;
};

// Builds the client; contacts nothing. The interceptors run in the order given.
std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options,
                                          std::vector<HttpInterceptor> interceptors);

// ---- Helpers shared by the platform sides ----------------------------------

// "host[:port]" of an absolute URL (user information dropped), or nullopt
// when the URL has no authority.
std::optional<std::string> UrlAuthority(std::string_view url);
// True when two "host[:port]" texts name the same https endpoint: host
// names compared without regard to case, port 443 the same as no port.
bool SameHttpsAuthority(std::string_view a, std::string_view b);
// The standard reason phrase of a status code, or empty when there is none.
std::string_view StandardStatusPhrase(int code);
// The status text from a status line such as "HTTP/1.1 404 Not Found\r\n":
// "404 Not Found"; for HTTP/2 and later "404 Not Found" from the code.
// Returns nullopt when the line is not a status line.
struct StatusLine {
  std::string protocol;
  int code = 0;
  std::string status;
};
std::optional<StatusLine> ParseStatusLine(std::string_view line);
// "Post", "Get": how an error names the method.
std::string MethodForErrors(std::string_view method);
// True when a header name or value holds no byte that would break the
// header block (CR, LF, NUL; for names also blanks, colons and controls).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace quillon
