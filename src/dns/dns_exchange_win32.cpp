// DNS sockets over Winsock: non-blocking sockets, and select() over several
// of them bounded by a deadline. select() rather than WSAPoll(): older
// WSAPoll() never reports a connect that failed.
//
// One wait may hold a socket for each address of a server, more than
// the 64 that Winsock's fd_set holds unless the program sets its size
// before winsock2.h.
#define FD_SETSIZE 1024
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_exchange_socket.h"
#include "os/text_win32.h"

namespace quillon {
namespace {

using Clock = DnsClock;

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

// Every DnsSocket here is one of this file's: the downcast is safe. A
// connect that failed shows in the exception set, one that succeeded in the
// write set.
Status WaitForDnsSockets(std::span<DnsSocketWait> waits, Clock::time_point deadline) {
  // select() fails without a socket; the exchange always waits for one.
  if (waits.empty()) return Fail("select: no sockets to wait for");
  if (waits.size() > FD_SETSIZE) return Fail("select: more than " + std::to_string(FD_SETSIZE) + " sockets");
  fd_set rd;
  fd_set wr;
  fd_set ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  for (const auto& w : waits) {
    const SOCKET s = static_cast<WinsockDnsSocket*>(w.socket)->get();
    if (w.what == DnsWaitFor::kRead) {
      FD_SET(s, &rd);
    } else {
      FD_SET(s, &wr);
      FD_SET(s, &ex);
    }
  }
  const auto left =
      std::max<long long>(0, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count());
  const long long capped = std::min<long long>(left, 60'000'000);
  timeval tv{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
  const int rc = ::select(0, &rd, &wr, &ex, &tv);
  if (rc == SOCKET_ERROR) return Fail(SocketError("select"));
  for (auto& w : waits) {
    const SOCKET s = static_cast<WinsockDnsSocket*>(w.socket)->get();
    w.ready = FD_ISSET(s, &rd) || FD_ISSET(s, &wr) || FD_ISSET(s, &ex);
  }
  return {};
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
