// The hook program end to end, as simple-acme runs it: the real binary
// against the stand-in service over real HTTPS at the built-in production
// host (mapped to 127.0.0.1 in the namespace's /etc/hosts), with the
// stand-in's nameservers as the system resolver and as the zone's
// authoritative servers. Each test looks at what the service received and
// what it holds afterwards, and at every line the program wrote; no token
// may ever appear in that output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::HookStandin;
using testing::HookStandinSetup;
using ::testing::Not;
using testing::RunHook;
using testing::RunResult;

// Distinctive, so that any trace of them in the output is found.
const std::string kTokenA = "tokA-e2e-Q7vX2mP9sL4kR8wZ";
const std::string kTokenB = "tokB-e2e-H3nJ6tY1cV5bF0dG";
const std::string kTokenC = "tokC-e2e-W8eU2iO4pA7sD9fK";
const std::string kWrongToken = "tokX-e2e-N5mB3vC1xZ6lK2jH";

const std::string kExecutePath = "/api/4.2/wapi/transaction/execute";

HookStandinSetup StandinSetup() {
  HookStandinSetup setup;
  setup.tokens = {kTokenA, kTokenB, kTokenC};
  setup.hosts = {"lab.example.test", "other.example.test"};
  setup.zones = JsonValue::array({
      {{"name", "example.test."},
       {"ttl", 60},
       {"nameservers", JsonValue::array({{{"name", "ns1.example.test."}, {"address", "127.0.0.11"}},
                                         {{"name", "ns2.example.test."}, {"address", "127.0.0.12"}}})},
       // The alias target lacks the challenge label; the chain of shop has
       // two links.
       {"cnames",
        {{"_acme-challenge.alias.example.test.", "alias-target.example.test."},
         {"_acme-challenge.shop.example.test.", "shop.acme.example.test."},
         {"shop.acme.example.test.", "final.acme.example.test."}}}},
      {{"name", "slow.test."},
       {"nameservers", JsonValue::array({{{"name", "ns1.slow.test."}, {"address", "127.0.0.21"}},
                                         {{"name", "ns2.slow.test."}, {"address", "127.0.0.22"}}})}},
  });
  setup.dns = {{"nameservers",
                {{"ns2.example.test.", {{"publish_delay", "1500ms"}}},
                 {"ns2.slow.test.", {{"publish_delay", "never"}}}}}};
  // Chosen by the API version of the URL.
  setup.faults = {{"fault-400", {{"status", 400}, {"body", "unknown function \"dns.nope\""}}},
                  {"fault-500", {{"status", 500}, {"body", "database »on« fire"}}},
                  // Executes the transaction half a second late.
                  {"fault-slow", {{"delay_ms", 500}}}};
  setup.resolver = "127.0.0.11";
  return setup;
}

