/*
 * Answers an HTTPS API that runs posted JSON statements against the record store and can misbehave
 * per API version. Bind creates the TLS server, installs the routes and takes the port; Start then
 * serves on a separate thread until Stop, which the destructor also calls. An execute request is
 * logged, passes the fault, token and version checks, and is then parsed and run in one store
 * transaction. Handlers can run in parallel, so the request log they share is guarded by its
 * mutex.
 */
#include "https_api.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>

#include "transactions.h"

namespace quillon::standin {
namespace {

constexpr size_t kLogLimit = 1000;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. "{port}{port}" with 80 gives "8080". The searched text must not be empty: it
// would be found at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

HttpsApi::HttpsApi(const Config& config, RecordStore& store) : config_(config), store_(store) {}

HttpsApi::~HttpsApi() { Stop(); }

// Must succeed before Start, which uses server_ without a check. Returns the port really bound,
// which differs from the configured one when that is 0.
Result<int> HttpsApi::Bind() {
  server_ = std::make_unique<httplib::SSLServer>(config_.cert_file.c_str(), config_.key_file.c_str());
  if (!server_->is_valid()) {
    return Fail("cannot use the certificate " + config_.cert_file + " with the key " + config_.key_file);
  }
  SSL_CTX_set_min_proto_version(server_->ssl_context(), TLS1_2_VERSION);
  // Answers go out in several writes; without this, Nagle and delayed
  // acknowledgements hold each exchange up by tens of milliseconds.
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(std::chrono::seconds(10));
  server_->set_write_timeout(std::chrono::seconds(10));
  Install();
  auto hp = SplitHostPort(config_.https_listen);
  if (!hp) return Fail(hp.error());
  int port = hp->second;
  if (port == 0) {
    port = server_->bind_to_any_port(hp->first);
    if (port < 0) return Fail("cannot listen on " + config_.https_listen);
  } else if (!server_->bind_to_port(hp->first, port)) {
    return Fail("cannot listen on " + config_.https_listen);
  }
  // Handlers put this port into redirect targets, so it is stored before Start lets them run.
  port_ = port;
  return port;
}

void HttpsApi::Start() {
  // listen_after_bind blocks until the server is stopped, hence the separate thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpsApi::Stop() {
  // Set before the join, so that a handler sleeping for a fault gives up at its next 20 ms step;
  // otherwise the join could last as long as the configured delay.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsApi::Install() {
  // Sleeps in short steps so that stopping the service is never held up.
  auto sleep_for = [this](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  // Writes the answer, slowly or cut short when the fault says so.
  auto respond = [sleep_for](httplib::Response& res, int status, std::string body,
                             const std::string& content_type, const Fault* fault) {
    res.status = status;
    if (fault == nullptr || (!fault->truncate && fault->body_delay.count() == 0)) {
      res.set_content(body, content_type);
      return;
    }
    // httplib calls the provider after the handler has returned. It therefore holds its own copy
    // of the fault and shares ownership of the body; a reference to either local would dangle by
    // then.
    const Fault f = *fault;
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), content_type,
                             [shared, f, sleep_for](size_t offset, size_t, httplib::DataSink& sink) {
                               // The headers are out by now, so this delay holds back the body
                               // alone. Testing for offset 0 keeps it to the start of the body.
                               if (offset == 0 && f.body_delay.count() > 0) sleep_for(f.body_delay);
                               if (f.truncate) {
                                 // Half the announced body, then the connection is dropped.
                                 sink.write(shared->data(), shared->size() / 2);
                                 return false;
                               }
                               sink.write(shared->data() + offset, shared->size() - offset);
                               return true;
                             });
  };

  // Applies a fault that answers in place of the service; false when the
  // request goes on to normal processing.
  auto apply_fault = [this, sleep_for, respond](const Fault& f, httplib::Response& res) {
    // The delay comes first and also applies to a fault that has no answer of its own. A redirect
    // wins over a status. With neither, the request is processed normally, and a slow or cut body
    // takes effect later, when respond gets the same fault.
    if (f.delay.count() > 0) sleep_for(f.delay);
    if (!f.redirect.empty()) {
      res.set_redirect(Replace(f.redirect, "{port}", std::to_string(port_.load())), f.redirect_status);
      return true;
    }
    if (f.status) {
      respond(res, *f.status, f.body, f.content_type, &f);
      return true;
    }
    return false;
  };

