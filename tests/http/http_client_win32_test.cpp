// The WinHTTP client's own limits, checked against plain TCP peers on
// loopback: the overall time limit against a server that never answers,
// the proxy from HTTPS_PROXY and the hosts NO_PROXY sends around it, and
// the requests it refuses to send. TLS, redirects and the API itself are
// exercised against the stand-in by scripts/wine-e2e.sh.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "http/http_client.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;

// Accepts connections on a loopback port. With a reply, it keeps what the
// first connection sent (up to its first blank line) and answers; without
// one it holds every connection open and says nothing.
class TcpPeer {
 public:
  // On 127.0.0.1, or on ::1 with AF_INET6; port() is 0 when it could not
  // listen there.
  explicit TcpPeer(std::string reply = "", int family = AF_INET) : reply_(std::move(reply)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int len = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    }
    if (listener_ != INVALID_SOCKET && bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && listen(listener_, 4) == 0) {
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    thread_ = std::thread([this] {
      if (port_ != 0) Serve();
    });
  }
  ~TcpPeer() {
    stop_ = true;
    closesocket(listener_);
    thread_.join();
    for (SOCKET c : held_) closesocket(c);
    WSACleanup();
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) continue;
      ++connections_;
      if (reply_.empty()) {
        held_.push_back(c);  // never answers; closed at the end
        continue;
      }
      std::string got;
      char buf[4096];
      DWORD wait = 3000;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
      while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (received_.empty()) received_ = got;
      }
      send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
      closesocket(c);
    }
  }

  const std::string reply_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;  // guarded by mutex_
  std::vector<SOCKET> held_;
  std::thread thread_;
};

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[1024];
    const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    if (n > 0 && n < 1024) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

HttpRequest Post(const std::string& url) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.AddHeader("Authorization", "Bearer secret-token-4711");
  r.body = "[]";
  return r;
}

// Every variable that could send the test's requests elsewhere.
struct NoProxyFromTheMachine {
  ScopedEnv a{L"HTTPS_PROXY", nullptr};
  ScopedEnv b{L"https_proxy", nullptr};
  ScopedEnv c{L"NO_PROXY", nullptr};
  ScopedEnv d{L"no_proxy", nullptr};
  ScopedEnv e{L"HTTP_PROXY", nullptr};
  ScopedEnv f{L"http_proxy", nullptr};
};

// Waits until the peers together have accepted a connection: they count
// one when they accept it, which may come a little after the client gave
// up.
void AwaitAConnection(const TcpPeer& a, int a_before, const TcpPeer& b, int b_before) {
  const auto until = std::chrono::steady_clock::now() + milliseconds(4000);
  while (a.connections() - a_before + b.connections() - b_before < 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
}

TEST(HttpClientWin32Test, OverallLimitEndsAServerThatNeverAnswers) {
  NoProxyFromTheMachine clean;
  TcpPeer silent;
  HttpClientOptions options;
  options.overall_timeout = milliseconds(1500);
  auto client = NewHttpClient(options, {});
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/x";
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Do(Post(url));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + url + "\": ")) << r.error().message();
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(6000));
  EXPECT_EQ(r.error().message().find("secret-token-4711"), std::string::npos);
  EXPECT_TRUE(r.error().Is(kHttpTimedOut)) << r.error().message();
}

TEST(HttpClientWin32Test, ProxyThatCannotBeReachedIsTheProxysFailure) {
  NoProxyFromTheMachine clean;
  int dead_port = 0;
  {
    TcpPeer gone;
    dead_port = gone.port();
  }
  ScopedEnv env(L"HTTPS_PROXY", (L"http://127.0.0.1:" + std::to_wstring(dead_port)).c_str());
  HttpClientOptions options;
  options.overall_timeout = milliseconds(5000);
  auto r =
      NewHttpClient(options, {})->Do(Post("https://vestral.invalid:8443/api/4.2/wapi/transaction/execute"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kHttpProxyFailed)) << r.error().message();
  EXPECT_FALSE(r.error().Is(kHttpTimedOut)) << r.error().message();
}