// A JSON string literal as the hook writes it, for the ASCII texts of
// these tests: the HTML characters escaped too.
std::string J(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// The request body of a create, written out by hand: with the two
// statements of the certificate's name when the challenge name starts with
// the challenge label.
std::string CreateBody(const std::string& name, const std::string& content, const std::string& cert_domain) {
  const std::string q = J("\"" + content + "\"");
  std::string body = "[";
  if (!cert_domain.empty()) {
    body +=
        R"({"idx":"check_cert_fqdn","name":"dns.fqdn.list","old":{"value_list":[)" + J(cert_domain) + "]}},";
    body +=
        R"({"idx":"create_cert_fqdn","name":"dns.fqdn.create","new":{"description":"Automatically created by quillon","type":"domain","value":)" +
        J(cert_domain) + R"(},"when":{"returns_no_data":["check_cert_fqdn"]}},)";
  }
  body += R"({"idx":"check_challenge_fqdn","name":"dns.fqdn.list","old":{"value_list":[)" + J(name) + "]}},";
  body +=
      R"({"idx":"create_challenge_fqdn","name":"dns.fqdn.create","new":{"description":"ACME dns-01 challenge via quillon","type":"meta","value":)" +
      J(name) + R"(},"when":{"returns_no_data":["check_challenge_fqdn"]}},)";
  body += R"({"idx":"check_challenge_record","name":"dns.record.list","old":{"data_list":[)" + q +
          R"(],"fqdn_list":[)" + J(name) + R"(],"type_list":["TXT"]}},)";
  body += R"({"idx":"create_challenge_record","name":"dns.record.create","new":{"data":)" + q +
          R"(,"fqdn":)" + J(name) +
          R"(,"type":"TXT"},"when":{"returns_no_data":["check_challenge_record"]}}])";
  return body;
}

std::string DeleteBody(const std::string& name, const std::string& content) {
  // The list filter holds the text as given, the delete names it quoted.
  return R"([{"idx":"check_challenge_record","name":"dns.record.list","old":{"data_list":[)" + J(content) +
         R"(],"fqdn_list":[)" + J(name) +
         R"(],"type_list":["TXT"]}},{"idx":"delete_challenge_record","name":"dns.record.delete","old":{"data":)" +
         J("\"" + content + "\"") + R"(,"fqdn":)" + J(name) +
         R"(,"type":"TXT"},"when":{"returns_no_data":["check_challenge_record"]}}])";
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

class HookE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<HookStandin>(StandinSetup());
    ASSERT_EQ(standin_->error(), "") << standin_->output();
  }

  // Runs the hook; no token may show in anything it writes.
  RunResult Hook(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
    return Checked(RunHook(args, standin_->HookOptions(env)));
  }

  // Runs the hook as bash starts it in the script, where "$@" stands for
  // the hook and its arguments: with its standard descriptors closed, or
  // with a progress stream that is a pipe without a reader or a full
  // device. No token may show in anything the script writes.
  RunResult HookInShell(const std::string& script, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", QUILLON_HOOK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Checked(testing::Run(argv, standin_->HookOptions(env)));
  }

  RunResult Checked(RunResult r) {
    EXPECT_FALSE(r.timed_out) << r.err;
    for (const auto& token : {kTokenA, kTokenB, kTokenC, kWrongToken}) {
      EXPECT_THAT(r.out, Not(HasSubstr(token)));
      EXPECT_THAT(r.err, Not(HasSubstr(token)));
    }
    return r;
  }

  JsonValue Requests() {
    auto got = standin_->Get("/_standin/requests");
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : JsonValue::array();
  }

  void ClearRequests() {
    auto done = standin_->ClearRequests();
    ASSERT_TRUE(done) << done.error().message();
  }

  JsonValue Records() {
    auto got = standin_->Get("/_standin/records");
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : JsonValue::object();
  }

  // The TXT records the service holds at the name.
  std::vector<std::string> TxtAt(const std::string& name) {
    std::vector<std::string> data;
    for (const auto& r : Records().value("records", JsonValue::array())) {
      if (r.value("fqdn", "") == name && r.value("type", "") == "TXT") data.push_back(r.value("data", ""));
    }
    return data;
  }

  // The type and description of the name the service holds, or empty.
  std::pair<std::string, std::string> Fqdn(const std::string& value) {
    for (const auto& f : Records().value("fqdns", JsonValue::array())) {
      if (f.value("value", "") == value) return {f.value("type", ""), f.value("description", "")};
    }
    return {};
  }

  std::unique_ptr<HookStandin> standin_;
};

// One transaction request as the service logged it. The log holds the
// size of each body; where it also holds the body, that must be the
// expected text byte for byte.
void ExpectTransaction(const JsonValue& logged, const std::string& host, int token_index,
                       const std::string& body) {
  SCOPED_TRACE(logged.dump());
  EXPECT_EQ(logged.value("method", ""), "POST");
  EXPECT_EQ(logged.value("path", ""), kExecutePath);
  EXPECT_EQ(logged.value("host", ""), host);
  EXPECT_EQ(logged.value("content_type", JsonValue::array()), JsonValue::array({"application/json"}));
  EXPECT_EQ(logged.value("authorization_count", -1), 1);
  EXPECT_EQ(logged.value("token_index", -2), token_index);
  EXPECT_EQ(logged.value("body_size", size_t{0}), body.size()) << body;
  if (logged.contains("body")) {
    EXPECT_EQ(logged.value("body", ""), body);
  }
}

