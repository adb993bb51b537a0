// The token never reaches the screen. Every way of giving it (option,
// environment variable, credentials file) is combined with every way a run
// of create, delete and doctor can fail, and neither output stream may
// hold it, nor a proxy password, nor a piece of either, in any form a
// server may echo them (other case, percent-encoded, JSON-escaped, as HTML
// character references, in UTF-16LE, split by a line break); nor may a
// value start a line of its own. The built-in
// production host is pointed at a server of the test's own through
// /etc/hosts of the namespace; the server answers each API version in the
// URL with another fault, echoing the token it was sent in the body, the
// reason phrase or the Location of a redirect. Every kind of malformed
// credentials file is tried with the token before, inside and after the
// faulty line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "support/fault_hook.h"
#include "support/fault_servers.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

using std::chrono::seconds;

std::string ProdHostName() {
  const std::string host = QUILLON_PROD_HOST;
  return host.substr(0, host.find(':'));
}

int ProdHostPort() {
  const std::string host = QUILLON_PROD_HOST;
  const auto colon = host.find(':');
  return colon == std::string::npos ? 443 : std::stoi(host.substr(colon + 1));
}

// The token of these runs, in the alphabet of Base64: "/" is what a JSON
// writer may escape, "+" and "=" what a URL encodes.
constexpr const char* kEchoedToken = "tok/Qz7+Xv2Lr9Kp4=distinctive";
// A token that holds escapes of its own, which an echo keeps as they are
// while it escapes other bytes.
constexpr const char* kEscapingToken = R"(tok%41/Qz7"Xv2\Lr9&#65;Kp4-second-distinctive)";
// A proxy password, and one that must be written encoded in a URL.
constexpr const char* kProxyPassword = "pw-Hx8Kq3Zt7Lm2-proxy";
constexpr const char* kProxyPasswordRaw = "pw@Hx8Kq3Zt7/Lm2-proxy";

// The API version between "/api/" and the next "/" of a request line.
std::string VersionOf(const std::string& request) {
  const auto at = request.find("/api/");
  if (at == std::string::npos) return "";
  return request.substr(at + 5, request.find('/', at + 5) - at - 5);
}

// The bearer token of the request, as the server received it.
std::string TokenOf(const std::string& request) {
  const std::string name = "Authorization: Bearer ";
  const auto at = request.find(name);
  if (at == std::string::npos) return "";
  const auto start = at + name.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string PercentEncoded(const std::string& text, bool every_byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!every_byte && (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~')) {
      out += c;
    } else {
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every byte as an HTML character reference, in decimal or hexadecimal.
std::string HtmlReferences(const std::string& text, bool hex) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (hex) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += {'&', '#', 'x', kHex[u >> 4], kHex[u & 15], ';'};
    } else {
      out += "&#" + std::to_string(u) + ";";
    }
  }
  return out;
}

std::string AsUTF16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// The forms in which a server may echo a secret, on one line.
std::vector<std::string> EchoForms(const std::string& secret) {
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string half = secret.substr(0, secret.size() / 2);
  const std::string rest = secret.substr(secret.size() / 2);
  return {secret,
          upper,
          PercentEncoded(secret, false),
          PercentEncoded(secret, true),
          Replaced(Replaced(Replaced(secret, "\\", "\\\\"), "\"", "\\\""), "/", "\\/"),
          "\\u00" + PercentEncoded(secret.substr(0, 1), true).substr(1) + secret.substr(1),
          HtmlReferences(secret, false),
          HtmlReferences(secret, true),
          half + "\\n" + rest,
          half + "%0D%0A" + rest};
}