  // Logs the request and returns the position of its token in the
  // configured list, or -1.
  auto log_request = [this](const httplib::Request& req) {
    // Who sent what; tokens are logged by their position in the list only.
    JsonValue entry = {{"method", req.method},
                       {"path", req.path},
                       {"host", req.get_header_value("Host")},
                       {"body_size", req.body.size()},
                       {"body", req.body}};
    entry["content_type"] = JsonValue::array();
    for (size_t i = 0; i < req.get_header_value_count("Content-Type"); ++i) {
      entry["content_type"].push_back(req.get_header_value("Content-Type", i));
    }
    const size_t auth_count = req.get_header_value_count("Authorization");
    int token_index = -1;
    bool bearer = false;
    // With no Authorization header or more than one, token_index stays -1 and the execute handler
    // answers 401.
    if (auth_count == 1) {
      const std::string value = req.get_header_value("Authorization");
      std::string token;
      // An empty token may arrive as "Bearer" when trailing blanks are trimmed.
      if (value.rfind("Bearer ", 0) == 0) {
        bearer = true;
        token = value.substr(7);
      } else if (value == "Bearer") {
        bearer = true;
      }
      // Without the bearer test, another scheme would leave token empty and match an empty
      // configured token. There is no break, so a token listed twice yields its last position.
      for (size_t i = 0; bearer && i < config_.tokens.size(); ++i) {
        if (config_.tokens[i] == token) token_index = static_cast<int>(i);
      }
    }
    entry["authorization_count"] = auth_count;
    entry["token_index"] = token_index;
    {
      std::lock_guard lock(log_.mutex);
      log_.entries.push_back(std::move(entry));
      // One entry is added per request, so dropping one, the oldest, is enough to keep the limit.
      if (log_.entries.size() > kLogLimit) log_.entries.pop_front();
    }
    return token_index;
  };

  static const char* const kExecutePath = R"(/api/([^/]+)/wapi/transaction/execute)";
  // A GET is logged (a redirect follow-up may arrive as one) and refused.
  server_->Get(kExecutePath, [log_request, respond](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    respond(res, 405, "transactions are posted", "text/plain", nullptr);
  });

  server_->Post(kExecutePath, [this, apply_fault, respond, log_request](const httplib::Request& req,
                                                                        httplib::Response& res) {
    const std::string version = req.matches[1];
    const int token_index = log_request(req);
    const auto fault_it = config_.faults.find(version);
    const Fault* fault = fault_it == config_.faults.end() ? nullptr : &fault_it->second;
    // A fault marked before_auth answers even requests without a valid token; the other kind,
    // below, is reached after the token check.
    if (fault != nullptr && fault->before_auth && apply_fault(*fault, res)) return;
    if (token_index < 0) {
      respond(res, 401, "missing or invalid bearer token", "text/plain", nullptr);
      return;
    }
    if (fault != nullptr && !fault->before_auth && apply_fault(*fault, res)) return;
    // A version with a configured fault counts as known even if api_versions does not list it.
    if (fault == nullptr && std::find(config_.api_versions.begin(), config_.api_versions.end(), version) ==
                                config_.api_versions.end()) {
      respond(res, 404, "unknown API version \"" + version + "\"", "text/plain", nullptr);
      return;
    }

    JsonValue statements;
    try {
      statements = JsonValue::parse(req.body);
    } catch (const JsonValue::exception& e) {
      respond(res, 400, std::string("the request body is not valid JSON: ") + e.what(), "text/plain", fault);
      return;
    }
    const auto now = WallClock::now();
    // All statements of a request run in a single Transact call and share one timestamp.
    auto result = store_.Transact(
        [&](StoreState& state) { return ExecuteStatements(statements, state, config_.zones, now); });
    if (!result) {
      const int status = result.error().Is(kBadRequest) ? 400 : 500;
      respond(res, status, result.error().message(), "text/plain", fault);
      return;
    }
    // The fault goes along so that its slow or cut body also applies to a regular answer.
    respond(res, 200, EncodeJSON(*result), "application/json", fault);
  });

  server_->Get("/_standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    JsonValue out = JsonValue::array();
    {
      // The entries are copied under the lock and turned into text after it is released, so a long
      // log does not hold up requests that are being logged.
      std::lock_guard lock(log_.mutex);
      for (const auto& e : log_.entries) out.push_back(e);
    }
    // Logged bodies are the clients' bytes: invalid UTF-8 is replaced, not fatal.
    res.set_content(out.dump(-1, ' ', false, JsonValue::error_handler_t::replace), "application/json");
  });
  // Empties the request log alone; the record store keeps its contents.
  server_->Delete("/_standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(log_.mutex);
    log_.entries.clear();
    res.status = 204;
  });
  server_->Get("/_standin/records", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RecordStore::ToJSON(store_.Snapshot()).dump(), "application/json");
  });
}

}  // namespace quillon::standin