TEST_F(HookE2ETest, TokenWayCreatesAndDeletesTheRecordAtTheProductionHost) {
  struct Case {
    const char* how;
    std::vector<std::string> token_args;
    std::map<std::string, std::optional<std::string>> env;
    std::string domain;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"environment", {}, {{"QUILLON_APITOKEN", kTokenA}}, "www.example.test", "Zm9vYmFy-e2e_content"},
      {"option", {"--apitoken", kTokenA}, {}, "api.example.test", "e2e-option"},
      // Sent as \u003c, \u0026 and \u003e, and stored as given.
      {"HTML characters", {}, {{"QUILLON_APITOKEN", kTokenA}}, "html.example.test", "a<b&c>d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ClearRequests();
    const std::string name = "_acme-challenge." + c.domain + ".";
    const std::string& content = c.content;
    // The token option is global and stands before the operation word.
    auto args = c.token_args;
    args.insert(args.end(), {"create", "--no-dns-wait", c.domain, "ignored", content});
    RunResult created = Hook(args, c.env);
    ASSERT_EQ(created.status, 0) << created.err << standin_->output();
    EXPECT_EQ(created.out, "");
    EXPECT_THAT(created.err,
                HasSubstr("✨ Using VESTRAL API token from environment variable or commandline flag\n"));
    EXPECT_THAT(created.err, HasSubstr("🚀 VESTRAL client created (baseURI: »" + standin_->production_host() +
                                       "«, apiVersion: »4.2«)\n"));
    EXPECT_THAT(created.err, HasSubstr("ℹ️ [" + name + "] No CNAME for challenge FQDN found.\n"));
    EXPECT_THAT(created.err, Not(HasSubstr("nameserver"))) << "--no-dns-wait: no DNS wait";

    EXPECT_EQ(TxtAt(name), std::vector<std::string>{"\"" + content + "\""});
    EXPECT_EQ(Fqdn(c.domain),
              std::make_pair(std::string("domain"), std::string("Automatically created by quillon")));
    EXPECT_EQ(Fqdn(name),
              std::make_pair(std::string("meta"), std::string("ACME dns-01 challenge via quillon")));

    auto token_args = c.token_args;
    token_args.insert(token_args.end(), {"delete", c.domain, "ignored", content});
    RunResult deleted = Hook(token_args, c.env);
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(Count(deleted.err, "👍 [" + name + "] Removed challenge " + content + "\n"), 1) << deleted.err;
    EXPECT_TRUE(TxtAt(name).empty());
    EXPECT_EQ(Fqdn(name).first, "meta") << "the delete leaves the names in place";

    const JsonValue requests = Requests();
    ASSERT_EQ(requests.size(), 2U) << requests.dump();
    ExpectTransaction(requests[0], standin_->production_host(), 0, CreateBody(name, content, c.domain));
    ExpectTransaction(requests[1], standin_->production_host(), 0, DeleteBody(name, content));
  }
}

TEST_F(HookE2ETest, AliasTargetWithoutTheChallengeLabelGetsFourStatements) {
  const std::string target = "alias-target.example.test.";
  const std::string content = "e2e-alias-content";
  const std::map<std::string, std::optional<std::string>> env = {{"QUILLON_APITOKEN", kTokenA}};
  ClearRequests();

  RunResult created = Hook({"create", "--no-dns-wait", "alias.example.test", "x", content}, env);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.err,
              HasSubstr("ℹ️ [_acme-challenge.alias.example.test.] Found CNAME for challenge FQDN: " +
                        target + "\n"));
  EXPECT_EQ(TxtAt(target), std::vector<std::string>{"\"" + content + "\""});
  EXPECT_EQ(Fqdn(target).first, "meta");
  EXPECT_EQ(Fqdn("alias.example.test").first, "") << "no certificate name without the challenge label";
  EXPECT_TRUE(TxtAt("_acme-challenge.alias.example.test.").empty());

  RunResult deleted = Hook({"delete", "alias.example.test", "x", content}, env);
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THAT(deleted.err, EndsWith("👍 [" + target + "] Removed challenge " + content + "\n"));
  EXPECT_TRUE(TxtAt(target).empty());

  const JsonValue requests = Requests();
  ASSERT_EQ(requests.size(), 2U) << requests.dump();
  ExpectTransaction(requests[0], standin_->production_host(), 0, CreateBody(target, content, ""));
  ExpectTransaction(requests[1], standin_->production_host(), 0, DeleteBody(target, content));
}