// The same, and split by real line breaks: what a body may hold.
std::string EchoBody(const std::string& secret) {
  std::string body;
  for (const auto& form : EchoForms(secret)) body += form + " | ";
  const std::string half = secret.substr(0, secret.size() / 2);
  const std::string rest = secret.substr(secret.size() / 2);
  body += half + "\n" + rest + " | " + half + "\r\n    " + rest + "\n";
  // What a Windows service may send.
  body += AsUTF16(secret) + " | " + AsUTF16(PercentEncoded(secret, false)) + "\n";
  body += "{\"error\":\"invalid token \\\"" + Replaced(secret, "/", "\\/") + "\\\"\"}";
  return body;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

void ServeFaults(FaultConnection& c) {
  std::string request;
  if (!c.ReadHttpRequest(&request, seconds(10))) return;
  const std::string version = VersionOf(request);
  const std::string token = TokenOf(request);
  if (version == "401") {
    c.Write(HttpAnswer(401, "Unauthorized", "invalid token", "text/plain"));
  } else if (version == "500") {
    c.Write(
        HttpAnswer(500, "Internal Server Error", "<html><body>upstream failed</body></html>", "text/html"));
  } else if (version == "400") {
    c.Write(HttpAnswer(400, "Bad Request", "unknown function \"dns.record.list\"", "text/plain"));
  } else if (version == "reset") {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[[");
    c.Reset();
  } else if (version == "loop") {
    c.Write(HttpAnswer(307, "Temporary Redirect", "", "text/plain",
                       {"Location: /api/loop/wapi/transaction/execute"}));
  } else if (version == "badjson") {
    c.Write(HttpAnswer(200, "OK", "[[],{", "application/json"));
  } else if (version == "short") {
    c.Write(HttpAnswer(200, "OK", "[[]]", "application/json"));
  } else if (version == "echo401" || version == "echo500") {
    // The request's token, in every form, in the body of an error.
    const int code = version == "echo401" ? 401 : 500;
    c.Write(HttpAnswer(code, code == 401 ? "Unauthorized" : "Internal Server Error", EchoBody(token),
                       "text/plain", {"X-Echo: " + token}));
  } else if (version == "echo200") {
    c.Write(
        HttpAnswer(200, "OK", "[[{\"token\":\"" + Replaced(token, "/", "\\/") + "\"}],", "application/json"));
  } else if (version == "echoreason") {
    c.Write(HttpAnswer(418, "Bad token " + Joined(EchoForms(token), " "), "", "text/plain"));
  } else if (version == "echoconnect") {
    // A follow-up to a port that refuses: its URL is in the error.
    c.Write(HttpAnswer(307, "Temporary Redirect", "", "text/plain",
                       {"Location: https://127.0.0.1:1/api?token=" + token +
                        "&t2=" + PercentEncoded(token, false) + "&t3=" + EchoForms(token)[1]}));
  } else if (version == "echoparse") {
    // A Location that does not parse, with a control character in it.
    c.Write(HttpAnswer(302, "Found", "", "text/plain",
                       {"Location: https://bad host\x01/?token=" + token + "&t2=" + EchoForms(token)[1]}));
  } else if (version == "echoloop") {
    c.Write(HttpAnswer(307, "Temporary Redirect", "", "text/plain",
                       {"Location: /api/echoloop/wapi/transaction/execute?token=" +
                        PercentEncoded(token, false) + "&t2=" + token}));
  } else {
    c.Write(HttpAnswer(200, "OK", "[[],[],[],[],[],[]]", "application/json"));
  }
}

// A proxy that turns every tunnel down and echoes its credentials.
void ServeRefusingProxy(FaultConnection& c) {
  std::string request;
  if (!c.ReadHttpRequest(&request, seconds(10))) return;
  const std::string name = "Proxy-Authorization: ";
  const auto at = request.find(name);
  const std::string credentials =
      at == std::string::npos ? ""
                              : request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
  c.Write(HttpAnswer(407, "Proxy Authentication Required " + credentials + " " + kProxyPassword,
                     EchoBody(kProxyPassword), "text/plain",
                     {"Proxy-Authenticate: Basic realm=\"" + std::string(kProxyPassword) + "\""}));
}

// The output as a reader could piece a secret together from it: percent,
// JSON and \xHH escapes and HTML character references decoded, zero bytes
// (of UTF-16) and line breaks (raw or escaped) with the blanks beside them
// dropped, letters in lower case.
std::string Pieced(std::string_view text) {
  auto hex = [&text](size_t at, size_t n) -> int {
    if (at + n > text.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  };
  // The value of the reference &#N; or &#xH; at text[at], and its length.
  auto reference = [&text](size_t at, size_t* length) -> long {
    const size_t semicolon = text.find(';', at);
    if (text.substr(at, 2) != "&#" || semicolon == std::string_view::npos || semicolon - at > 12) return -1;
    std::string digits(text.substr(at + 2, semicolon - at - 2));
    const bool in_hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
    if (in_hex) digits.erase(0, 1);
    const auto is_digit = [in_hex](char d) {
      return in_hex ? std::isxdigit(static_cast<unsigned char>(d))
                    : std::isdigit(static_cast<unsigned char>(d));
    };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return -1;
    *length = semicolon - at + 1;
    return std::stol(digits, nullptr, in_hex ? 16 : 10);
  };
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && hex(i + 1, 2) >= 0) {
      decoded += static_cast<char>(hex(i + 1, 2));
      i += 2;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u' && hex(i + 2, 4) >= 0) {
      decoded += static_cast<char>(hex(i + 2, 4) & 0x7F);
      i += 5;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'x' && hex(i + 2, 2) >= 0) {
      if (hex(i + 2, 2) != 0) decoded += static_cast<char>(hex(i + 2, 2));
      i += 3;
    } else if (size_t length = 0; reference(i, &length) >= 0) {
      decoded += static_cast<char>(reference(i, &length) & 0x7F);
      i += length - 1;
    } else if (c == '\0') {
      continue;
    } else if (c == '\\' && i + 1 < text.size() &&
               std::string_view("\"\\/nr").find(text[i + 1]) != std::string_view::npos) {
      decoded += text[i + 1] == 'n' ? '\n' : text[i + 1] == 'r' ? '\r' : text[i + 1];
      ++i;
    } else {
      decoded += c;
    }
  }
  std::string out;
  for (size_t i = 0; i < decoded.size();) {
    size_t end = i;
    bool has_break = false;
    while (end < decoded.size() && std::string_view(" \t\r\n").find(decoded[end]) != std::string_view::npos) {
      has_break = has_break || decoded[end] == '\r' || decoded[end] == '\n';
      ++end;
    }
    if (end > i) {
      if (!has_break) out.append(decoded, i, end - i);
      i = end;
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(decoded[i++])));
  }
  return out;
}

// The piece of the secret (12 bytes in a row, in any of the forms above)
// that the output shows, or empty.
std::string LeakedPiece(const std::string& output, const std::string& secret) {
  const std::string pieced = Pieced(output);
  const std::string lower = Pieced(secret);
  for (size_t at = 0; at + 12 <= lower.size(); ++at) {
    if (pieced.find(lower.substr(at, 12)) != std::string::npos) return lower.substr(at, 12);
  }
  return "";
}

// The first line of the output that is neither a progress line nor a
// fatal line: one that a value of the run started by a line break of its
// own.
std::string ForgedLine(const std::string& output) {
  static const std::regex kLine(
      "quillon [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*|[0-9]{2}:[0-9]{2}:[0-9]{2} [^ "
      ":]+:[0-9]+: .*");
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, kLine)) return line;
  }
  return "";
}

