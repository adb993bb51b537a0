/*
 * Turns the service's JSON text into a Config and stops at the first thing wrong, so a caller gets
 * either a complete configuration or one error message. LoadConfig reads the file and passes its
 * folder to ParseConfig, which checks the member names of most objects, reads values through Text,
 * TextList and Number, and makes file names relative to that folder. Those helpers treat an absent
 * member and a null alike and leave ranges and required values to ParseConfig. NameKey and
 * SplitHostPort also stand alone for callers elsewhere.
 */
#include "config.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_keys.h"
#include "text/ascii.h"

namespace quillon::standin {
namespace {

Error ConfigError(const std::string& text) { return Error("configuration: " + text); }

// An empty path stays empty, because empty means "not set" to the checks that follow; joined to
// the folder it would pass for a real file. With the folder "conf", "../a.pem" becomes "a.pem",
// worked out on the text alone without looking at the disk.
std::string Resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty() || base_dir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(base_dir) / path).lexically_normal().string();
}

// Absent and null both give the empty string, so a caller that needs a value has to test for empty
// itself. A value of another type is an error and is not converted.
Result<std::string> Text(const JsonValue& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(ConfigError(where + "." + key + " must be a string"));
  return it->get<std::string>();
}

Result<std::vector<std::string>> TextList(const JsonValue& object, const char* key,
                                          const std::string& where) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(ConfigError(where + "." + key + " must be a list of strings"));
  // One element that is not a string fails the whole list; nothing is skipped.
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(ConfigError(where + "." + key + " must be a list of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The fallback stands in for an absent or null member only; a value of the wrong type is an error.
// Range checks are the caller's, before it narrows the result.
Result<int64_t> Number(const JsonValue& object, const char* key, const std::string& where, int64_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) return Fail(ConfigError(where + "." + key + " must be a whole number"));
  return it->get<int64_t>();
}

}  // namespace

std::string NameKey(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') {
    // A final dot after an odd number of backslashes is escaped and so part of the last label.
    // "a\." keeps its dot (one backslash), while "a\\." loses it (two, which are an escaped
    // backslash and then the real final dot).
    size_t backslashes = 0;
    for (size_t i = out.size() - 1; i > 0 && out[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) out.pop_back();
  }
  return AsciiLower(out);
}

Result<std::pair<std::string, int>> SplitHostPort(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:443" the bracket closes at index 4, so the host is the three characters "::1" and
    // the port starts at index 6.
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail("address \"" + text + "\" must be [host]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon divides host and port, so colons further left stay in the host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return Fail("address \"" + text + "\" must be host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits, and nothing but digits, reach std::stoi below, so it cannot throw; the
  // largest, 99999, is then caught by the range check.
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), IsAsciiDigit)) {
    return Fail("address \"" + text + "\" must be host:port");
  }
  const int p = std::stoi(port);
  if (p > 65535) return Fail("port of \"" + text + "\" is out of range");
  return std::make_pair(host, p);
}

