// The HTTPS client on libcurl: one easy handle per client, whose connection
// cache a second request to the host reuses, one request at a time under
// its lock; libcurl follows no redirect and reads no proxy variable itself.
// TLS 1.2 at least, HTTP/2 offered beside HTTP/1.1, TCP keep-alive, no
// cookies, every compression libcurl unpacks offered; the trust is
// trust_store_curl.h's.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "http/http_client.h"
#include "http/http_client_common.h"
#include "http/trust_store_curl.h"
#include "http/url_text.h"
#include "text/ascii.h"

// CURLOPT_QUICK_EXIT: without it, a transfer that gives up on a name
// look-up still waits for the resolver's thread to end, however long the
// system resolver takes.
static_assert(LIBCURL_VERSION_NUM >= 0x075700, "libcurl 7.87.0 or newer is needed");

namespace quillon {
namespace {

using Clock = RedirectingHttpClient::Clock;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A curl URL handle that frees itself.
struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(h); }
};

struct CurlStringFree {
  void operator()(char* p) const { curl_free(p); }
};

// Checks that the URL parses (an error that names the URL) and is an https
// URL (an error of the request).
std::optional<Error> CheckUrl(const HttpRequest& request) {
  const std::string& url = request.url;
  UrlHandle u;
  if (u.h == nullptr) return Error("out of memory");
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error("parse \"" + url + "\": no scheme");
  }
  std::unique_ptr<char, CurlStringFree> owned(scheme);
  if (std::strcmp(scheme, "https") != 0) {
    return RequestError(request,
                        "unsupported protocol scheme \"" + std::string(scheme) + "\": only https is used");
  }
  return std::nullopt;
}

// Hands libcurl the route decided for the request, so that it reads no
// proxy variable itself (it would take ALL_PROXY for an https URL, and match
// NO_PROXY by rules of its own version). The proxy goes in as scheme, host
// and port, its credentials apart: a password never reaches libcurl's own
// reading of a URL, nor its error texts.
void SetRoute(CURL* curl, const std::optional<ProxyAddress>& proxy) {
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (!proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return;
  }
  const std::string address = proxy->scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
  curl_easy_setopt(curl, CURLOPT_PROXY, address.c_str());
  if (!proxy->user.empty() || !proxy->password.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
}

// Resolves a Location value against the URL it came from, as libcurl does.
std::optional<std::string> CurlResolveLocation(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (u.h == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.h, CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlStringFree> owned(out);
  return std::string(out);
}

// What the callbacks of one transfer fill in.
struct Transfer {
  HttpResponse response;
  bool have_status = false;
  bool headers_done = false;  // the header block of a final answer ended
  Clock::time_point started;
  size_t max_body = 0;
  bool body_too_large = false;
  std::chrono::milliseconds handshake_limit{0};
  bool handshake_timed_out = false;
  CURL* curl = nullptr;
  std::vector<curl_socket_t> sockets;  // opened for this transfer
  std::optional<Clock::time_point> tcp_connected_at;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (t->headers_done) return n;  // trailers after the body
  if (auto status = ParseStatusLine(line)) {
    // An interim (1xx) answer is followed by the real one; start afresh.
    t->response.status_code = status->code;
    t->response.status = std::move(status->status);
    t->response.protocol = std::move(status->protocol);
    t->response.headers.clear();
    t->have_status = true;
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->have_status && t->response.status_code >= 200) t->headers_done = true;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view value = TrimAsciiBlanks(line.substr(colon + 1));
    t->response.headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

// libcurl hands over the body unpacked, so the limit holds for what a
// small compressed answer unpacks to as well. Taking less than was given
// ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_body - t->response.body.size()) {
    t->body_too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl has no limit for the TLS handshake of its own, and reports the
// end of the TCP connect only together with the end of the handshake. The
// sockets it opens are noted, and the progress callback ends a transfer
// whose socket has been connected for longer than the limit without the
// handshake having finished.
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) t->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t appconnect_us = 0;
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
  if (appconnect_us != 0 || t->sockets.empty()) return 0;  // done, or a reused connection
  const auto now = Clock::now();
  if (!t->tcp_connected_at) {
    for (curl_socket_t fd : t->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        t->tcp_connected_at = now;
        break;
      }
    }
    return 0;
  }
  if (now - *t->tcp_connected_at > t->handshake_limit) {
    t->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

// The kind of a failed transfer, from libcurl's result code, the
// certificate check's result and the proxy's answer to CONNECT; null for
// the failures without one.
const ErrorKind* CurlFailureKind(CURLcode rc, long verify_result, long connect_code, bool handshake_timed_out,
                                 bool via_proxy) {
  if (rc == CURLE_OPERATION_TIMEDOUT || handshake_timed_out) return &kHttpTimedOut;
  // Through a proxy that has not answered CONNECT, a TLS failure is one of
  // the TLS with the proxy itself (an https:// proxy): a certificate the
  // proxy showed, or a proxy that speaks plain HTTP.
  const bool tls =
      rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CIPHER;
  if (via_proxy && connect_code == 0 && tls) return &kHttpProxyFailed;
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    switch (verify_result) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_UNTRUSTED:
        return &kHttpUntrustedCertificate;
      default:
        return nullptr;  // expired, wrong name, revoked: trusting a CA would not help
    }
  }
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY || connect_code >= 300) return &kHttpProxyFailed;
  // Through a proxy that never answered CONNECT, the connection that
  // failed or broke off was the proxy's.
  const bool lost = rc == CURLE_COULDNT_CONNECT || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                    rc == CURLE_GOT_NOTHING;
  if (via_proxy && connect_code == 0 && lost) return &kHttpProxyFailed;
  return nullptr;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The easy handle and its lock: the handle is reached only through Lock().