// The record goes to the end of the chain, where the validators look and
// the wait finds it; delete removes it there.
TEST_F(HookE2ETest, AliasChainIsFollowedToItsEnd) {
  const std::string target = "final.acme.example.test.";
  const std::string found =
      "ℹ️ [_acme-challenge.shop.example.test.] Found CNAME for challenge FQDN: " + target + "\n";
  const std::map<std::string, std::optional<std::string>> env = {{"QUILLON_APITOKEN", kTokenA}};
  RunResult created = Hook({"create", "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                            "--dns-wait-after", "0s", "shop.example.test", "x", "chain-content"},
                           env);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.err, HasSubstr(found));
  EXPECT_EQ(Count(created.err, "✅ [" + target + "] Challenge is available on ns1.example.test. (after "), 1);
  EXPECT_EQ(Count(created.err, "✅ [" + target + "] Challenge is available on ns2.example.test. (after "), 1);
  EXPECT_THAT(created.err, Not(HasSubstr("timed out")));
  EXPECT_EQ(TxtAt(target), std::vector<std::string>{"\"chain-content\""});
  EXPECT_TRUE(TxtAt("shop.acme.example.test.").empty());

  RunResult deleted = Hook({"delete", "shop.example.test", "x", "chain-content"}, env);
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THAT(deleted.err, HasSubstr(found));
  EXPECT_TRUE(TxtAt(target).empty());
}

TEST_F(HookE2ETest, RefusedTransactionsEndTheRunWithTheFatalLine) {
  struct Case {
    const char* what;
    std::string token;
    std::string apiversion;
    std::string error;  // between » and «
  };
  const std::vector<Case> cases = {
      {"401: wrong token", kWrongToken, "4.2", "missing or invalid bearer token"},
      {"404: unknown API version", kTokenA, "9.9", "404 Not Found"},
      {"400: refused statement", kTokenA, "fault-400", "unknown function \"dns.nope\""},
      {"500: service failure", kTokenA, "fault-500", "database »on« fire"},
  };
  const std::string name = "_acme-challenge.www.example.test.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRequests();
    const std::map<std::string, std::optional<std::string>> env = {{"QUILLON_APITOKEN", c.token},
                                                                   {"QUILLON_APIVERSION", c.apiversion}};
    // With the DNS wait on: a failed transaction never starts it.
    RunResult created = Hook({"create", "--dns-wait-timeout", "5s", "www.example.test", "x", "content"}, env);
    EXPECT_EQ(created.status, 1) << created.err;
    EXPECT_THAT(LastLine(created.err),
                EndsWith("💀 [" + name + "] Error deploying challenge. API error: »" + c.error + "«"))
        << created.err;
    EXPECT_THAT(created.err, Not(HasSubstr("nameserver")));

    RunResult deleted = Hook({"delete", "www.example.test", "x", "content"}, env);
    EXPECT_EQ(deleted.status, 1) << deleted.err;
    EXPECT_THAT(LastLine(deleted.err),
                EndsWith("💀 [" + name + "] Error removing challenge. API error: »" + c.error + "«"))
        << deleted.err;
    EXPECT_THAT(deleted.err, Not(HasSubstr("Removed challenge")));

    EXPECT_TRUE(TxtAt(name).empty());
    const JsonValue requests = Requests();
    ASSERT_EQ(requests.size(), 2U) << requests.dump();
    for (const auto& r : requests) {
      EXPECT_EQ(r.value("path", ""), "/api/" + c.apiversion + "/wapi/transaction/execute");
      EXPECT_EQ(r.value("token_index", -2), c.token == kTokenA ? 0 : -1);
    }
  }
}

