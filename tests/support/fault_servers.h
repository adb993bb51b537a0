// Small servers that misbehave on purpose, for the fault tests: a TCP or
// TLS server whose every connection is handed to a test-supplied handler
// (to stall, reset, send garbage or answer badly), and a DNS server on UDP
// and TCP whose replies the test builds byte by byte, so that faults the
// DNS library under test would never produce (compression loops, short
// datagrams, oversized answers) can be sent.
//
// Every server runs on threads of its own that its destructor stops and
// joins; handlers block only through the connection's bounded operations,
// which return early when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::testing {

// ---- Certificates ------------------------------------------------------------

// A self-signed certificate for localhost and 127.0.0.1, valid for two
// days, written as PEM files into the folder. Trusting the certificate file
// (SSL_CERT_FILE) trusts the server.
struct TestCertificate {
  std::string cert_path;
  std::string key_path;
};
// Empty paths when openssl failed; the reason is in *error.
TestCertificate MakeTestCertificate(const std::string& dir, const std::string& name, std::string* error);

// ---- Stream servers ------------------------------------------------------------

class FaultConnection {
 public:
  virtual ~FaultConnection() = default;
  // Reads one HTTP request: the head up to the blank line and a body of
  // Content-Length bytes. False when the peer closed, the time ran out or
  // the server is stopping.
  virtual bool ReadHttpRequest(std::string* request, std::chrono::milliseconds timeout) = 0;
  // Reads whatever arrives within the time; empty when nothing did.
  virtual std::string ReadSome(std::chrono::milliseconds timeout) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // Ends the connection with a TCP reset instead of an orderly close.
  virtual void Reset() = 0;
  // Sleeps, waking early when the server stops; false then.
  virtual bool Sleep(std::chrono::milliseconds time) = 0;
};

using ConnectionHandler = std::function<void(FaultConnection&)>;

struct FaultServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  // TLS with this certificate; plain TCP when empty.
  TestCertificate tls;
};

class FaultServer {
 public:
  FaultServer(ConnectionHandler handler, FaultServerOptions options = {});
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string authority() const;
  // Connections accepted so far, and requests read by ReadHttpRequest.
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

  struct Shared;

 private:
  void AcceptLoop();

  ConnectionHandler handler_;
  FaultServerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
};

// An HTTP/1.1 answer with Content-Length, for a handler to Write.
std::string HttpAnswer(int code, std::string_view reason, std::string_view body,
                       std::string_view content_type = "application/json",
                       const std::vector<std::string>& extra_headers = {});

// ---- DNS ---------------------------------------------------------------------

struct DnsQueryInfo {
  std::uint16_t id = 0;
  std::string qname;  // lower case, presentation form with final dot
  std::uint16_t qtype = 0;
  bool tcp = false;
  std::vector<std::uint8_t> raw;
};

// What to send for a query: nothing (the server stays silent), or these
// messages; over UDP each is one datagram, over TCP each gets its length
// prefix. close_after on TCP closes the connection after sending.
struct DnsFaultReply {
  std::vector<std::vector<std::uint8_t>> messages;
  // TCP only: send these raw bytes instead, without any framing.
  std::optional<std::vector<std::uint8_t>> raw_tcp;
  // Sent this long after the query came in. Over UDP the server answers
  // other queries meanwhile, each reply at its own time.
  std::chrono::milliseconds delay{0};
};
using DnsHandler = std::function<DnsFaultReply(const DnsQueryInfo&)>;

struct FaultDnsOptions {
  std::string address = "127.0.0.1";
  int port = 53;
  bool udp = true;
  bool tcp = true;
};

class FaultDnsServer {
 public:
  FaultDnsServer(DnsHandler handler, FaultDnsOptions options = {});
  ~FaultDnsServer();
  FaultDnsServer(const FaultDnsServer&) = delete;
  FaultDnsServer& operator=(const FaultDnsServer&) = delete;

  // Empty when both sockets are bound; otherwise why not.
  const std::string& error() const { return error_; }
  int udp_queries() const { return udp_queries_.load(); }
  int tcp_queries() const { return tcp_queries_.load(); }

 private:
  void UdpLoop();
  void TcpLoop();
  void ServeTcp(int fd);

  DnsHandler handler_;
  std::string error_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::vector<std::thread> threads_;
  std::mutex tcp_mutex_;
  std::vector<std::thread> tcp_threads_;  // guarded by tcp_mutex_
};

// Wire bytes built by hand, independent of the program's DNS library.
namespace dnswire {

std::vector<std::uint8_t> Name(std::string_view presentation);  // plain labels, no escapes
std::vector<std::uint8_t> TxtData(const std::vector<std::string>& strings);
std::vector<std::uint8_t> AData(std::string_view dotted_quad);

struct Record {
  std::vector<std::uint8_t> owner;  // wire form, or a compression pointer
  std::uint16_t type = 0;
  std::uint32_t ttl = 60;
  std::vector<std::uint8_t> data;
};

// A reply to the query: its ID and question, QR and AA set, RD copied.
struct Reply {
  std::uint16_t id = 0;
  std::uint16_t flags = 0x8400;
  std::vector<std::uint8_t> question;  // QNAME QTYPE QCLASS, as in the query
  std::vector<Record> answers;
  std::vector<Record> authority;
  bool opt = false;  // add an OPT record (payload 1232)
  std::vector<std::uint8_t> Bytes() const;
};
Reply ReplyTo(const DnsQueryInfo& query, std::uint8_t rcode = 0);

}  // namespace dnswire

}  // namespace quillon::testing
