/*
 * Sets up a hook run with its own credentials and environment, then turns what the run left behind
 * into text that a test can compare or print.
 */
#include <regex>
#include <sstream>

#include "support/fault_hook.h"

namespace quillon::testing {

std::string WriteCredentials(const TempDir& dir, const std::string& base_url, const std::string& token) {
  return dir.Write("drumlin_client.ini",
                   "endpoint = fault\n\n[fault]\nbase_url = " + base_url + "\ntoken = " + token + "\n");
}

RunOptions HookEnvironment(const std::string& ca_file, std::chrono::milliseconds timeout,
                           std::map<std::string, std::optional<std::string>> extra) {
  RunOptions o;
  o.clear_env = true;
  o.timeout = timeout;
  o.env = std::move(extra);
  // emplace keeps an entry that is already there, so a PATH or SSL_CERT_FILE passed in extra wins
  // over these values.
  o.env.emplace("PATH", "/usr/bin:/bin");
  if (!ca_file.empty()) o.env.emplace("SSL_CERT_FILE", ca_file);
  return o;
}

std::string FatalMessage(const std::string& err) {
  // The prefix must stand at the start of a line: "12:00:01 a.cpp:7: no token\n" gives "no token".
  // The search stops at the first match, and everything after it is returned.
  static const std::regex kFatal("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} [^ :]+:[0-9]+: ");
  std::smatch m;
  if (!std::regex_search(err, m, kFatal)) return "";
  std::string rest = err.substr(static_cast<size_t>(m.position(0) + m.length(0)));
  // A fatal message may span lines (an answer body); it ends the output.
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

std::string Transcript(const RunResult& r) {
  std::ostringstream s;
  s << "status " << r.status << (r.timed_out ? " (killed at the time limit)" : "") << " after "
    << r.elapsed.count() << " ms\n--- stdout\n"
    << r.out << "--- stderr\n"
    << r.err << "---";
  return s.str();
}

}  // namespace quillon::testing