TEST_F(HookE2ETest, CredentialsFileChoosesTheHostAndTheToken) {
  const std::string ini =
      "; credentials of the end-to-end tests\n"
      "endpoint = lab\n"
      "\n"
      "[lab]\n"
      "base_url = lab.example.test\n"
      "token = " +
      kTokenB +
      "\n"
      "\n"
      "[other]\n"
      "base_url = other.example.test\n"
      "token = " +
      kTokenC + "\n";
  const std::string file = standin_->dir().Write("drumlin_client.ini", ini);
  const std::string home_file = standin_->home() + "/.config/drumlin_client.ini";
  std::filesystem::create_directories(standin_->home() + "/.config");
  std::filesystem::copy_file(file, home_file);

  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string announced;  // the file the hook names
    std::string host;
    int token_index;
  };
  const std::vector<Case> cases = {
      {"default endpoint, file by option", {"--config", file}, file, "lab.example.test", 1},
      {"endpoint option names the other section",
       {"--config", file, "--endpoint", "other"},
       file,
       "other.example.test",
       2},
      {"file in the home folder", {}, home_file, "lab.example.test", 1},
  };
  const std::string name = "_acme-challenge.www.example.test.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRequests();
    auto create = c.options;
    create.insert(create.end(), {"create", "--no-dns-wait", "www.example.test", "x", "ini-content"});
    RunResult created = Hook(create);
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_THAT(created.err, HasSubstr("✨ Using config file " + c.announced + "\n"));
    EXPECT_THAT(created.err,
                HasSubstr("🚀 VESTRAL client created (baseURI: »" + c.host + "«, apiVersion: »4.2«)\n"));
    EXPECT_EQ(TxtAt(name), std::vector<std::string>{"\"ini-content\""});

    auto del = c.options;
    del.insert(del.end(), {"delete", "www.example.test", "x", "ini-content"});
    RunResult deleted = Hook(del);
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_THAT(deleted.err, HasSubstr("👍 [" + name + "] Removed challenge ini-content\n"));
    EXPECT_TRUE(TxtAt(name).empty());

    const JsonValue requests = Requests();
    ASSERT_EQ(requests.size(), 2U) << requests.dump();
    ExpectTransaction(requests[0], c.host, c.token_index,
                      CreateBody(name, "ini-content", "www.example.test"));
    ExpectTransaction(requests[1], c.host, c.token_index, DeleteBody(name, "ini-content"));
  }

  // A section the file lacks: the production host, with an empty token.
  ClearRequests();
  RunResult missing = Hook({"--config", file, "--endpoint", "absent", "create", "--no-dns-wait",
                            "www.example.test", "x", "ini-content"});
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("🚀 VESTRAL client created (baseURI: »" + standin_->production_host() +
                                     "«, apiVersion: »4.2«)\n"));
  EXPECT_THAT(
      LastLine(missing.err),
      EndsWith("💀 [" + name + "] Error deploying challenge. API error: »missing or invalid bearer token«"));
  const JsonValue requests = Requests();
  ASSERT_EQ(requests.size(), 1U) << requests.dump();
  EXPECT_EQ(requests[0].value("host", ""), standin_->production_host());
  EXPECT_EQ(requests[0].value("token_index", -2), -1);
}

