/*
 * Runs stream and DNS servers whose answers the test decides, and builds DNS messages byte by
 * byte. FaultServer's accept thread starts a thread per connection, which wraps the socket in a
 * Connection and calls the test's handler; Shared links these threads with the destructor.
 * FaultDnsServer runs one loop for UDP and one for TCP, the latter with a thread per connection,
 * and a wake pipe stops them. Both destructors signal the stop, join the accepting threads before
 * the connection threads, and close the listening sockets last.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>

#include "support/fault_servers.h"
#include "support/test_support.h"
#include "text/ascii.h"

namespace quillon::testing {

TestCertificate MakeTestCertificate(const std::string& dir, const std::string& name, std::string* error) {
  TestCertificate c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  // -nodes leaves the key unencrypted, so loading it needs no passphrase. The alternative names
  // cover both ways a client may address the server, by name and by IP address.
  RunResult r =
      Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", c.key_path, "-out", c.cert_path, "-days", "2", "-subj", "/CN=localhost",
           "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
          options);
  if (r.status != 0) {
    if (error != nullptr) *error = "openssl req failed (" + std::to_string(r.status) + "): " + r.err;
    return {};
  }
  return c;
}

// ---- Stream servers ------------------------------------------------------------

// What the accept thread, the connections and the destructor share. Every
// member that changes is reached through `mutex`, except the stop flag,
// which the bounded waits poll.
struct FaultServer::Shared {
  // Set once, by the destructor, and never cleared.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  // Sockets that the destructor may still shut down. A connection removes its own before closing
  // it, so a number the system has since reused is not hit.
  std::set<int> live_fds;             // guarded by mutex
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> handlers;  // guarded by mutex
  SSL_CTX* ssl_ctx = nullptr;         // set before the accept thread starts
  // Points at the server's own counter, which outlives the connections because the destructor
  // joins their threads.
  std::atomic<int>* requests = nullptr;

  // True after the full time, false on a stop. The flag is tested before waiting, so a sleep begun
  // after the stop returns at once.
  bool SleepFor(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex);
    return !cv.wait_for(lock, time, [this] { return stop.load(); });
  }
};

namespace {

// Owns the socket and the TLS session, which is null for plain TCP. After Close fd_ is -1, so
// reads and writes give up at once and the destructor has nothing left to do.
class Connection final : public FaultConnection {
 public:
  Connection(int fd, SSL* ssl, FaultServer::Shared& shared) : fd_(fd), ssl_(ssl), shared_(shared) {}
  ~Connection() override { Close(/*reset=*/false); }

  // One deadline covers the whole request, however many reads it takes. Bytes that arrive beyond
  // the body stay in *request and are not kept for the next call.
  bool ReadHttpRequest(std::string* request, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    size_t head_end = std::string::npos;
    size_t need = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        // Searches all data so far, so a blank line split between two reads is still found.
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          // A head of 80 bytes that announces a body of 20 needs 100.
          need = head_end + ContentLength(data.substr(0, head_end));
        }
      }
      if (head_end != std::string::npos && data.size() >= need) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string more = ReadSome(left);
      if (more.empty()) return false;
      data += more;
    }
    if (request != nullptr) *request = data;
    shared_.requests->fetch_add(1);
    return true;
  }

  std::string ReadSome(std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return {};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
      if (shared_.stop.load()) return {};
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling would
      // wait for them in vain.
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        // Waits in slices of 50 ms so that a stop is noticed soon, whatever the timeout.
        const int r = poll(&p, 1, 50);
        if (r == 0) {
          if (std::chrono::steady_clock::now() >= deadline) return {};
          continue;
        }
        if (r < 0) return {};
      }
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
        const int e = SSL_get_error(ssl_, n);
        // A TLS record may be incomplete, or the socket's own timeout may have run out; neither
        // ends the connection, so try again until the deadline.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (std::chrono::steady_clock::now() >= deadline) return {};
          continue;
        }
        return {};
      }
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
      return {};
    }
  }

  bool Write(std::string_view bytes) override {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
      if (shared_.stop.load()) return false;
      if (ssl_ != nullptr) {
        const int n =
            SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      } else {
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }

  void Reset() override { Close(/*reset=*/true); }

  bool Sleep(std::chrono::milliseconds time) override { return shared_.SleepFor(time); }

 private:
  // The line break in the pattern ties the match to the start of a header line; 17 is the
  // pattern's length, and strtoul skips blanks after it. Without the header the body counts as
  // empty.
  static size_t ContentLength(const std::string& head) {
    const std::string lower = AsciiLower(head);
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
  }

  void Close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
      // Lingering for zero seconds makes close() drop unsent data and send a reset.
      linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
    }
    // SSL_set_fd leaves the socket with its caller, so it still has to be closed below.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    // Held over both the removal and the close, so the destructor cannot shut down the descriptor
    // between them.
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.live_fds.erase(fd_);
    close(fd_);
    fd_ = -1;
  }

  int fd_;
  SSL* ssl_;
  FaultServer::Shared& shared_;
};