Result<Config> ParseConfig(std::string_view text, const std::string& base_dir) {
  JsonValue doc;
  // The JSON parser reports errors by throwing; they are turned into a failed Result here, so
  // callers have one kind of failure to handle.
  try {
    doc = JsonValue::parse(text);
  } catch (const JsonValue::exception& e) {
    return Fail(ConfigError(std::string("not valid JSON: ") + e.what()));
  }
  if (!doc.is_object()) return Fail(ConfigError("the file must hold a JSON object"));
  if (auto ok = CheckKeys(doc, "the configuration",
                          {"https", "tokens", "api_versions", "state_file", "zones", "dns", "faults"});
      !ok) {
    return Fail(ConfigError(ok.error().message()));
  }
  Config cfg;
  // The "dns" member passes the key check but is not read here; this copy is how its reader gets
  // at it.
  cfg.raw = doc;

  if (auto it = doc.find("https"); it != doc.end()) {
    if (!it->is_object()) return Fail(ConfigError("https must be an object"));
    if (auto ok = CheckKeys(*it, "https", {"listen", "cert_file", "key_file"}); !ok) {
      return Fail(ConfigError(ok.error().message()));
    }
    auto listen = Text(*it, "listen", "https");
    auto cert = Text(*it, "cert_file", "https");
    auto key = Text(*it, "key_file", "https");
    if (!listen) return Fail(listen.error());
    if (!cert) return Fail(cert.error());
    if (!key) return Fail(key.error());
    // An empty address counts as not given and keeps the default from Config.
    if (!listen->empty()) cfg.https_listen = *listen;
    cfg.cert_file = Resolve(*cert, base_dir);
    cfg.key_file = Resolve(*key, base_dir);
  }
  // Tested outside the block above, so that a document without any "https" member fails here too.
  if (cfg.cert_file.empty() || cfg.key_file.empty()) {
    return Fail(ConfigError("https.cert_file and https.key_file are required"));
  }
  // Only the form matters at this point, so the split parts are dropped. The text itself is kept
  // in the configuration.
  if (auto hp = SplitHostPort(cfg.https_listen); !hp) return Fail(ConfigError(hp.error().message()));

  auto tokens = TextList(doc, "tokens", "the configuration");
  if (!tokens) return Fail(tokens.error());
  cfg.tokens = *tokens;
  // The default list survives only when the member is absent. An empty list or a null replaces it
  // with no versions at all.
  if (doc.contains("api_versions")) {
    auto versions = TextList(doc, "api_versions", "the configuration");
    if (!versions) return Fail(versions.error());
    cfg.api_versions = *versions;
  }
  auto state = Text(doc, "state_file", "the configuration");
  if (!state) return Fail(state.error());
  cfg.state_file = Resolve(*state, base_dir);

  if (auto it = doc.find("zones"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(ConfigError("zones must be a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      const JsonValue& z = (*it)[i];
      const std::string where = "zones[" + std::to_string(i) + "]";
      if (!z.is_object()) return Fail(ConfigError(where + " must be an object"));
      // Members other than these belong to the DNS side and are left to it.
      Zone zone;
      auto name = Text(z, "name", where);
      if (!name) return Fail(name.error());
      if (name->empty()) return Fail(ConfigError(where + ".name is required"));
      // NameKey takes off a final dot if there is one, and one is put back, so "Example.Test" and
      // "example.test." both become "example.test.". The root "." comes through as ".".
      zone.name = NameKey(*name) + ".";
      auto ttl = Number(z, "ttl", where, 60);
      if (!ttl) return Fail(ttl.error());
      // The upper bound, 2147483647, is the largest TTL that DNS allows, and it makes the cast to
      // 32 bits lossless.
      if (*ttl < 0 || *ttl > 0x7fffffff) return Fail(ConfigError(where + ".ttl is out of range"));
      zone.ttl = static_cast<uint32_t>(*ttl);
      if (auto ns = z.find("nameservers"); ns != z.end() && !ns->is_null()) {
        if (!ns->is_array()) return Fail(ConfigError(where + ".nameservers must be a list"));
        for (const auto& n : *ns) {
          if (!n.is_object()) return Fail(ConfigError(where + ".nameservers entries must be objects"));
          auto ns_name = Text(n, "name", where + ".nameservers");
          auto address = Text(n, "address", where + ".nameservers");
          if (!ns_name) return Fail(ns_name.error());
          if (!address) return Fail(address.error());
          zone.nameservers.push_back(Nameserver{*ns_name, *address});
        }
      }
      cfg.zones.push_back(std::move(zone));
    }
  }

  if (auto it = doc.find("faults"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(ConfigError("faults must be an object"));
    for (const auto& [name, f] : it->items()) {
      const std::string where = "faults." + name;
      if (!f.is_object()) return Fail(ConfigError(where + " must be an object"));
      if (auto ok = CheckKeys(f, where,
                              {"status", "body", "body_repeat", "content_type", "delay_ms", "body_delay_ms",
                               "truncate", "redirect", "redirect_status", "before_auth"});
          !ok) {
        return Fail(ConfigError(ok.error().message()));
      }
      Fault fault;
      // Without the member the status stays unset, which is different from 200: unset means that
      // no status is forced. A null counts as present and gives 200.
      if (f.contains("status")) {
        auto status = Number(f, "status", where, 200);
        if (!status) return Fail(status.error());
        if (*status < 100 || *status > 999) return Fail(ConfigError(where + ".status is out of range"));
        fault.status = static_cast<int>(*status);
      }
      auto body = Text(f, "body", where);
      auto ctype = Text(f, "content_type", where);
      auto redirect = Text(f, "redirect", where);
      auto delay = Number(f, "delay_ms", where, 0);
      auto body_delay = Number(f, "body_delay_ms", where, 0);
      auto redirect_status = Number(f, "redirect_status", where, 302);
      auto repeat = Number(f, "body_repeat", where, 1);
      if (!body) return Fail(body.error());
      if (!ctype) return Fail(ctype.error());
      if (!redirect) return Fail(redirect.error());
      if (!delay) return Fail(delay.error());
      if (!body_delay) return Fail(body_delay.error());
      if (!redirect_status) return Fail(redirect_status.error());
      if (!repeat) return Fail(repeat.error());
      // Large answers for the tests of the client's limits, within reason.
      if (*repeat < 1 ||
          static_cast<uint64_t>(*repeat) * std::max<size_t>(body->size(), 1) > (uint64_t{64} << 20)) {
        return Fail(ConfigError(where + ".body_repeat is out of range"));
      }
      // The check above counts an empty body as one byte, so the number of rounds is bounded even
      // when there is nothing to repeat. A body of 1024 bytes may be repeated 65536 times, which
      // is exactly 64 MiB, but not 65537 times.
      fault.body.reserve(body->size() * static_cast<size_t>(*repeat));
      for (int64_t i = 0; i < *repeat; ++i) fault.body += *body;
      if (!ctype->empty()) fault.content_type = *ctype;
      fault.redirect = *redirect;
      fault.delay = std::chrono::milliseconds(*delay);
      fault.body_delay = std::chrono::milliseconds(*body_delay);
      fault.redirect_status = static_cast<int>(*redirect_status);
      if (auto t = f.find("truncate"); t != f.end()) {
        if (!t->is_boolean()) return Fail(ConfigError(where + ".truncate must be true or false"));
        fault.truncate = t->get<bool>();
      }
      if (auto b = f.find("before_auth"); b != f.end()) {
        if (!b->is_boolean()) return Fail(ConfigError(where + ".before_auth must be true or false"));
        fault.before_auth = b->get<bool>();
      }
      cfg.faults[name] = std::move(fault);
    }
  }
  return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ConfigError("cannot open " + path));
  std::ostringstream text;
  text << in.rdbuf();
  // For a bare file name the folder is empty, and Resolve then leaves relative names as they are,
  // to be found from the working directory, where the file itself was found.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return ParseConfig(text.str(), dir);
}

}  // namespace quillon::standin
