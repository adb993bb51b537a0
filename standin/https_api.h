// The transaction API of the stand-in over HTTPS:
//
//   POST /api/VERSION/wapi/transaction/execute   the transaction (bearer token)
//   GET  /_standin/requests                      what the last requests carried
//   DELETE /_standin/requests                    forget them
//   GET  /_standin/records                       the whole state
//
// The request log holds, per request, the method, path, Host, the
// Content-Type values and how many Authorization values came and which
// configured token (by position) they named; never a token itself.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "record_store.h"
#include "text/error.h"

namespace httplib {
class SSLServer;
}

namespace quillon::standin {

class HttpsApi {
 public:
  HttpsApi(const Config& config, RecordStore& store);
  ~HttpsApi();
  HttpsApi(const HttpsApi&) = delete;
  HttpsApi& operator=(const HttpsApi&) = delete;

  // Binds the listening socket; returns the port.
  Result<int> Bind();
  // Serves on a thread of its own until Stop().
  void Start();
  void Stop();

 private:
  void Install();

  const Config& config_;
  RecordStore& store_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};

  // The request log, reached only under its lock.
  struct Log {
    std::mutex mutex;
    std::deque<JsonValue> entries;
  };
  Log log_;
};

}  // namespace quillon::standin