TEST_F(HookE2ETest, CreateWaitsUntilEveryNameserverServesTheRecord) {
  const std::string name = "_acme-challenge.wait.example.test.";
  const auto start = std::chrono::steady_clock::now();
  RunResult created = Hook({"create", "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                            "--dns-wait-after", "0s", "wait.example.test", "x", "wait-content"},
                           {{"QUILLON_APITOKEN", kTokenA}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.err,
              HasSubstr("✨ [" + name + "] has nameservers ns1.example.test., ns2.example.test.\n"));
  EXPECT_THAT(created.err, HasSubstr("✨ Waiting for 2 parallel nameserver checks\n"));
  EXPECT_EQ(Count(created.err, "✅ [" + name + "] Challenge is available on ns1.example.test. (after "), 1);
  EXPECT_EQ(Count(created.err, "✅ [" + name + "] Challenge is available on ns2.example.test. (after "), 1);
  EXPECT_THAT(created.err, EndsWith("👍 [" + name + "] Nameserver checks are done\n"));
  EXPECT_THAT(created.err, Not(HasSubstr("timed out")));
  // ns2 serves the record 1.5 s after it was written.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(TxtAt(name), std::vector<std::string>{"\"wait-content\""});
}

TEST_F(HookE2ETest, NameserverThatNeverServesTimesOutAndTheRunStillSucceeds) {
  const std::string name = "_acme-challenge.host.slow.test.";
  RunResult created = Hook({"create", "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                            "--dns-wait-after", "0s", "host.slow.test", "x", "slow-content"},
                           {{"QUILLON_APITOKEN", kTokenA}});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(Count(created.err, "✅ [" + name + "] Challenge is available on ns1.slow.test. (after "), 1);
  EXPECT_THAT(created.err,
              HasSubstr("💀 [" + name + "] DNS check on nameserver »ns2.slow.test.« timed out after 5s\n"));
  EXPECT_THAT(created.err, EndsWith("👍 [" + name + "] Nameserver checks are done\n"));
}

// simple-acme may run its scripts side by side. A wildcard certificate and
// its base name (*.shared.example.test with shared.example.test) share one
// challenge name, so the two creates race to create the same names in the
// service. Each round takes a name that does not exist yet: both runs
// succeed, both records stand side by side, the names exist once, each
// create waits until its own record is served; then each delete, side by
// side too, removes its own record and nothing else.
TEST_F(HookE2ETest, ConcurrentCreatesForOneChallengeNameKeepEachRecord) {
  const std::map<std::string, std::optional<std::string>> token = {{"QUILLON_APITOKEN", kTokenA}};
  const std::vector<std::string> wait = {"--dns-wait-timeout", "10s", "--dns-wait-between", "1s",
                                         "--dns-wait-after",   "0s"};
  auto side_by_side = [this, &token](const std::vector<std::vector<std::string>>& runs) {
    std::vector<std::future<RunResult>> started;
    for (const auto& args : runs) {
      started.push_back(std::async(std::launch::async, [this, &token, args] { return Hook(args, token); }));
    }
    std::vector<RunResult> results;
    for (auto& f : started) results.push_back(f.get());
    return results;
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string domain = "shared" + std::to_string(round) + ".example.test";
    const std::string name = "_acme-challenge." + domain + ".";
    const std::vector<std::string> contents = {"wildcard-" + std::to_string(round),
                                               "base-" + std::to_string(round)};
    std::vector<std::vector<std::string>> creates;
    for (const auto& content : contents) {
      std::vector<std::string> args = {"create"};
      args.insert(args.end(), wait.begin(), wait.end());
      args.insert(args.end(), {domain, "x", content});
      creates.push_back(args);
    }
    const std::vector<RunResult> created = side_by_side(creates);
    for (size_t i = 0; i < created.size(); ++i) {
      EXPECT_EQ(created[i].status, 0) << created[i].err;
      for (const char* ns : {"ns1", "ns2"}) {
        EXPECT_EQ(Count(created[i].err,
                        "✅ [" + name + "] Challenge is available on " + ns + ".example.test. (after "),
                  1)
            << created[i].err;
      }
      EXPECT_THAT(created[i].err, Not(HasSubstr("timed out")));
    }
    std::vector<std::string> both = TxtAt(name);
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"\"base-" + std::to_string(round) + "\"",
                                              "\"wildcard-" + std::to_string(round) + "\""}));
    int names = 0;
    for (const auto& f : Records().value("fqdns", JsonValue::array())) {
      const std::string value = f.value("value", "");
      if (value == name || value == domain) ++names;
    }
    EXPECT_EQ(names, 2) << "the domain and the challenge name, once each";

    // The wildcard's delete first, then the base's: each leaves the other.
    const RunResult first = Hook({"delete", domain, "x", contents[0]}, token);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(TxtAt(name), std::vector<std::string>{"\"" + contents[1] + "\""});
    const RunResult second = Hook({"delete", domain, "x", contents[1]}, token);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(TxtAt(name).empty());
  }
  // Deletes side by side, after two creates for one name.
  const std::string name = "_acme-challenge.shared.example.test.";
  for (const auto& r : side_by_side({{"create", "--no-dns-wait", "shared.example.test", "x", "one"},
                                     {"create", "--no-dns-wait", "shared.example.test", "x", "two"}})) {
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(TxtAt(name).size(), 2U);
  for (const auto& r : side_by_side(
           {{"delete", "shared.example.test", "x", "one"}, {"delete", "shared.example.test", "x", "two"}})) {
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(TxtAt(name).empty());
}

// The lines of a stream, without their "quillon DATE TIME " prefix.
std::vector<std::string> Messages(const std::string& text) {
  static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, prefix, ""));
  return lines;
}

