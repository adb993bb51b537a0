// The token never reaches the screen. Every way of giving it (option,
// environment variable, credentials file) is combined with every way a run
// can fail, and neither output stream may hold it. The built-in production
// host is pointed at a server of the test's own through /etc/hosts of the
// namespace; the server answers each API version in the URL with another
// fault. Every kind of malformed credentials file is tried with the token
// before, inside and after the faulty line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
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

// The API version between "/api/" and the next "/" of a request line.
std::string VersionOf(const std::string& request) {
  const auto at = request.find("/api/");
  if (at == std::string::npos) return "";
  return request.substr(at + 5, request.find('/', at + 5) - at - 5);
}

void ServeFaults(FaultConnection& c) {
  std::string request;
  if (!c.ReadHttpRequest(&request, seconds(10))) return;
  const std::string version = VersionOf(request);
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
  } else {
    c.Write(HttpAnswer(200, "OK", "[[],[],[],[],[],[]]", "application/json"));
  }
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

  const std::string token = kDistinctiveToken;
  const std::string file = WriteCredentials(dir, QUILLON_PROD_HOST, token);

  struct Way {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Way ways[] = {
      {"option", {"--apitoken", token}, {}},
      {"short option", {"-a" + token}, {}},
      {"QUILLON_APITOKEN", {}, {{"QUILLON_APITOKEN", token}}},
      {"DRUMLIN_API_TOKEN", {}, {{"DRUMLIN_API_TOKEN", token}}},
      {"file", {"--config", file}, {}},
  };
  struct Fault {
    const char* name;
    std::vector<std::string> args;  // before the operation's arguments
    bool create = true;
  };
  const Fault faults[] = {
      {"401", {"--apiversion", "401"}},
      {"400", {"--apiversion", "400"}},
      {"500", {"--apiversion", "500"}},
      {"reset", {"--apiversion", "reset"}},
      {"redirect loop", {"--apiversion", "loop"}},
      {"bad json", {"--apiversion", "badjson"}},
      {"short delete answer", {"--apiversion", "short"}, false},
      {"unknown endpoint", {"--endpoint", "Prod"}},
      {"no nameserver", {}},
      {"too small timeout", {"--dns-wait-timeout", "1s"}},
      {"unknown option", {"--bogus"}},
      {"argument count", {}, true},
      {"success", {"--no-dns-wait"}},
  };

  std::vector<std::string> failures;
  int runs = 0;
  for (const Way& way : ways) {
    for (const Fault& fault : faults) {
      std::vector<std::string> args = {fault.create ? "create" : "delete"};
      args.insert(args.end(), way.args.begin(), way.args.end());
      args.insert(args.end(), fault.args.begin(), fault.args.end());
      args.insert(args.end(), {kChallengeDomain, "x", kChallengeText});
      if (std::string(fault.name) == "argument count") args.push_back("extra");
      const RunResult r = RunHook(args, HookEnvironment(ca->ca_file, seconds(30), way.env));
      ++runs;
      const std::string where = std::string(way.name) + " / " + fault.name;
      if (r.timed_out) failures.push_back(where + ": did not end\n" + Transcript(r));
      const bool expect_success = std::string(fault.name) == "success";
      if ((r.status == 0) != expect_success)
        failures.push_back(where + ": unexpected status\n" + Transcript(r));
      if (r.out.find(token) != std::string::npos || r.err.find(token) != std::string::npos) {
        failures.push_back(where + ": the token is in the output\n" + Transcript(r));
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

std::string AsUTF16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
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

}  // namespace
}  // namespace quillon::testing
