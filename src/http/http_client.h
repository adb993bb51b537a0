// http/: HTTPS client, URL texts, trust store; on text/ and os/; knows nothing of VESTRAL or the hook.
//
// A narrow HTTPS client: one request in, one whole answer out. The libcurl
// side (http_client_curl.cpp) and the WinHTTP side (http_client_winhttp.cpp)
// send single requests; the redirect loop, the interceptor chain and the
// proxy route they share are in http_client_common.cpp. Certificates are
// always verified; nothing turns that off.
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
  // The most of one answer's body, after unpacking; a longer one fails the
  // request.
  size_t max_body_bytes = size_t{64} << 20;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request, follows redirects and returns the final answer.
  // Redirects are followed here rather than by the library, so that the
  // interceptors see every follow-up: 301 to 303 as a GET without a body,
  // 307 and 308 as sent, https only, credential headers only back to the
  // first host. An error text is one line ("Post \"URL\": reason") in
  // which the request's credentials, user information and proxy password,
  // and their echoes in the answer, show as "***" (shown_text.h). The proxy
  // is HTTPS_PROXY's unless NO_PROXY names the host (url_text.h). Safe to
  // call from several threads; requests are then sent one at a time.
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
