// The stand-in service's configuration, read from one JSON file.
//
// {
//   "https": {"listen": "127.0.0.1:0",          // address:port; port 0 picks one
//             "cert_file": "server.pem", "key_file": "server.key"},
//   "tokens": ["token-a", "token-b"],            // accepted bearer tokens
//   "api_versions": ["4.2"],                     // accepted versions (default ["4.2"])
//   "state_file": "state.json",                  // optional: keep the records across restarts
//   "zones": [                                   // optional: the zones served
//     {"name": "example.test.", "ttl": 60,
//      "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.53"}]}
//   ],
//   "dns": { ... },                              // read by the DNS side, if built
//   "faults": {                                  // test switches, chosen by API version
//     "NAME": {"status": 404, "body": "text", "content_type": "text/plain",
//              "delay_ms": 0, "body_delay_ms": 0, "truncate": false,
//              "redirect": "https://localhost:{port}/api/4.2/wapi/transaction/execute",
//              "redirect_status": 302, "before_auth": true}
//   }
// }
//
// Relative file names are taken relative to the configuration file's folder.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text/error.h"
#include "text/json_writer.h"

namespace quillon::standin {

struct Nameserver {
  std::string name;     // absolute host name
  std::string address;  // IPv4 or IPv6 address, optionally with ":port"
};

struct Zone {
  std::string name;  // absolute, lower case
  uint32_t ttl = 60;
  std::vector<Nameserver> nameservers;
};

// A switch for tests: a request whose API version is the fault's name gets
// this treatment instead of (or before) normal processing.
struct Fault {
  std::optional<int> status;  // answer with this status instead of executing
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};       // before the answer
  std::chrono::milliseconds body_delay{0};  // between the header block and the body
  bool truncate = false;                    // announce the whole body, send half, close
  std::string redirect;                     // Location; "{port}" is the bound port
  int redirect_status = 302;
  bool before_auth = true;  // applied before the token is checked
};

struct Config {
  std::string https_listen = "127.0.0.1:0";
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> tokens;
  std::vector<std::string> api_versions{"4.2"};
  std::string state_file;
  std::vector<Zone> zones;
  std::map<std::string, Fault> faults;
  JsonValue raw;  // the whole file, for the parts read elsewhere
};

// Parses the configuration text; base_dir resolves relative file names.
Result<Config> ParseConfig(std::string_view text, const std::string& base_dir);
Result<Config> LoadConfig(const std::string& path);

// "host:port" (host may be "[v6]"); the port may be 0.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& text);

// Lower-case, without a final dot: the key under which names are compared.
std::string NameKey(std::string_view name);

}  // namespace quillon::standin
