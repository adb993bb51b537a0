// DNS sockets over Winsock: non-blocking sockets, select() over many of
// them, and a loopback socket that sends to itself to wake it. select()
// rather than WSAPoll(): older WSAPoll() never reports a connect that
// failed.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/dns_exchange_socket.h"
#include "os/text_win32.h"

namespace quillon {
namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(DnsServerAddress::bytes));

// Winsock is started once and stays up for the life of the process.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string SocketError(const char* what, int code) {
  return std::string(what) + ": " + SystemErrorText(static_cast<DWORD>(code));
}
std::string SocketError(const char* what) { return SocketError(what, WSAGetLastError()); }

// The errors of socket(), connect() and send() that say this host cannot
// send to the address at all.
bool IsUnreachable(int code) {
  return code == WSAENETUNREACH || code == WSAEHOSTUNREACH || code == WSAEADDRNOTAVAIL ||
         code == WSAEAFNOSUPPORT;
}

// The error of a socket call that failed with the code.
Error SocketCallError(const char* what, int code) {
  return DnsSocketError(what, SystemErrorText(static_cast<DWORD>(code)), IsUnreachable(code));
}

// The error of a connect() that failed with the code. It also refuses with
// WSAEINVAL an address it cannot send to unless it is told an interface: a
// link-local IPv6 address without its scope (fe80::1, not fe80::1%12).
Error ConnectCallError(int code) {
  return DnsSocketError("connect", SystemErrorText(static_cast<DWORD>(code)),
                        IsUnreachable(code) || code == WSAEINVAL);
}

class WinsockDnsSocket final : public DnsSocket {
 public:
  explicit WinsockDnsSocket(SOCKET s) : s_(s) {}
  ~WinsockDnsSocket() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  WinsockDnsSocket(const WinsockDnsSocket&) = delete;
  WinsockDnsSocket& operator=(const WinsockDnsSocket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

  Status ConnectResult() override {
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
      return Fail(SocketError("getsockopt"));
    }
    if (so_error != 0) return Fail(SocketError("connect", so_error));
    return {};
  }

  Result<std::size_t> TrySend(std::span<const std::uint8_t> data) override {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const int n = ::send(s_, reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return 0;
    return Fail(SocketCallError("send", err));
  }

  Result<std::optional<std::size_t>> TryReceive(std::span<std::uint8_t> buffer) override {
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), chunk, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return std::nullopt;
    return Fail(SocketError("recv", err));
  }

  Result<std::optional<DnsDatagram>> TryReceiveDatagram(std::span<std::uint8_t> buffer) override {
    const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
    if (n != SOCKET_ERROR) return DnsDatagram{static_cast<std::size_t>(n), false};
    const int err = WSAGetLastError();
    // A datagram larger than the buffer: its first bytes are there.
    if (err == WSAEMSGSIZE) return DnsDatagram{buffer.size(), true};
    if (err == WSAEWOULDBLOCK) return std::nullopt;
    return Fail(SocketError("recv", err));
  }

 private:
  SOCKET s_;
};

}  // namespace

Result<DnsOpenedSocket> OpenDnsSocket(const DnsServerAddress& address, DnsTransport transport) {
  if (!WinsockReady()) return Fail("socket: Winsock could not be started");
  sockaddr_storage storage{};
  if (address.length == 0 || address.length > sizeof storage) return Fail("connect: not a socket address");
  std::memcpy(&storage, address.bytes.data(), address.length);
  const bool udp = transport == DnsTransport::kUdp;
  auto s = std::make_unique<WinsockDnsSocket>(
      ::socket(storage.ss_family, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP));
  if (!s->valid()) return Fail(SocketCallError("socket", WSAGetLastError()));
  // Not inherited by programs this process may start.
  SetHandleInformation(reinterpret_cast<HANDLE>(s->get()), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  if (ioctlsocket(s->get(), FIONBIO, &nonblocking) != 0) return Fail(SocketError("ioctlsocket"));
  if (::connect(s->get(), reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(address.length)) ==
      0) {
    return DnsOpenedSocket{std::move(s), true};
  }
  const int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return Fail(ConnectCallError(err));
  return DnsOpenedSocket{std::move(s), false};
}

namespace {

// A UDP socket on the loopback address, connected to itself: a datagram it
// sends makes it readable.
class SocketWaker final : public DnsWaker {
 public:
  explicit SocketWaker(SOCKET s) : s_(s) {}
  ~SocketWaker() override { closesocket(s_); }
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;

  // A full buffer drops the datagram: a wake-up is pending anyway.
  void Wake() override {
    const char one = 1;
    ::send(s_, &one, 1, 0);
  }
  void Drain() {
    char bytes[64];
    while (::recv(s_, bytes, sizeof bytes, 0) != SOCKET_ERROR) {
    }
  }
  SOCKET get() const { return s_; }

 private:
  const SOCKET s_;
};

// An fd_set with room for any number of sockets: Winsock reads as many
// entries as fd_count says, whatever FD_SETSIZE is.
class SocketSet {
 public:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET));
  void Reset(std::size_t room) {
    words_.assign(room + 1, 0);
    set()->fd_count = 0;
  }
  void Add(SOCKET s) { words_[1 + set()->fd_count++] = s; }
  fd_set* set() { return reinterpret_cast<fd_set*>(words_.data()); }
  // After select(): the sockets found ready.
  std::size_t size() { return set()->fd_count; }
  SOCKET operator[](std::size_t i) const { return words_[1 + i]; }

 private:
  std::vector<SOCKET> words_;
};

