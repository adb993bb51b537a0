// The HTTPS client on WinHTTP: one session per client, whose connection
// pool a second request to the host reuses, one request at a time under its
// lock; WinHTTP follows no redirect, and neither the system's proxy
// settings nor WPAD steer it. TLS 1.2 at least, the Windows certificate
// store, HTTP/2 where the system has it, no cookies. WinHTTP's time limits
// are per step: a watchdog closes the request at the overall limit, and
// since not every WinHTTP then gives up a blocked TLS handshake, the request
// runs on a thread of its own that the caller stops waiting for.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/http_client.h"
#include "http/http_client_common.h"
#include "http/url_text.h"
#include "os/deadline_call.h"
#include "os/text_win32.h"
#include "text/ascii.h"

namespace quillon {
namespace {

using Clock = RedirectingHttpClient::Clock;

// Header bytes travel through WinHTTP's wide interface one byte per
// character, so every byte arrives as it was.
std::wstring WideFromBytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

std::string BytesFromWide(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

// WinHTTP's message for its own error codes, or the system's.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused or unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS handshake failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return UTF8FromWide(text);
}

// What the certificate check found, from WinHTTP's secure-failure flags.
std::string SecureFailureText(DWORD flags) {
  std::vector<std::string> why;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    why.push_back("certificate signed by an untrusted authority");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    why.push_back("certificate is not valid for the host name");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    why.push_back("certificate has expired or is not yet valid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) why.push_back("certificate has been revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) why.push_back("certificate is invalid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) why.push_back("revocation check failed");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
    why.push_back("TLS handshake failed (no common protocol version or cipher)");
  }
  if (why.empty()) return "TLS failure";
  std::string out = "TLS failure: ";
  for (size_t i = 0; i < why.size(); ++i) {
    if (i > 0) out += ", ";
    out += why[i];
  }
  return out;
}

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() { reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  void reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// The parts of a URL that WinHTTP needs.
struct UrlParts {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

// Splits the request's URL. An URL that does not parse gives an error that
// names the URL; one that is not https, an error of the request.
std::optional<Error> CrackUrl(const HttpRequest& request, UrlParts& out) {
  const std::string& url = request.url;
  const std::wstring wide = WideFromUTF8(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = static_cast<DWORD>(-1);
  c.dwHostNameLength = static_cast<DWORD>(-1);
  c.dwUrlPathLength = static_cast<DWORD>(-1);
  c.dwExtraInfoLength = static_cast<DWORD>(-1);
  c.dwUserNameLength = static_cast<DWORD>(-1);
  c.dwPasswordLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &c)) {
    return Error("parse \"" + url + "\": " + WinHttpErrorText(GetLastError()));
  }
  if (c.nScheme != INTERNET_SCHEME_HTTPS) {
    const std::string scheme = UTF8FromWide(std::wstring_view(c.lpszScheme, c.dwSchemeLength));
    return RequestError(request, "unsupported protocol scheme \"" + scheme + "\": only https is used");
  }
  out.host.assign(c.lpszHostName, c.dwHostNameLength);
  // WinHTTP wants IPv6 literals without their brackets.
  if (out.host.size() > 2 && out.host.front() == L'[' && out.host.back() == L']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return Error("parse \"" + url + "\": no host");
  out.port = c.nPort;
  out.path.assign(c.lpszUrlPath, c.dwUrlPathLength);
  if (c.lpszExtraInfo != nullptr) {
    // A fragment never goes to the server.
    std::wstring extra(c.lpszExtraInfo, c.dwExtraInfoLength);
    const size_t hash = extra.find(L'#');
    if (hash != std::wstring::npos) extra.resize(hash);
    out.path += extra;
  }
  if (out.path.empty()) out.path = L"/";
  return std::nullopt;
}

// The proxy in WinHTTP's form: "host:port", and the credentials apart.
struct ProxySetting {
  std::wstring server;
  std::wstring user;
  std::wstring password;
};

// WinHTTP speaks to http proxies only.
Result<ProxySetting> WinHttpProxy(const ProxyAddress& address) {
  if (address.scheme != "http") {
    return Fail("proxy scheme \"" + address.scheme + "\" is not supported (only http proxies)");
  }
  return ProxySetting{WideFromUTF8(address.host + ":" + std::to_string(address.port)),
                      WideFromUTF8(address.user), WideFromUTF8(address.password)};
}

// The overall time limit of one request: a thread that closes the request
// handle when the deadline passes, which ends whatever WinHTTP call is
// waiting on it. The handle is reached only under the lock.
class Watchdog {
 public:
  Watchdog(HINTERNET request, Clock::time_point deadline) : request_(request) {
    thread_ = std::thread([this, deadline] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_.wait_until(lock, deadline, [this] { return finished_; })) {
        fired_ = true;
        WinHttpCloseHandle(request_);
        request_ = nullptr;
      }
    });
  }
  ~Watchdog() { Finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watchdog; returns the request handle if it is still open
  // (the caller then closes it), or nullptr when the watchdog closed it.
  HINTERNET Finish() {
    HINTERNET h = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      h = request_;
      request_ = nullptr;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    return h;
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  HINTERNET request_;  // guarded by mutex_
  bool finished_ = false;
  bool fired_ = false;
  std::thread thread_;
};

DWORD MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 1;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
}

// How far a new connection got, as the status callback reports it.
enum class ConnectStep { kNone, kResolving, kResolved, kConnecting, kConnected };

// What WinHTTP reports through its status callback: the secure-failure
// flags, and the steps of a new connection; the context value of the
// request points here.
struct RequestContext {
  DWORD secure_failure_flags = 0;
  std::atomic<ConnectStep> step{ConnectStep::kNone};
  // The end of the connect limit, which covers the look-up and the
  // connection together.
  Clock::time_point connect_deadline;
};

void CALLBACK OnStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
  if (context == 0) return;
  auto* c = reinterpret_cast<RequestContext*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && info_length >= sizeof(DWORD))
        c->secure_failure_flags |= *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
      c->step = ConnectStep::kResolving;
      break;
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED: {
      c->step = ConnectStep::kResolved;
      // The connection gets what the look-up left of the connect limit.
      DWORD left = MillisLeft(c->connect_deadline);
      WinHttpSetOption(h, WINHTTP_OPTION_CONNECT_TIMEOUT, &left, sizeof left);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      c->step = ConnectStep::kConnecting;
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      c->step = ConnectStep::kConnected;
      break;
    default:
      break;
  }
}

// The WinHTTP session with its connection pool, shared by the client and
// the threads that send its requests; one request at a time.
// Proxies are a setting of the session (a request's own proxy setting is
// not honoured everywhere), so a request that needs another route than the
// open session gets a new session: an empty proxy is the direct route.
struct Session {
  std::timed_mutex mutex;
  // All guarded by mutex.
  InternetHandle handle;
  std::wstring proxy;
};

// What one request needs besides the request itself.
struct SendPlan {
  UrlParts url;
  std::optional<ProxySetting> proxy;
  HttpClientOptions options;
  Clock::time_point deadline;
  std::string limit_text;
};

Result<HttpResponse> SendOnSession(Session& session, const HttpRequest& request, const SendPlan& plan);

class WinHttpClient final : public RedirectingHttpClient {
 public:
  using RedirectingHttpClient::RedirectingHttpClient;