// Bounds sends as well as receives. 200 ms becomes 0 s and 200000 us.
void SetReceiveTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns the bound IPv4 socket, already listening if it is a stream, or -1 with the reason in
// *error, which must not be null.
int BindSocket(const std::string& address, int port, int type, std::string* error) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  // Lets a fixed port be bound again while connections of an earlier server are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    // Closed only after the message is built, since close() may change errno.
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Any failure returns before the thread starts and leaves listen_fd_ at -1, which is what ok()
// tests.
FaultServer::FaultServer(ConnectionHandler handler, FaultServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that has gone would otherwise
  // kill the process.
  signal(SIGPIPE, SIG_IGN);
  shared_->requests = &requests_;
  if (!options_.tls.cert_path.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.tls.cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tls.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      return;
    }
    shared_->ssl_ctx = ctx;
  }
  std::string error;
  listen_fd_ = BindSocket(options_.address, options_.port, SOCK_STREAM, &error);
  if (listen_fd_ < 0) return;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Port 0 lets the system choose, so the real number has to be asked for.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FaultServer::~FaultServer() {
  shared_->stop.store(true);
  {
    // Taking the mutex after setting the flag also means no sleeper is between testing the flag
    // and waiting, where it would miss the notification.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (int fd : shared_->live_fds) shutdown(fd, SHUT_RDWR);
  }
  shared_->cv.notify_all();
  // Joined first, so that no handler thread can be added after the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Moved out so that the joins run without the mutex, which each connection needs in Close;
    // holding it would deadlock.
    handlers.swap(shared_->handlers);
  }
  for (auto& t : handlers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (shared_->ssl_ctx != nullptr) SSL_CTX_free(shared_->ssl_ctx);
}

std::string FaultServer::authority() const { return options_.address + ":" + std::to_string(port_); }

void FaultServer::AcceptLoop() {
  while (!shared_->stop.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Registered before the thread exists, so the removal in Close cannot come first.
    shared_->live_fds.insert(fd);
    shared_->handlers.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      if (shared_->ssl_ctx != nullptr) {
        // A handshake the client abandons (an untrusted certificate, say)
        // must not keep the thread: the timeouts bound it.
        SetReceiveTimeout(fd, std::chrono::milliseconds(5000));
        ssl = SSL_new(shared_->ssl_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          // The temporary takes over socket and session, so this reset also frees both.
          Connection(fd, ssl, *shared_).Reset();
          return;
        }
        // Short from here on, so that an SSL_read stuck on half a record returns and ReadSome can
        // check stop flag and deadline.
        SetReceiveTimeout(fd, std::chrono::milliseconds(200));
      }
      Connection c(fd, ssl, *shared_);
      // Runs on the connection's thread, so several calls may overlap; state that a handler shares
      // needs its own lock.
      handler_(c);
    });
  }
}