class SelectPoller final : public DnsPoller {
 public:
  // Every DnsSocket here is one of this file's: the downcast is safe.
  Status Watch(DnsSocket& socket, std::uint64_t tag, DnsWaitFor what) override {
    watched_[static_cast<WinsockDnsSocket&>(socket).get()] = {tag, what};
    return {};
  }
  void Forget(DnsSocket& socket) override { watched_.erase(static_cast<WinsockDnsSocket&>(socket).get()); }
  Status WatchWaker(DnsWaker& waker) override {
    waker_ = &static_cast<SocketWaker&>(waker);
    return {};
  }

  // A connect that failed shows in the exception set, one that succeeded
  // in the write set.
  Status Wait(std::chrono::nanoseconds timeout, std::vector<std::uint64_t>& ready, bool& woken) override {
    const auto micros =
        std::clamp<long long>(std::chrono::ceil<std::chrono::microseconds>(timeout).count(), 0, 60'000'000);
    if (watched_.empty() && waker_ == nullptr) {
      // select() fails without a socket.
      Sleep(static_cast<DWORD>((micros + 999) / 1000));
      return {};
    }
    const std::size_t room = watched_.size() + 1;
    rd_.Reset(room);
    wr_.Reset(room);
    ex_.Reset(room);
    if (waker_ != nullptr) rd_.Add(waker_->get());
    for (const auto& [s, w] : watched_) {
      if (w.what == DnsWaitFor::kRead) {
        rd_.Add(s);
      } else {
        wr_.Add(s);
        ex_.Add(s);
      }
    }
    timeval tv{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
    if (::select(0, rd_.set(), wr_.set(), ex_.set(), &tv) == SOCKET_ERROR) return Fail(SocketError("select"));
    // A socket in two sets is reported twice; the loop asks it once each time.
    for (SocketSet* set : {&rd_, &wr_, &ex_}) {
      for (std::size_t i = 0; i < set->size(); ++i) {
        const SOCKET s = (*set)[i];
        if (waker_ != nullptr && s == waker_->get()) {
          waker_->Drain();
          woken = true;
          continue;
        }
        const auto found = watched_.find(s);
        if (found != watched_.end()) ready.push_back(found->second.tag);
      }
    }
    std::sort(ready.begin(), ready.end());
    ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
    return {};
  }

 private:
  struct Watched {
    std::uint64_t tag;
    DnsWaitFor what;
  };
  std::unordered_map<SOCKET, Watched> watched_;
  SocketWaker* waker_ = nullptr;
  SocketSet rd_;
  SocketSet wr_;
  SocketSet ex_;
};

}  // namespace

Result<std::unique_ptr<DnsWaker>> OpenDnsWaker() {
  if (!WinsockReady()) return Fail("socket: Winsock could not be started");
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail(SocketError("socket"));
  auto waker = std::make_unique<SocketWaker>(s);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    return Fail(SocketError("waker"));
  }
  return std::unique_ptr<DnsWaker>(std::move(waker));
}

Result<std::unique_ptr<DnsPoller>> OpenDnsPoller() {
  if (!WinsockReady()) return Fail("select: Winsock could not be started");
  return std::unique_ptr<DnsPoller>(std::make_unique<SelectPoller>());
}

DnsAddressLookup LookupDnsServerAddresses(const std::string& host, const std::string& port,
                                          bool numeric_only) {
  DnsAddressLookup result;
  if (!WinsockReady()) {
    result.error = "Winsock could not be started";
    return result;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address; the exchange picks the transport.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  ADDRINFOW* list = nullptr;
  const std::wstring whost = WideFromUTF8(host);
  const std::wstring wport = WideFromUTF8(port);
  const int rc = GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &list);
  if (rc != 0) {
    result.error = SystemErrorText(static_cast<DWORD>(rc));
    return result;
  }
  result.addresses = AddressesOf(list);
  FreeAddrInfoW(list);
  if (result.addresses.empty()) result.error = "no addresses";
  return result;
}

std::optional<std::pair<std::string, std::string>> NumericHostAndPort(const DnsServerAddress& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), std::min(address.length, sizeof storage));
  wchar_t host[NI_MAXHOST];
  wchar_t port[NI_MAXSERV];
  if (!WinsockReady() ||
      GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(address.length), host,
                   NI_MAXHOST, port, NI_MAXSERV, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  return std::make_pair(UTF8FromWide(host), UTF8FromWide(port));
}

}  // namespace quillon