 private:
  Result<HttpResponse> Send(HttpRequest& request, Clock::time_point deadline) override;

  const std::shared_ptr<Session> session_ = std::make_shared<Session>();
};

// Opens the session for the route on first use, or when the route
// changed; the caller holds the session's lock.
std::optional<Error> EnsureSession(Session& session, const std::wstring& proxy) {
  if (session.handle && session.proxy == proxy) return std::nullopt;
  session.handle.reset();
  HINTERNET s = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0)
                              : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (s == nullptr) return Error("unable to open a WinHTTP session: " + WinHttpErrorText(GetLastError()));
  session.handle.reset(s);
  session.proxy = proxy;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse the flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      session.handle.reset();
      return Error("unable to require TLS 1.2: " + WinHttpErrorText(GetLastError()));
    }
  }
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(s, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  return std::nullopt;
}

Result<HttpResponse> WinHttpClient::Send(HttpRequest& request, Clock::time_point deadline) {
  SendPlan plan;
  plan.options = options_;
  plan.deadline = deadline;
  if (auto bad = CrackUrl(request, plan.url)) return Fail(std::move(*bad));
  if (auto bad = CheckHeaders(request)) return Fail(std::move(*bad));
  plan.limit_text =
      "request time limit of " + std::to_string(options_.overall_timeout.count()) + " ms exceeded";
  if (Clock::now() >= deadline) return Fail(RequestError(request, plan.limit_text, kHttpTimedOut));

  auto route = ProxyRouteFor(request);
  if (!route) return Fail(std::move(route.error()));
  if (*route) {
    auto proxy = WinHttpProxy(**route);
    if (!proxy)
      return Fail(RequestError(request, "proxyconnect: " + proxy.error().message(), kHttpProxyFailed));
    plan.proxy = std::move(*proxy);
  }

  // WinHTTP does not always give up a blocked step when its handle is
  // closed (a TLS handshake with a server that never answers, under some
  // systems), so the request runs on a thread of its own that the caller
  // stops waiting for at the deadline. The thread owns copies of all it
  // uses; a little grace lets its own, more precise error arrive first.
  auto result = CallWithDeadline<Result<HttpResponse>>(
      deadline + std::chrono::milliseconds(250), ThreadStack::kPlatformDefault,
      [session = session_, sent = request, plan]() { return SendOnSession(*session, sent, plan); });
  if (!result) return Fail(RequestError(request, plan.limit_text, kHttpTimedOut));
  return std::move(*result);
}