TEST(HttpClientWin32Test, ProxyFromTheEnvironmentIsAskedToTunnel) {
  NoProxyFromTheMachine clean;
  TcpPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ScopedEnv env(L"HTTPS_PROXY", (L"http://127.0.0.1:" + std::to_wstring(proxy.port())).c_str());
  auto client = NewHttpClient({}, {});
  auto r = client->Do(Post("https://vestral.invalid:8443/api/4.2/wapi/transaction/execute"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(proxy.received().starts_with("CONNECT vestral.invalid:8443 HTTP/1.")) << proxy.received();
  EXPECT_EQ(r.error().message().find("secret-token-4711"), std::string::npos);
  // The token travels only inside the tunnel. Wine's WinHTTP puts the
  // request's headers into the CONNECT request as well, so under Wine that
  // part is Windows' alone to check.
  if (RunningUnderWine() && proxy.received().find("secret-token-4711") != std::string::npos) {
    std::cout << "note: not checked under Wine, whose WinHTTP copies the request's headers into the "
                 "proxy's CONNECT request\n";
    return;
  }
  EXPECT_EQ(proxy.received().find("secret-token-4711"), std::string::npos) << proxy.received();
}

TEST(HttpClientWin32Test, NoProxyNamesHostsReachedDirectly) {
  NoProxyFromTheMachine clean;
  TcpPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  TcpPeer direct;
  ScopedEnv env(L"https_proxy", (L"http://127.0.0.1:" + std::to_wstring(proxy.port())).c_str());
  HttpClientOptions options;
  options.overall_timeout = milliseconds(1000);
  TcpPeer direct6("", AF_INET6);
  ASSERT_NE(direct6.port(), 0) << "cannot listen on ::1";
  // Whether the client reaches [::1] at all (Wine's WinHTTP does not
  // resolve the literal); where it does not, the proxy's side alone shows
  // the route.
  const bool reaches_ipv6 = [&] {
    NewHttpClient(options, {})->Do(Post("https://[::1]:" + std::to_string(direct6.port()) + "/x"));
    AwaitAConnection(direct6, 0, proxy, proxy.connections());
    return direct6.connections() > 0;
  }();
  // The same rule as on Linux, IPv6 addresses and networks included.
  const struct {
    const wchar_t* no_proxy;
    bool ipv6;
    bool direct;
  } cases[] = {
      {L"127.0.0.1", false, true},
      {L"example.org, 127.0.0.1", false, true},
      {L"*", false, true},
      {L"127.0.0.0/8", false, true},
      {L"127.0.0.1:1", false, false},
      {L"example.org", false, false},
      {L"::1", true, true},
      {L"[::1]", true, true},
      {L"0:0::1/128", true, true},
      {L"::/8", true, true},
      {L"[::1]:1", true, false},
      {L"fd00::/8", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy, c.no_proxy + wcslen(c.no_proxy)));
    TcpPeer& target = c.ipv6 ? direct6 : direct;
    ScopedEnv no_proxy(L"no_proxy", c.no_proxy);
    const int before_proxy = proxy.connections();
    const int before_direct = target.connections();
    // A client of its own: a request that ran into its time limit may
    // still hold the previous one's session.
    auto client = NewHttpClient(options, {});
    const std::string host = c.ipv6 ? "[::1]" : "127.0.0.1";
    auto r = client->Do(Post("https://" + host + ":" + std::to_string(target.port()) + "/x"));
    EXPECT_FALSE(r);
    const std::string why = r ? r->status : r.error().message();
    if (c.ipv6 && !reaches_ipv6 && c.direct) {
      // Nothing connects; the proxy must not have been asked either.
      std::this_thread::sleep_for(milliseconds(200));
      EXPECT_EQ(proxy.connections() - before_proxy, 0) << why;
      continue;
    }
    AwaitAConnection(target, before_direct, proxy, before_proxy);
    EXPECT_EQ(target.connections() - before_direct, c.direct ? 1 : 0) << why;
    EXPECT_EQ(proxy.connections() - before_proxy, c.direct ? 0 : 1) << why;
  }
}

// Without HTTPS_PROXY the connection is direct: neither a proxy that the
// system knows of nor automatic discovery steers it. Under Wine, WinHTTP's
// default proxy configuration takes http_proxy, which stands in for the
// system's setting here; automatic discovery cannot be staged.
TEST(HttpClientWin32Test, WithoutHttpsProxyTheConnectionIsDirect) {
  NoProxyFromTheMachine clean;
  TcpPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  TcpPeer direct;
  const std::wstring proxy_url = L"http://127.0.0.1:" + std::to_wstring(proxy.port());
  ScopedEnv http_lower(L"http_proxy", proxy_url.c_str());
  ScopedEnv http_upper(L"HTTP_PROXY", proxy_url.c_str());
  HttpClientOptions options;
  options.overall_timeout = milliseconds(1000);
  auto client = NewHttpClient(options, {});
  auto r = client->Do(Post("https://127.0.0.1:" + std::to_string(direct.port()) + "/x"));
  EXPECT_FALSE(r);
  AwaitAConnection(direct, 0, proxy, 0);
  EXPECT_EQ(direct.connections(), 1);
  EXPECT_EQ(proxy.connections(), 0);
}

// A password in HTTPS_PROXY shows in no error text: not when the setting
// does not parse, not when the proxy refuses or turns the tunnel down.
TEST(HttpClientWin32Test, ProxyPasswordNeverAppearsInErrorTexts) {
  NoProxyFromTheMachine clean;
  TcpPeer asks(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n");
  TcpPeer closes("\r\n");
  const std::string encoded = "quillon:p%40ss%3Aw%2Fo%25rd";
  const std::string raw = "quillon:p@ss:w/o%rd";
  auto at = [](const std::string& info, int port) {
    return "http://" + info + "@127.0.0.1:" + std::to_string(port);
  };
  const struct {
    std::string proxy;
    std::string error_part;
  } cases[] = {
      {at(raw, asks.port()), "proxyconnect: proxy address is not valid (write \"@\" as %40"},
      {"http://quillon:p@ss@127.0.0.1:1", "proxyconnect: proxy host name is not valid (write \"@\" as %40"},
      {"socks5://" + encoded + "@127.0.0.1:1", "proxyconnect: proxy scheme \"socks5\" is not supported"},
      {at(encoded, 1), "Post \"https://vestral.invalid:8443/api\": "},
      {at(encoded, asks.port()), "Post \"https://vestral.invalid:8443/api\": "},
      {at(encoded, closes.port()), "Post \"https://vestral.invalid:8443/api\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    ScopedEnv env(L"HTTPS_PROXY", std::wstring(c.proxy.begin(), c.proxy.end()).c_str());
    HttpClientOptions options;
    options.overall_timeout = milliseconds(3000);
    auto client = NewHttpClient(options, {});
    auto r = client->Do(Post("https://vestral.invalid:8443/api"));
    // A 407 may come back as the answer rather than as an error.
    const std::string text = r ? r->status : r.error().message();
    if (!r) {
      EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
    }
    for (const char* secret : {"p@ss", "p%40ss", "w/o", "%2Fo", "quillon:", "secret-token-4711"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // The credentials go to the proxy decoded, where WinHTTP sends them.
  const std::string received = asks.received();
  if (received.find("Proxy-Authorization:") != std::string::npos) {
    EXPECT_NE(received.find("cXVpbGxvbjpwQHNzOncvbyVyZA=="), std::string::npos) << received;
  }
}

// The namespace's resolver configuration, replaced for the life of the
// object; Wine's resolver is the host's, which reads it.
class ResolverConfiguration {
 public:
  explicit ResolverConfiguration(const std::string& content) {
    std::ifstream in(kPath, std::ios::binary);
    old_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ok_ = Write(content);
  }
  ~ResolverConfiguration() { Write(old_); }
  ResolverConfiguration(const ResolverConfiguration&) = delete;
  ResolverConfiguration& operator=(const ResolverConfiguration&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kPath = "Z:\\etc\\resolv.conf";
  static bool Write(const std::string& content) {
    std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
  }
  std::string old_;
  bool ok_ = false;
};

// A resolver that takes every question and never answers.
class SilentResolver {
 public:
  explicit SilentResolver(const char* ip) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = socket_ != INVALID_SOCKET && bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentResolver() {
    closesocket(socket_);
    WSACleanup();
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  bool ok() const { return ok_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool ok_ = false;
};

// WinHTTP waits for a look-up without end unless told otherwise: the
// connect limit covers it, and the error says that limit ran out. Staged
// with a resolver that never answers, which only Wine in the private
// namespace (scripts/in-netns.sh) lets a test configure.
TEST(HttpClientWin32Test, AHungNameLookUpEndsAtTheConnectLimit) {
  if (!RunningUnderWine() || !std::getenv("QUILLON_NO_ROUTES")) {
    GTEST_SKIP() << "needs Wine in a private network namespace (scripts/in-netns.sh), whose resolver "
                    "configuration a test may replace";
  }
  NoProxyFromTheMachine clean;
  SilentResolver resolver("127.0.0.53");
  ASSERT_TRUE(resolver.ok());
  ResolverConfiguration conf("nameserver 127.0.0.53\noptions timeout:30 attempts:5\n");
  ASSERT_TRUE(conf.ok());
  HttpClientOptions options;
  options.connect_timeout = milliseconds(1500);
  options.overall_timeout = milliseconds(8000);
  const auto start = std::chrono::steady_clock::now();
  auto r = NewHttpClient(options, {})->Do(Post("https://api.hung.test:8443/x"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "Post \"https://api.hung.test:8443/x\": resolving the server name timed out (connect time limit of "
      "1500 ms)");
  EXPECT_TRUE(r.error().Is(kHttpTimedOut)) << r.error().message();
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(5000));
}

TEST(HttpClientWin32Test, RefusesWhatItMustNotSend) {
  NoProxyFromTheMachine clean;
  auto client = NewHttpClient({}, {});
  auto plain = client->Do(Post("http://127.0.0.1:1/x"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "Post \"http://127.0.0.1:1/x\": unsupported protocol scheme \"http\": only https is used");
  // An URL that does not parse is named, without the method, as on Linux.
  auto unparsed = client->Do(Post("https://"));
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().message().rfind("parse \"https://\": ", 0), 0u) << unparsed.error().message();

  HttpRequest broken = Post("https://127.0.0.1:1/x");
  broken.AddHeader("X-Token", "secret-token-4711\r\nInjected: yes");
  auto r = client->Do(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Post \"https://127.0.0.1:1/x\": invalid header field value for \"X-Token\"");

  // Nobody listens on port 1: the connection error names the request.
  auto refused = client->Do(Post("https://127.0.0.1:1/x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Post \"https://127.0.0.1:1/x\": "))
      << refused.error().message();
}

}  // namespace
}  // namespace quillon