std::string HttpAnswer(int code, std::string_view reason, std::string_view body,
                       std::string_view content_type, const std::vector<std::string>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// ---- DNS -----------------------------------------------------------------------

namespace {

// Reads the first question after the 12-byte header. Compression pointers fail the check for 63,
// the longest label. The name is lowered for comparison, while raw keeps the bytes as sent.
bool ParseQuery(const uint8_t* p, size_t n, DnsQueryInfo* q) {
  if (n < 12) return false;
  q->id = static_cast<uint16_t>(p[0] << 8 | p[1]);
  size_t i = 12;
  std::string name;
  while (i < n && p[i] != 0) {
    const size_t len = p[i];
    if (len > 63 || i + 1 + len > n) return false;
    for (size_t k = 0; k < len; ++k) name += AsciiLower(static_cast<char>(p[i + 1 + k]));
    name += '.';
    i += 1 + len;
  }
  // i stands on the root's zero byte; type and class take four more.
  if (i + 5 > n) return false;
  q->qname = name.empty() ? "." : name;
  q->qtype = static_cast<uint16_t>(p[i + 1] << 8 | p[i + 2]);
  q->raw.assign(p, p + n);
  return true;
}

// Waits until the descriptor is readable or the wake pipe fires: 1
// readable, 0 time out, -1 stop.
int WaitReadable(int fd, int wake, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const int r = poll(p, 2, timeout_ms);
  // The wake byte is never read, so the pipe stays readable and one write stops every waiting
  // thread. It wins over data that is ready.
  if (r < 0 || (p[1].revents & POLLIN) != 0) return -1;
  if (r == 0) return 0;
  return 1;
}

// The five seconds apply to each wait, not to the whole read.
bool ReadExactly(int fd, int wake, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (WaitReadable(fd, wake, 5000) != 1) return false;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

FaultDnsServer::FaultDnsServer(DnsHandler handler, FaultDnsOptions options) : handler_(std::move(handler)) {
  signal(SIGPIPE, SIG_IGN);
  if (pipe(wake_) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (options.udp) {
    udp_fd_ = BindSocket(options.address, options.port, SOCK_DGRAM, &error_);
    if (udp_fd_ < 0) return;
  }
  if (options.tcp) {
    tcp_fd_ = BindSocket(options.address, options.port, SOCK_STREAM, &error_);
    if (tcp_fd_ < 0) return;
  }
  // Started once both sockets are bound, so a failed bind leaves no thread running.
  if (udp_fd_ >= 0) threads_.emplace_back([this] { UdpLoop(); });
  if (tcp_fd_ >= 0) threads_.emplace_back([this] { TcpLoop(); });
}

FaultDnsServer::~FaultDnsServer() {
  if (wake_[1] >= 0) {
    const char c = 'x';
    (void)!write(wake_[1], &c, 1);
  }
  // TcpLoop must have ended before tcp_threads_ is emptied, or it could add another thread.
  for (auto& t : threads_) t.join();
  std::vector<std::thread> tcp;
  {
    std::lock_guard<std::mutex> lock(tcp_mutex_);
    tcp.swap(tcp_threads_);
  }
  for (auto& t : tcp) t.join();
  for (int fd : {udp_fd_, tcp_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// One thread receives, calls the handler and sends. Delayed replies wait in pending while other
// queries are served, so a later query can be answered first.
void FaultDnsServer::UdpLoop() {
  // Replies held back by their delay, each with its sender.
  struct Pending {
    std::chrono::steady_clock::time_point due;
    sockaddr_storage to;
    socklen_t len;
    std::vector<std::vector<uint8_t>> messages;
  };
  std::vector<Pending> pending;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    int wait_ms = 1000;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        for (const auto& m : it->messages) {
          sendto(udp_fd_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), it->len);
        }
        it = pending.erase(it);
        continue;
      }
      // Rounded up: 0.4 ms cut to 0 would make the loop spin until the reply is due.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count();
      wait_ms = std::min(wait_ms, static_cast<int>(left));
      ++it;
    }
    const int w = WaitReadable(udp_fd_, wake_[0], wait_ms);
    if (w < 0) return;
    if (w == 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    DnsQueryInfo q;
    if (!ParseQuery(buf.data(), static_cast<size_t>(n), &q)) continue;
    udp_queries_.fetch_add(1);
    DnsFaultReply reply = handler_(q);
    if (reply.delay.count() > 0) {
      pending.push_back(
          {std::chrono::steady_clock::now() + reply.delay, from, len, std::move(reply.messages)});
      continue;
    }
    for (const auto& m : reply.messages) {
      sendto(udp_fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

void FaultDnsServer::TcpLoop() {
  for (;;) {
    const int w = WaitReadable(tcp_fd_, wake_[0], 1000);
    if (w < 0) return;
    if (w == 0) continue;
    const int fd = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(tcp_mutex_);
    tcp_threads_.emplace_back([this, fd] { ServeTcp(fd); });
  }
}

// Answers queries one after another on the same connection until a read fails, a query cannot be
// parsed or a reply ends it.
void FaultDnsServer::ServeTcp(int fd) {
  for (;;) {
    uint8_t len_bytes[2];
    if (!ReadExactly(fd, wake_[0], len_bytes, 2)) break;
    // The length comes high byte first: 1 and 44 mean 300.
    std::vector<uint8_t> msg(static_cast<size_t>(len_bytes[0] << 8 | len_bytes[1]));
    if (!ReadExactly(fd, wake_[0], msg.data(), msg.size())) break;
    DnsQueryInfo q;
    if (!ParseQuery(msg.data(), msg.size(), &q)) break;
    q.tcp = true;
    tcp_queries_.fetch_add(1);
    const DnsFaultReply reply = handler_(q);
    if (reply.delay.count() > 0) {
      pollfd stop{wake_[0], POLLIN, 0};
      // Waiting on the wake pipe serves as the sleep; 0 means that the whole delay passed.
      if (poll(&stop, 1, static_cast<int>(reply.delay.count())) != 0) break;
    }
    if (reply.raw_tcp) {
      SendAll(fd, reply.raw_tcp->data(), reply.raw_tcp->size());
      break;
    }
    if (reply.messages.empty()) {
      // Silent: keep the connection open until the client gives up.
      WaitReadable(fd, wake_[0], 10000);
      break;
    }
    bool sent = true;
    for (const auto& m : reply.messages) {
      const uint8_t prefix[2] = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
      // After a failed send the remaining messages are skipped.
      sent = sent && SendAll(fd, prefix, 2) && SendAll(fd, m.data(), m.size());
    }
    if (!sent) break;
  }
  close(fd);
}

namespace dnswire {

// "example.test" and "example.test." both give 7, example, 4, test, 0; an empty text or "." gives
// just the 0.
std::vector<uint8_t> Name(std::string_view presentation) {
  std::vector<uint8_t> out;
  while (!presentation.empty() && presentation != ".") {
    size_t dot = presentation.find('.');
    std::string_view label = presentation.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    presentation.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

// Each string must fit its one-byte length, so 255 bytes at most; longer ones are not split.
std::vector<uint8_t> TxtData(const std::vector<std::string>& strings) {
  std::vector<uint8_t> out;
  for (const auto& s : strings) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<uint8_t> AData(std::string_view dotted_quad) {
  in_addr a{};
  inet_pton(AF_INET, std::string(dotted_quad).c_str(), &a);
  // s_addr is in network order, so its bytes already stand as written in the text.
  const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return {p[0], p[1], p[2], p[3]};
}

namespace {
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutRecord(std::vector<uint8_t>& out, const Record& r) {
  out.insert(out.end(), r.owner.begin(), r.owner.end());
  Put16(out, r.type);
  Put16(out, 1);
  // The TTL goes out as two halves, high one first: 60 becomes 0 and 60.
  Put16(out, r.ttl >> 16);
  Put16(out, r.ttl & 0xFFFF);
  Put16(out, static_cast<uint32_t>(r.data.size()));
  out.insert(out.end(), r.data.begin(), r.data.end());
}
}  // namespace

// The counts come from the lists themselves, so header and content agree.
std::vector<uint8_t> Reply::Bytes() const {
  std::vector<uint8_t> out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, question.empty() ? 0 : 1);
  Put16(out, static_cast<uint32_t>(answers.size()));
  Put16(out, static_cast<uint32_t>(authority.size()));
  Put16(out, opt ? 1 : 0);
  out.insert(out.end(), question.begin(), question.end());
  for (const auto& r : answers) PutRecord(out, r);
  for (const auto& r : authority) PutRecord(out, r);
  if (opt) {
    // Root owner, type 41, then the payload size where the class would be: 0x04D0 is 1232. TTL and
    // data length are zero.
    const uint8_t rec[] = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(rec), std::end(rec));
  }
  return out;
}

Reply ReplyTo(const DnsQueryInfo& query, uint8_t rcode) {
  Reply r;
  r.id = query.id;
  // RD is the lowest bit of the third header byte. Set, and with rcode 3, the flags become 0x8503.
  const uint16_t rd = query.raw.size() > 2 ? (query.raw[2] & 0x01) : 0;
  r.flags = static_cast<uint16_t>(0x8400 | (rd << 8) | (rcode & 0x0F));
  // The question as it came: the name's labels and the type and class.
  size_t i = 12;
  while (i < query.raw.size() && query.raw[i] != 0) i += 1 + query.raw[i];
  // Root byte, type and class, cut to the query's real size so the copy stays inside it.
  const size_t end = std::min(query.raw.size(), i + 5);
  if (query.raw.size() > 12)
    r.question.assign(query.raw.begin() + 12, query.raw.begin() + static_cast<long>(end));
  return r;
}

}  // namespace dnswire

}  // namespace quillon::testing