// With split-output, simple-acme's log sees on standard error only what
// is an error: the failures and warnings among the progress lines, the
// fatal line, the parser's reports. Everything else goes to standard
// output, and quiet still silences every progress line.
TEST_F(HookE2ETest, SplitOutputLeavesOnlyFailuresOnStandardError) {
  const std::string name = "_acme-challenge.host.slow.test.";
  const std::string timed_out =
      "💀 [" + name + "] DNS check on nameserver »ns2.slow.test.« timed out after 5s";
  const std::map<std::string, std::optional<std::string>> token = {{"QUILLON_APITOKEN", kTokenA}};
  RunResult created = Hook({"--split-output", "create", "--dns-wait-timeout", "5s", "--dns-wait-between",
                            "1s", "--dns-wait-after", "0s", "host.slow.test", "x", "split-content"},
                           token);
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(Messages(created.err), std::vector<std::string>{timed_out}) << created.err;
  const std::vector<std::string> out = Messages(created.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "✨ Running hook quillon_simple-acme, version " QUILLON_RELEASE_VERSION);
  EXPECT_THAT(out, ::testing::Contains("ℹ️ [" + name + "] No CNAME for challenge FQDN found."));
  EXPECT_THAT(out,
              ::testing::Contains("🔧️ [" + name + "] Challenge is NOT yet available on ns2.slow.test."));
  EXPECT_EQ(out.back(), "👍 [" + name + "] Nameserver checks are done");
  EXPECT_EQ(Count(created.out, "✅ [" + name + "] Challenge is available on ns1.slow.test. (after "), 1);
  EXPECT_THAT(created.out, Not(HasSubstr("💀")));

  // The record exists: the name itself is what the alias look-up finds.
  const std::string found = "ℹ️ [" + name + "] Found CNAME for challenge FQDN: " + name;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> out;  // the messages
    std::string err;               // a regular expression for the whole stream
  } cases[] = {
      {"fatal line",
       {"--split-output", "delete", "host.slow.test", "x", "split-content"},
       {{"QUILLON_APIVERSION", "fault-400"}},
       {"✨ Running hook quillon_simple-acme, version " QUILLON_RELEASE_VERSION,
        "✨ Using VESTRAL API token from environment variable or commandline flag",
        "🚀 VESTRAL client created (baseURI: »" + standin_->production_host() + "«, apiVersion: »fault-400«)",
        found},
       R"(\d\d:\d\d:\d\d main\.cpp:\d+: 💀 \[_acme-challenge\.host\.slow\.test\.\] Error removing challenge\. )"
       R"(API error: »unknown function "dns\.nope"«\n)"},
      {"switch from the environment",
       {"delete", "host.slow.test", "x", "split-content"},
       {{"QUILLON_SPLIT_OUTPUT", "1"}},
       {"✨ Running hook quillon_simple-acme, version " QUILLON_RELEASE_VERSION,
        "✨ Using VESTRAL API token from environment variable or commandline flag",
        "🚀 VESTRAL client created (baseURI: »" + standin_->production_host() + "«, apiVersion: »4.2«)", found,
        "👍 [" + name + "] Removed challenge split-content"},
       ""},
      {"quiet",
       {"--split-output", "-q", "delete", "host.slow.test", "x", "split-content"},
       {{"QUILLON_APIVERSION", "fault-400"}},
       {},
       R"(\d\d:\d\d:\d\d main\.cpp:\d+: 💀 .* Error removing challenge\. .*\n)"},
      {"parser's report",
       {"--split-output", "create", "host.slow.test", "x"},
       {},
       {},
       R"(Error: accepts 3 arg\(s\), received 2\nUsage:\n(.|\n)*)"},
      // Not a value that switches it on: everything on standard error.
      {"other switch text",
       {"delete", "host.slow.test", "x", "split-content"},
       {{"QUILLON_SPLIT_OUTPUT", "yes"}},
       {},
       R"(quillon .* ✨ Running hook (.|\n)*👍 .* Removed challenge split-content\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::optional<std::string>> env = c.env;
    env.insert(token.begin(), token.end());
    const RunResult r = Hook(c.args, env);
    EXPECT_EQ(Messages(r.out), c.out) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

// Started by a scheduler or a service wrapper with standard descriptors
// closed, the hook must not let its HTTPS connection or a DNS socket take
// their place: its progress lines would then go into the conversation with
// the API or a nameserver. Each run still does its whole work, the service
// receives exactly the two transactions, and the streams left open carry
// the progress as usual.
TEST_F(HookE2ETest, ClosedStandardDescriptorsNeverCarryTheConversation) {
  struct Case {
    const char* closing;
    bool out_open;
    bool err_open;
  };
  const std::vector<Case> cases = {
      {"0<&- 1>&- 2>&-", false, false},
      {"0<&-", true, true},
      {"1>&-", false, true},
      {"2>&-", true, false},
  };
  const std::string name = "_acme-challenge.fds.example.test.";
  const std::string content = "e2e-closed-descriptors";
  const std::map<std::string, std::optional<std::string>> env = {{"QUILLON_APITOKEN", kTokenA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing);
    ClearRequests();
    const std::string script = std::string("exec \"$@\" ") + c.closing;
    // With the wait: its workers open sockets while they print.
    RunResult created = HookInShell(script,
                                    {"create", "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                                     "--dns-wait-after", "0s", "fds.example.test", "x", content},
                                    env);
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "");
    if (c.err_open) {
      EXPECT_EQ(Count(created.err, "✅ [" + name + "] Challenge is available on ns2.example.test. (after "), 1)
          << created.err;
      EXPECT_THAT(created.err, EndsWith("👍 [" + name + "] Nameserver checks are done\n"));
    } else {
      EXPECT_EQ(created.err, "");
    }
    EXPECT_EQ(TxtAt(name), std::vector<std::string>{"\"" + content + "\""});

    RunResult deleted = HookInShell(script, {"delete", "fds.example.test", "x", content}, env);
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "");
    if (c.err_open) {
      EXPECT_THAT(deleted.err, EndsWith("👍 [" + name + "] Removed challenge " + content + "\n"));
    } else {
      EXPECT_EQ(deleted.err, "");
    }
    EXPECT_TRUE(TxtAt(name).empty());

    const JsonValue requests = Requests();
    ASSERT_EQ(requests.size(), 2U) << requests.dump();
    ExpectTransaction(requests[0], standin_->production_host(), 0,
                      CreateBody(name, content, "fds.example.test"));
    ExpectTransaction(requests[1], standin_->production_host(), 0, DeleteBody(name, content));
  }
}

// A progress line that cannot be written is dropped, and nothing else
// changes: not when the reader of the pipe went away after the first line
// (as "| head -1" does), nor when the stream is full. The run goes on to
// its end, the DNS wait included, and exits with its own status.
TEST_F(HookE2ETest, ProgressStreamThatTakesNothingChangesNoOutcome) {
  const struct {
    const char* what;
    std::string script;
  } streams[] = {
      {"pipe closed by its reader after the first line",
       R"("$@" 2>&1 >/dev/null | head -n 1; exit "${PIPESTATUS[0]}")"},
      {"full device", R"(exec "$@" 2>/dev/full)"},
  };
  const std::string name = "_acme-challenge.pipe.example.test.";
  const std::string content = "e2e-closed-pipe";
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.what);
    const bool piped = stream.script.find("head") != std::string::npos;
    ClearRequests();
    // The wait keeps printing long after the reader has gone.
    const auto start = std::chrono::steady_clock::now();
    RunResult created = HookInShell(stream.script,
                                    {"create", "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                                     "--dns-wait-after", "0s", "pipe.example.test", "x", content},
                                    {{"QUILLON_APITOKEN", kTokenA}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(created.status, 0) << created.out << created.err;
    EXPECT_EQ(created.err, "");
    if (piped) {
      EXPECT_THAT(created.out, HasSubstr("✨ Running hook quillon_simple-acme, version "));
      EXPECT_EQ(Count(created.out, "\n"), 1) << created.out;
    } else {
      EXPECT_EQ(created.out, "");
    }
    // ns2 serves the record 1.5 s after it was written.
    EXPECT_GE(took, 1500ms);
    EXPECT_EQ(TxtAt(name), std::vector<std::string>{"\"" + content + "\""});

    // The service answers half a second late, long after the first line.
    const std::map<std::string, std::optional<std::string>> slow = {{"QUILLON_APITOKEN", kTokenA},
                                                                    {"QUILLON_APIVERSION", "fault-slow"}};
    RunResult refused = HookInShell(stream.script,
                                    {"--apitoken", kWrongToken, "create", "--dns-wait-timeout", "5s",
                                     "pipe.example.test", "x", "refused-content"},
                                    slow);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "");

    RunResult deleted = HookInShell(stream.script, {"delete", "pipe.example.test", "x", content}, slow);
    EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    EXPECT_EQ(deleted.err, "");
    EXPECT_TRUE(TxtAt(name).empty());

    const JsonValue requests = Requests();
    ASSERT_EQ(requests.size(), 3U) << requests.dump();
    ExpectTransaction(requests[0], standin_->production_host(), 0,
                      CreateBody(name, content, "pipe.example.test"));
    EXPECT_EQ(requests[1].value("token_index", -2), -1);
    EXPECT_EQ(requests[2].value("path", ""), "/api/fault-slow/wapi/transaction/execute");
    EXPECT_EQ(requests[2].value("body", ""), DeleteBody(name, content));
  }
}

}  // namespace
}  // namespace quillon