Result<HttpResponse> SendOnSession(Session& session, const HttpRequest& request, const SendPlan& plan) {
  const Clock::time_point deadline = plan.deadline;
  const UrlParts& url = plan.url;
  const HttpClientOptions& options = plan.options;
  const std::string& limit_text = plan.limit_text;
  const std::optional<ProxySetting>& proxy = plan.proxy;
  std::unique_lock<std::timed_mutex> lock(session.mutex, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return Fail(RequestError(request, limit_text, kHttpTimedOut));
  if (auto bad = EnsureSession(session, proxy ? proxy->server : std::wstring())) {
    return Fail(RequestError(request, bad->message()));
  }

  InternetHandle connection(WinHttpConnect(session.handle.get(), url.host.c_str(), url.port, 0));
  if (!connection) return Fail(RequestError(request, WinHttpErrorText(GetLastError())));
  const std::wstring method = WideFromBytes(request.method);
  HINTERNET h = WinHttpOpenRequest(connection.get(), method.c_str(), url.path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (h == nullptr) return Fail(RequestError(request, WinHttpErrorText(GetLastError())));

  RequestContext context;
  WinHttpSetStatusCallback(h, OnStatus,
                           WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_RESOLVE_NAME |
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                           0);
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(&context);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof context_value);

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  if (proxy && !proxy->user.empty()) {
    std::wstring user = proxy->user;
    std::wstring password = proxy->password;
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
  }

  // The connect limit covers the name look-up, which WinHTTP would
  // otherwise wait for without end, and the connection: the look-up gets
  // all of it, the connection what is left (OnStatus). While the request
  // is sent the only thing received is the TLS handshake (and a proxy's
  // answer to CONNECT), so the receive limit is the handshake limit then;
  // it becomes the time left for the answer.
  const int left = static_cast<int>(MillisLeft(deadline));
  const int connect_ms = static_cast<int>(std::min<long long>(options.connect_timeout.count(), left));
  const int handshake_ms = static_cast<int>(std::min<long long>(options.tls_handshake_timeout.count(), left));
  context.connect_deadline = Clock::now() + std::chrono::milliseconds(connect_ms);
  WinHttpSetTimeouts(h, connect_ms, connect_ms, left, handshake_ms);
  // A time-out while the connection is made: the connect limit's, unless
  // the time left of the request was shorter.
  const std::string connect_limit_text =
      connect_ms < left ? "connect time limit of " + std::to_string(connect_ms) + " ms"
                        : "request time limit of " + std::to_string(options.overall_timeout.count()) + " ms";

  for (const auto& header : request.headers) {
    const std::wstring line = WideFromBytes(header.name + ": " + header.value);
    if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      const DWORD err = GetLastError();
      WinHttpCloseHandle(h);
      return Fail(
          RequestError(request, "unable to add header \"" + header.name + "\": " + WinHttpErrorText(err)));
    }
  }

  Watchdog watchdog(h, deadline);
  auto failure = [&](DWORD err) -> Error {
    if (watchdog.fired()) return RequestError(request, limit_text, kHttpTimedOut);
    if (context.secure_failure_flags != 0 || err == ERROR_WINHTTP_SECURE_FAILURE) {
      const std::string text = SecureFailureText(context.secure_failure_flags);
      if (context.secure_failure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
        return RequestError(request, text, kHttpUntrustedCertificate);
      }
      return RequestError(request, text);
    }
    if (err == ERROR_WINHTTP_TIMEOUT) {
      switch (context.step.load()) {
        case ConnectStep::kResolving:
          return RequestError(request, "resolving the server name timed out (" + connect_limit_text + ")",
                              kHttpTimedOut);
        case ConnectStep::kResolved:
        case ConnectStep::kConnecting:
          return RequestError(request, "connecting timed out (" + connect_limit_text + ")", kHttpTimedOut);
        default:
          return RequestError(request, WinHttpErrorText(err), kHttpTimedOut);
      }
    }
    // Through a proxy the API host is looked up and reached by the proxy:
    // a name that does not resolve, or a connection that fails, is the
    // proxy's.
    if (proxy && (err == ERROR_WINHTTP_NAME_NOT_RESOLVED || err == ERROR_WINHTTP_CANNOT_CONNECT)) {
      return RequestError(request, WinHttpErrorText(err), kHttpProxyFailed);
    }
    return RequestError(request, WinHttpErrorText(err));
  };
  auto close_request = [&] {
    if (HINTERNET still_open = watchdog.Finish()) WinHttpCloseHandle(still_open);
  };

  std::string body = request.body;  // WinHTTP takes a non-const pointer
  const DWORD body_length = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body_length == 0 ? WINHTTP_NO_REQUEST_DATA : body.data(), body_length, body_length,
                          0)) {
    Error err = failure(GetLastError());
    close_request();
    return Fail(std::move(err));
  }
  DWORD receive_ms = MillisLeft(deadline);
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_ms, sizeof receive_ms);
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms, sizeof receive_ms);
  if (!WinHttpReceiveResponse(h, nullptr)) {
    Error err = failure(GetLastError());
    close_request();
    return Fail(std::move(err));
  }

  HttpResponse response;
  DWORD code = 0;
  DWORD code_size = sizeof code;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &code_size, WINHTTP_NO_HEADER_INDEX)) {
    Error err = failure(GetLastError());
    close_request();
    return Fail(std::move(err));
  }
  response.status_code = static_cast<int>(code);

  auto query_text = [&](DWORD what) -> std::wstring {
    DWORD size = 0;
    WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return L"";
    }
    text.resize(size / sizeof(wchar_t));
    return text;
  };

  DWORD protocol_used = 0;
  DWORD protocol_size = sizeof protocol_used;
  const bool is_http2 =
      WinHttpQueryOption(h, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &protocol_used, &protocol_size) &&
      (protocol_used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0;
  if (is_http2) {
    response.protocol = "HTTP/2";
    response.status = std::to_string(code) + " " + std::string(StandardStatusPhrase(static_cast<int>(code)));
  } else {
    response.protocol = BytesFromWide(query_text(WINHTTP_QUERY_VERSION));
    if (response.protocol.empty()) response.protocol = "HTTP/1.1";
    const std::string reason = BytesFromWide(query_text(WINHTTP_QUERY_STATUS_TEXT));
    response.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  }

  // The header block, one "Name: value" per line after the status line.
  const std::string block = BytesFromWide(query_text(WINHTTP_QUERY_RAW_HEADERS_CRLF));
  size_t start = block.find("\r\n");
  while (start != std::string::npos && start + 2 < block.size()) {
    start += 2;
    size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    const std::string_view line(block.data() + start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      const std::string_view value = TrimAsciiBlanks(line.substr(colon + 1));
      response.headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
    }
    start = end;
  }

  // The answer has begun: a failure from here on hands over what arrived.
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer, sizeof buffer, &got)) {
      response.body_error = failure(GetLastError());
      break;
    }
    if (got == 0) break;
    // WinHTTP hands over the body unpacked, so the limit holds for what a
    // small compressed answer unpacks to as well.
    if (got > options.max_body_bytes - response.body.size()) {
      close_request();
      return Fail(RequestError(request, BodyTooLargeText(options.max_body_bytes)));
    }
    response.body.append(buffer, got);
  }
  close_request();
  return response;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options,
                                          std::vector<HttpInterceptor> interceptors) {
  return std::make_unique<WinHttpClient>(options, std::move(interceptors));
}

}  // namespace quillon