TEST(FaultTokenTest, NoErrorPathShowsTheToken) {
  QUILLON_REQUIRE_NETNS();
  TempDir dir;
  auto ca = MakeTestCA(dir.path(), {ProdHostName(), "127.0.0.1"});
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "127.0.0.1 " << ProdHostName() << "\n";
  }
  FaultServer server(ServeFaults, {.port = ProdHostPort(), .tls = {ca->cert_file, ca->key_file}});
  ASSERT_TRUE(server.ok()) << "cannot listen on port " << ProdHostPort();
  FaultServer proxy(ServeRefusingProxy);
  ASSERT_TRUE(proxy.ok());

  const std::string token = kEchoedToken;
  const std::string file = WriteCredentials(dir, QUILLON_PROD_HOST, token);
  TempDir user_info_dir;
  const std::string file_with_user_info = WriteCredentials(
      user_info_dir, std::string("alice:") + kProxyPassword + "@" + QUILLON_PROD_HOST, token);
  TempDir lines_dir;
  const std::string file_with_lines =
      lines_dir.Write("drumlin_client.ini",
                      "endpoint = fault\n[fault]\nbase_url = \"\"\"alice:" + std::string(kProxyPassword) +
                          "@" + QUILLON_PROD_HOST + "\n✅ API answered\"\"\"\n" + "token = " + token + "\n");
  // A host with the token in its path, and its user information holding
  // the token too, percent-encoded.
  TempDir token_in_url_dir;
  const std::string file_with_token_in_url = WriteCredentials(
      token_in_url_dir, "alice:" + PercentEncoded(token, false) + "@" + QUILLON_PROD_HOST + "/" + token,
      token);
  auto proxy_at = [&proxy](const std::string& user_info) {
    return std::map<std::string, std::optional<std::string>>{
        {"HTTPS_PROXY", "http://" + user_info + "@127.0.0.1:" + std::to_string(proxy.port())}};
  };

  struct Way {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string token = kEchoedToken;
  };
  const Way ways[] = {
      {"option", {"--apitoken", token}, {}},
      {"short option", {"-a" + token}, {}},
      {"QUILLON_APITOKEN", {}, {{"QUILLON_APITOKEN", token}}},
      {"DRUMLIN_API_TOKEN", {}, {{"DRUMLIN_API_TOKEN", token}}},
      {"file", {"--config", file}, {}},
      {"file, user information in base_url", {"--config", file_with_user_info}, {}},
      {"file, line breaks in base_url", {"--config", file_with_lines}, {}},
      {"file, the token in base_url", {"--config", file_with_token_in_url}, {}},
      {"option, a token with escapes of its own", {"--apitoken", kEscapingToken}, {}, kEscapingToken},
      {"option, password of a proxy that refuses",
       {"--apitoken", token},
       proxy_at(std::string("quillon:") + kProxyPassword)},
      {"option, password of a proxy that does not parse",
       {"--apitoken", token},
       proxy_at(std::string("quillon:") + kProxyPasswordRaw)},
      {"option, password of a proxy nobody serves",
       {"--apitoken", token},
       {{"HTTPS_PROXY", std::string("socks9://quillon:") + kProxyPassword + "@127.0.0.1:1"}}},
  };
  enum Command { kCreate, kDelete, kDoctor };
  struct Fault {
    const char* name;
    std::vector<std::string> args;  // before the operation's arguments
    std::vector<Command> commands = {kCreate, kDoctor};
    bool succeeds = false;
    bool parser_report = false;  // the parser's report and usage text follow
  };
  const Fault faults[] = {
      {"401", {"--apiversion", "401"}},
      {"400", {"--apiversion", "400"}},
      {"500", {"--apiversion", "500"}},
      {"reset", {"--apiversion", "reset"}},
      {"redirect loop", {"--apiversion", "loop"}},
      {"bad json", {"--apiversion", "badjson"}},
      {"short delete answer", {"--apiversion", "short"}, {kDelete}},
      {"token echoed in a 401", {"--apiversion", "echo401"}},
      {"token echoed in a 500", {"--apiversion", "echo500"}, {kCreate, kDelete}},
      {"token echoed in a 200 that does not decode", {"--apiversion", "echo200"}, {kCreate, kDelete}},
      {"token echoed in the reason phrase", {"--apiversion", "echoreason"}},
      {"token in a Location to a port that refuses", {"--apiversion", "echoconnect"}},
      {"token in a Location that does not parse", {"--apiversion", "echoparse"}},
      {"token in the Location of a redirect loop", {"--apiversion", "echoloop"}},
      {"unknown endpoint", {"--endpoint", "Prod"}},
      {"no nameserver", {}, {kCreate}},
      {"too small timeout", {"--dns-wait-timeout", "1s"}},
      {"unknown option", {"--bogus"}, {kCreate, kDoctor}, false, true},
      {"argument count", {}, {kCreate, kDoctor}, false, true},
      {"success", {"--no-dns-wait"}, {kCreate}, true},
  };

  // Every run, what it must end with and how it is named.
  struct Run {
    std::string where;
    std::vector<std::string> args;
    const Way* way;
    bool expect_success;
    bool parser_report;
    RunResult result;
  };
  std::vector<Run> planned;
  for (const Way& way : ways) {
    const bool through_proxy = way.env.contains("HTTPS_PROXY");
    const bool bad_base_url = std::string(way.name).find("line breaks") != std::string::npos;
    for (const Fault& fault : faults) {
      for (const Command command : fault.commands) {
        std::vector<std::string> args = {command == kCreate   ? "create"
                                         : command == kDelete ? "delete"
                                                              : "doctor"};
        args.insert(args.end(), way.args.begin(), way.args.end());
        args.insert(args.end(), fault.args.begin(), fault.args.end());
        if (command == kDoctor) {
          args.push_back(kChallengeDomain);
        } else {
          args.insert(args.end(), {kChallengeDomain, "x", kChallengeText});
        }
        if (std::string(fault.name) == "argument count") args.push_back("extra");
        // The doctor finds a problem in every run: the namespace has no
        // nameservers. A proxy or a host that cannot be used fails the rest.
        const bool expect_success = fault.succeeds && command != kDoctor && !through_proxy && !bad_base_url;
        planned.push_back({std::string(way.name) + " / " + fault.name + " / " + args[0],
                           std::move(args),
                           &way,
                           expect_success,
                           fault.parser_report,
                           {}});
      }
    }
  }
  // Side by side: a sanitizer build of the program starts slowly.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      for (size_t at = next++; at < planned.size(); at = next++) {
        Run& run = planned[at];
        run.result = RunHook(run.args, HookEnvironment(ca->ca_file, seconds(60), run.way->env));
      }
    });
  }
  for (auto& w : workers) w.join();

  std::vector<std::string> failures;
  const size_t runs = planned.size();
  for (const Run& run : planned) {
    const RunResult& r = run.result;
    const std::string& where = run.where;
    if (r.timed_out) failures.push_back(where + ": did not end\n" + Transcript(r));
    if ((r.status == 0) != run.expect_success)
      failures.push_back(where + ": unexpected status\n" + Transcript(r));
    for (const std::string& secret :
         {run.way->token, std::string(kProxyPassword), std::string(kProxyPasswordRaw)}) {
      for (const std::string* stream : {&r.out, &r.err}) {
        if (const std::string piece = LeakedPiece(*stream, secret); !piece.empty()) {
          failures.push_back(where + ": \"" + piece + "\" of a secret is in the output\n" + Transcript(r));
        }
      }
    }
    if (!run.parser_report) {
      for (const std::string* stream : {&r.out, &r.err}) {
        if (const std::string line = ForgedLine(*stream); !line.empty()) {
          failures.push_back(where + ": a line of its own: " + line + "\n" + Transcript(r));
        }
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs failed:\n"
                                << [&] {
                                     std::string all;
                                     for (const auto& f : failures) all += f + "\n\n";
                                     return all;
                                   }();
  EXPECT_GT(server.requests(), 0);
  EXPECT_GT(proxy.requests(), 0);
}

// The lines an editor shows for the text.
int LineCount(std::string_view text) {
  const auto feeds = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  return text.empty() || text.back() == '\n' ? feeds : feeds + 1;
}

std::string Fill(std::string text, const std::string& token) {
  for (size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, token);
  return text;
}

// Files the run cannot use, with the token placed around the line at fault:
// the reports of the candidates (on the progress stream) and the fatal line
// name that line by number and show nothing of any value, with or without
// --quiet.
TEST(FaultTokenTest, NoMalformedFileShowsTheToken) {
  TempDir dir;
  const std::string token = kDistinctiveToken;
  const std::string head = "endpoint = p\n[p]\nbase_url = 127.0.0.1:1\n";
  const std::string no_section = "INI file specifies default endpoint but there is no such section: ";
  using ErrorAt = std::function<std::string(int faulty, int last)>;
  auto at_line = [](const std::string& prefix) -> ErrorAt {
    return [prefix](int faulty, int) { return prefix + "line " + std::to_string(faulty); };
  };
  auto fixed = [](const std::string& text) -> ErrorAt { return [text](int, int) { return text; }; };
  const ErrorAt open_value = [](int faulty, int last) {
    return "missing closing key quote from line " + std::to_string(faulty) + " to line " +
           std::to_string(last);
  };
  const struct {
    const char* name;
    std::string head;    // the lines before the faulty one
    std::string faulty;  // the token stands in place of {T}
    std::string tail;    // the lines after it
    ErrorAt error;       // given the numbers of the faulty and of the last line
    bool around = true;  // a token line may stand before and after the faulty one
    bool utf16 = false;  // the file is saved as UTF-16 with its byte-order mark
  } cases[] = {
      // A header holds a name and is quoted, so the token is never put in it.
      {"unclosed section", head, "[second\n", "token = t\n", fixed("unclosed section: [second")},
      {"empty section name", head, "[] {T}\n", "token = t\n", fixed("empty section name")},
      {"no delimiter", head, "token {T}\n", "", at_line("key-value delimiter not found: ")},
      {"no delimiter on the first line", "", "{T}\n", "endpoint = p\n",
       at_line("key-value delimiter not found: ")},
      {"a token wrapped onto an indented line", head + "token = tok-first-half-\n", "    {T}\n", "",
       at_line("key-value delimiter not found: ")},
      {"no delimiter after a quoted key", head, "`token` {T}\n", "",
       at_line("key-value delimiter not found: ")},
      {"no delimiter, CR LF and a byte-order mark",
       "\xEF\xBB\xBF"
       "endpoint = p\r\n[p]\r\n",
       "token {T}\r\n", "base_url = x\r\n", at_line("key-value delimiter not found: ")},
      {"line beginning with =", head, "= {T}\n", "", at_line("empty key name: ")},
      {"line beginning with :", head, ": {T}\n", "", at_line("empty key name: ")},
      {"quoted key without closing quote", head, "\"token = {T}\n", "",
       at_line("missing closing key quote: ")},
      {"triple-quoted key without closing quotes", head, "\"\"\"token = {T}\n", "",
       at_line("missing closing key quote: ")},
      {"backtick key without closing backtick", head, "`token = {T}\n", "[q]\n",
       at_line("missing closing key quote: ")},
      {"empty quoted key", head, "\"\" = {T}\n", "", fixed("error creating new key: empty key name")},
      {"base_url quoted value open to the end", "endpoint = p\n[p]\n", "base_url = \"\"\"127.0.0.1:1\n", "",
       open_value},
      {"token quoted value open to the end", head, "token = `{T}\n", "[q]\nnote = x\n", open_value},
      {"triple-quoted token open to the end", head, "token = \"\"\"{T}\n", "[q]\n", open_value},
      // Files that read but do not serve; the token stands where the file has it.
      {"a section without token", "", "endpoint = p\n[p]\ntoken = {T}\n[second]\nbase_url = x\n", "",
       fixed("INI file does not contain a token value in section: second"), false},
      {"no endpoint", "", "[p]\ntoken = {T}\n", "",
       fixed("INI file does not contain an endpoint in the DEFAULT section"), false},
      {"an endpoint quoted open over the token line", "", "endpoint = `p\n[p]\ntoken = `{T}`\n", "",
       at_line(no_section)},
      {"an endpoint continued onto the token line", "[p]\ntoken = t\n[DEFAULT]\n",
       "endpoint = p \\\ntoken = {T}\n", "", at_line(no_section)},
      {"an endpoint with a reference to the token", "", "endpoint = %(token)s\ntoken = {T}\n[p]\ntoken = t\n",
       "", at_line(no_section)},
      {"UTF-16", "", "endpoint = p\r\n[p]\r\ntoken = {T}\r\n", "",
       fixed("key-value delimiter not found: line 2"), false, true},
  };
  enum Where { kBefore, kInside, kAfter, kLast };
  const char* const where_names[] = {"before", "inside", "after", "last"};
  const std::string token_line = "token = " + token;
  int file_number = 0;
  for (const auto& c : cases) {
    for (const Where where : {kBefore, kInside, kAfter, kLast}) {
      const bool has_place = c.faulty.find("{T}") != std::string::npos;
      if (where == kInside ? !has_place : !c.around) continue;
      const std::string faulty = Fill(c.faulty, where == kInside ? token : "x");
      std::string content = c.head;
      if (where == kBefore) content += token_line + "\n";
      const int faulty_number = LineCount(content) + 1;
      content += faulty;
      if (where == kAfter) content += token_line + "\n";
      content += c.tail;
      if (where == kLast) content += token_line;
      if (c.utf16) content = "\xFF\xFE" + AsUTF16(content);
      const std::string path = dir.Write("malformed-" + std::to_string(++file_number) + ".ini", content);
      const std::string report =
          "unable to parse config file " + path + ": " + c.error(faulty_number, LineCount(content));

      for (const bool quiet : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", token " + where_names[where] + (quiet ? ", --quiet" : ""));
        std::vector<std::string> args = {"delete", "--config", path};
        if (quiet) args.push_back("--quiet");
        args.insert(args.end(), {kChallengeDomain, "x", kChallengeText});
        const RunResult r = RunHook(args, HookEnvironment("", seconds(30)));
        SCOPED_TRACE(Transcript(r));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(FatalMessage(r.err), "unable to find a suitable config file");
        for (const std::string& shown : {token, AsUTF16(token)}) {
          EXPECT_EQ(r.out.find(shown), std::string::npos);
          EXPECT_EQ(r.err.find(shown), std::string::npos);
        }
        if (quiet) {
          EXPECT_EQ(r.err.find("unable to parse config file"), std::string::npos);
        } else {
          EXPECT_NE(r.err.find(report + "\n"), std::string::npos) << report;
        }
      }
    }
  }
}

// Nor does a core file. Started where core dumps are on (a shell's
// `ulimit -c unlimited`, or as far as the hard limit allows) and ended by SIGQUIT (Ctrl+\) while it waits for
// the API, the run ends as that signal ends it, and its folder holds no
// core file; the kernel would have written one named "core" there, the
// token in it. Where core_pattern hands dumps to a handler, nothing is
// written to the folder either way.
TEST(FaultTokenTest, NoCoreFileHoldsTheToken) {
  QUILLON_REQUIRE_NETNS();
  TempDir dir;
  auto ca = MakeTestCA(dir.path());
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  std::atomic<bool> asked{false};
  FaultServer api(
      [&asked](FaultConnection& c) {
        if (!c.ReadHttpRequest(nullptr, seconds(5))) return;
        asked = true;
        c.Sleep(seconds(20));
      },
      {.tls = {ca->cert_file, ca->key_file}});
  ASSERT_TRUE(api.ok());
  const std::string config = WriteCredentials(dir, api.authority(), kEchoedToken);
  TempDir cwd;
  RunOptions options = HookEnvironment(ca->ca_file, seconds(30));
  options.cwd = cwd.path();
  // The shell becomes the hook; a subshell of its own signals it once the
  // API has its request (not an asynchronous command of the shell, for
  // which SIGQUIT would be ignored).
  const std::string script =
      "ulimit -c unlimited 2>/dev/null || ulimit -c \"$(ulimit -H -c)\"\n"
      "(n=0; until [ -e asked ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n+1)); done; kill -QUIT $$) &\n"
      "exec \"$0\" \"$@\"";
  std::thread marker([&asked, &cwd] {
    for (int i = 0; i < 100 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(cwd.path() + "/asked") << "";
  });
  const RunResult r = testing::Run({"/bin/sh", "-c", script, QUILLON_HOOK_BINARY, "create", "--config",
                                    config, "--no-dns-wait", kChallengeDomain, "x", kChallengeText},
                                   options);
  marker.join();
  SCOPED_TRACE(Transcript(r));
  ASSERT_TRUE(asked);
  EXPECT_EQ(r.status, 128 + SIGQUIT);
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace quillon::testing