class GuardedHandle {
 public:
  GuardedHandle() : curl_(curl_easy_init()) {}
  ~GuardedHandle() { curl_easy_cleanup(curl_); }
  GuardedHandle(const GuardedHandle&) = delete;
  GuardedHandle& operator=(const GuardedHandle&) = delete;

  class Locked {
   public:
    Locked(std::mutex& m, CURL* c) : lock_(m), curl_(c) {}
    CURL* get() const { return curl_; }

   private:
    std::unique_lock<std::mutex> lock_;
    CURL* curl_;
  };
  Locked Lock() { return Locked(mutex_, curl_); }

 private:
  std::mutex mutex_;
  CURL* curl_;
};

class CurlHttpClient final : public RedirectingHttpClient {
 public:
  using RedirectingHttpClient::RedirectingHttpClient;

 private:
  Result<HttpResponse> Send(HttpRequest& request, Clock::time_point deadline) override;
  std::optional<std::string> ResolveLocation(const std::string& base,
                                             const std::string& location) const override {
    return CurlResolveLocation(base, location);
  }

  GuardedHandle handle_;
};

Result<HttpResponse> CurlHttpClient::Send(HttpRequest& request, Clock::time_point deadline) {
  if (auto bad = CheckUrl(request)) return Fail(std::move(*bad));
  if (auto bad = CheckHeaders(request)) return Fail(std::move(*bad));
  auto proxy = ProxyRouteFor(request);
  if (!proxy) return Fail(std::move(proxy.error()));
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    return Fail(RequestError(
        request, "request time limit of " + std::to_string(options_.overall_timeout.count()) + " ms exceeded",
        kHttpTimedOut));
  }

  std::unique_ptr<curl_slist, SlistFree> header_list;
  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&](const std::string& line) {
    // Appending returns the head of the list, which is new only for the
    // first element; on failure the old list stays.
    if (curl_slist* head = curl_slist_append(header_list.get(), line.c_str())) {
      (void)header_list.release();
      header_list.reset(head);
    }
  };
  for (const auto& h : request.headers) {
    if (HeaderIs(h.name, "content-type")) has_content_type = true;
    if (HeaderIs(h.name, "expect")) has_expect = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl would add a form content type to a POST and an Expect header to
  // a large body; neither is wanted.
  if (!has_content_type && (request.method == "POST" || !request.body.empty())) append("Content-Type:");
  if (!has_expect) append("Expect:");

  GlobalInitOnce();
  auto locked = handle_.Lock();
  CURL* curl = locked.get();
  if (curl == nullptr) return Fail(RequestError(request, "unable to create the HTTP client"));
  curl_easy_reset(curl);

  Transfer t;
  t.curl = curl;
  t.started = Clock::now();
  t.max_body = options_.max_body_bytes;
  t.handshake_limit = options_.tls_handshake_timeout;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A look-up that outlasts the connect limit is left to its thread, which
  // owns what it touches and ends by itself; the request does not wait
  // for it.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

  const long connect_ms = static_cast<long>(std::min(options_.connect_timeout, remaining).count());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive_idle.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive_idle.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  TrustStore trust;
  trust.Apply(curl, *proxy && (*proxy)->scheme == "https");
  SetRoute(curl, *proxy);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  long verify_result = 0;
  long connect_code = 0;
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  // The handle keeps pointers to this call's buffers and callbacks' data;
  // drop them all (the connection cache stays).
  curl_easy_reset(curl);

  if (rc == CURLE_OK) return std::move(t.response);

  if (t.body_too_large) return Fail(RequestError(request, BodyTooLargeText(options_.max_body_bytes)));
  std::string text;
  if (t.handshake_timed_out) {
    text = "TLS handshake timeout";
  } else {
    text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Until the request could be sent (name look-up, connection, proxy
      // and TLS included) the connect limit ran, unless the time left of
      // the request was shorter; after that, only the request's limit.
      const bool connecting = pretransfer_us == 0;
      if (connecting && connect_ms < remaining.count()) {
        text += " (connect time limit of " + std::to_string(connect_ms) + " ms)";
      } else {
        text += " (request time limit of " + std::to_string(options_.overall_timeout.count()) + " ms)";
      }
    }
  }
  const ErrorKind* kind =
      CurlFailureKind(rc, verify_result, connect_code, t.handshake_timed_out, proxy->has_value());
  Error err = kind != nullptr ? RequestError(request, text, *kind) : RequestError(request, text);
  // The answer had begun: hand it over with what arrived of the body.
  if (t.headers_done) {
    t.response.body_error = std::move(err);
    return std::move(t.response);
  }
  return Fail(std::move(err));
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options,
                                          std::vector<HttpInterceptor> interceptors) {
  return std::make_unique<CurlHttpClient>(options, std::move(interceptors));
}

}  // namespace quillon
