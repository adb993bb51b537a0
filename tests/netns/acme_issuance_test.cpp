// Real certificate issuance through the hook. certbot, a real ACME client,
// orders certificates from pebble, a real ACME server, and proves control of
// the names by DNS-01. certbot's manual hooks run quillon_simple-acme the way
// simple-acme runs it (tests/acme/certbot-hook.sh); the hook writes the
// records through the stand-in VESTRAL service, which publishes them on its
// nameservers. pebble validates through a validating recursive resolver
// (unbound), as a public CA does; the hook's own lookups go through another
// unbound that does not validate, as the system resolver of this namespace,
// as many an administrator's does.
//
// The network of one test, all on loopback inside its private namespace:
//   127.0.0.1:14000   pebble (ACME), :15000 its management port (roots)
//   127.0.0.53:53     unbound: the system resolver
//   127.0.0.54:53     unbound, validating: pebble's resolver; it trusts
//                     signed.test. and mismatch.test. from the DS records
//                     their parent serves
//   127.0.0.5:53      knot: test., the parent, with the DS records of
//                     signed.test. (Knot's own key) and of mismatch.test.
//   127.0.0.2:53      stand-in nameservers ns1 and ns2.example.test for
//   127.0.0.4:53      example.test and acme-challenges.test, and for
//                     mismatch.test, which the stand-in signs but whose
//                     DS at the parent names a key the zone lacks
//   127.0.0.3:53      knot: customer.test, whose _acme-challenge names are
//                     CNAMEs into acme-challenges.test; and signed.test,
//                     signed by Knot itself with keys of its own, which
//                     takes the records the VESTRAL service publishes for
//                     it by dynamic update, as a secondary would by
//                     transfer (tests/acme/certbot-hook.sh)
//   127.0.0.10:443    stand-in API, under the built-in production host name
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "dns/dns_exchange.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "dnssec/dnssec_records.h"
#include "support/knot_server.h"
#include "support/test_support.h"

extern char** environ;

namespace quillon::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kResolverAddress = "127.0.0.53";
constexpr const char* kValidatorAddress = "127.0.0.54";
constexpr const char* kStandinDnsAddresses[] = {"127.0.0.2", "127.0.0.4"};
constexpr const char* kKnotAddress = "127.0.0.3";
constexpr const char* kParentAddress = "127.0.0.5";
constexpr const char* kApiAddress = "127.0.0.10";
constexpr const char* kApiToken = "e2e-Tok3n-4f9c2b7d1a";
constexpr const char* kPebbleDirectory = "https://127.0.0.1:14000/dir";

// The programs this test drives, with the Debian package that brings each.
struct Tool {
  const char* path;
  const char* package;
};
constexpr Tool kTools[] = {
    {"/usr/bin/pebble", "pebble"}, {"/usr/bin/certbot", "certbot"},    {"/usr/sbin/unbound", "unbound"},
    {"/usr/sbin/knotd", "knot"},   {"/usr/bin/kdig", "knot-dnsutils"}, {"/usr/bin/openssl", "openssl"},
    {"/usr/bin/curl", "curl"},
};

std::string Tail(const std::string& text, size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

std::string Describe(const RunResult& r) {
  std::ostringstream os;
  os << "status " << r.status << (r.timed_out ? " (killed at the time limit)" : "") << " after "
     << r.elapsed.count() << " ms\n--- stdout ---\n"
     << Tail(r.out) << "\n--- stderr ---\n"
     << Tail(r.err);
  return os.str();
}

// The built-in production host, split into name and port: the hook is
// given a token, so it talks to that host, and /etc/hosts of the namespace
// points the name at the stand-in.
struct HostPort {
  std::string host;
  int port = 443;
};
HostPort ProductionHost() {
  HostPort hp{QUILLON_PROD_HOST};
  const auto colon = hp.host.rfind(':');
  if (colon != std::string::npos) {
    hp.port = std::stoi(hp.host.substr(colon + 1));
    hp.host.resize(colon);
  }
  return hp;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One call of the certbot hook wrapper, as written to its trace file.
struct TraceLine {
  std::string op, domain, token;
  int rc = -1;
  std::set<std::string> txt;  // values served right after the call
};
std::vector<TraceLine> ReadTrace(const std::string& path) {
  std::vector<TraceLine> out;
  for (const auto& line : Lines(ReadFile(path))) {
    std::istringstream is(line);
    TraceLine t;
    std::string rc, txt;
    is >> t.op >> t.domain >> t.token >> rc >> txt;
    if (rc.rfind("rc=", 0) == 0) t.rc = std::stoi(rc.substr(3));
    if (txt.rfind("txt=", 0) == 0) {
      std::istringstream vs(txt.substr(4));
      for (std::string v; std::getline(vs, v, ',');) t.txt.insert(v);
    }
    out.push_back(t);
  }
  return out;
}

class AcmeIssuanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
#ifndef QUILLON_STANDIN_BINARY
    GTEST_SKIP() << "skipped: the stand-in VESTRAL service (quillon-standin) is not built";
#else
    for (const Tool& t : kTools) {
      if (!std::filesystem::exists(t.path)) {
        // scripts/test.sh installs them first: missing there, they are a fault.
        if (NetnsRequired()) FAIL() << t.path << " is missing (Debian package " << t.package << ")";
        GTEST_SKIP() << "skipped: " << t.path << " is missing (Debian package " << t.package
                     << "; scripts/install-deps.sh installs it)";
      }
    }
    dir_ = std::make_unique<TempDir>();
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    ASSERT_NO_FATAL_FAILURE(WriteNameResolution());
    ASSERT_NO_FATAL_FAILURE(StartStandin());
    ASSERT_NO_FATAL_FAILURE(StartKnot());
    ASSERT_NO_FATAL_FAILURE(StartParent());
    ASSERT_NO_FATAL_FAILURE(StartResolver());
    ASSERT_NO_FATAL_FAILURE(StartPebble());
#endif
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& [name, p] : processes_) {
        std::cerr << "--- output of " << name << " ---\n" << Tail(p->output()) << "\n";
      }
      if (dir_) {
        std::cerr << "--- hook trace ---\n" << ReadFile(TracePath()) << "\n";
        std::cerr << "--- hook output ---\n" << HookLines() << "\n";
        std::cerr << "--- certbot log ---\n"
                  << Tail(ReadFile(Path("certbot/logs/letsencrypt.log")), 8000) << "\n";
      }
    }
    // Stop the servers before their folder goes.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) it->second->Stop();
    processes_.clear();
    parent_.reset();
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  std::string TracePath() const { return Path("hook-trace.txt"); }

  // Runs a helper program to its end and fails the test unless it succeeds.
  RunResult MustRun(const std::vector<std::string>& argv, milliseconds timeout = seconds(30)) {
    RunOptions o;
    o.cwd = dir_->path();
    o.timeout = timeout;
    RunResult r = ::quillon::testing::Run(argv, o);
    EXPECT_EQ(r.status, 0) << argv[0] << " failed: " << Describe(r);
    return r;
  }

  BackgroundProcess& Start(const std::string& name, const std::vector<std::string>& argv,
                           std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.cwd = dir_->path();
    o.env = std::move(env);
    processes_.emplace_back(name, std::make_unique<BackgroundProcess>(argv, o));
    return *processes_.back().second;
  }

  void WaitForPort(const std::string& name, const std::string& address, int port) {
    BackgroundProcess& p = *std::find_if(processes_.begin(), processes_.end(), [&](const auto& e) {
                              return e.first == name;
                            })->second;
    ASSERT_TRUE(WaitForTcpPort(address, port, seconds(15)))
        << name << " does not listen on " << address << ":" << port << "\n"
        << Tail(p.output());
  }

  // A test CA, and server certificates from it for pebble's API and for the
  // stand-in's API. certbot, curl and the hook all trust the CA by file.
  void MakeCertificates() {
    MustRun({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
             "/CN=quillon e2e test CA"});
    auto leaf = [&](const std::string& name, const std::string& san) {
      dir_->Write(name + ".ext", "subjectAltName=" + san +
                                     "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
      MustRun({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
      MustRun({"/usr/bin/openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
               "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
    };
    leaf("pebble", "DNS:localhost,IP:127.0.0.1");
    leaf("api", "DNS:" + ProductionHost().host);
  }

  // The namespace's own /etc/hosts and /etc/resolv.conf (bind-mounted by
  // scripts/in-netns.sh, so writing them changes nothing outside).
  void WriteNameResolution() {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << kApiAddress << " " << ProductionHost().host << "\n";
    ASSERT_TRUE(hosts.good()) << "cannot write /etc/hosts";
    std::ofstream resolv("/etc/resolv.conf", std::ios::trunc);
    resolv << "nameserver " << kResolverAddress << "\noptions timeout:2 attempts:2\n";
    ASSERT_TRUE(resolv.good()) << "cannot write /etc/resolv.conf";
  }

  // The stand-in VESTRAL service: the transaction API over HTTPS with one
  // token, and two authoritative nameservers for its zones, the second of
  // them slow to publish. The challenge zone acme-challenges.test is a zone
  // of its own, apart from the certificate names' zone.
  void StartStandin() {
#ifdef QUILLON_STANDIN_BINARY
    const HostPort api = ProductionHost();
    const nlohmann::json nameservers = nlohmann::json::array({{{"name", "ns1.example.test."},
                                                               { "address",
                                                                 kStandinDnsAddresses[0] }},
                                                              { {"name", "ns2.example.test."},
                                                                { "address",
                                                                  kStandinDnsAddresses[1] } }});
    nlohmann::json zones = nlohmann::json::array();
    for (const char* zone : {"example.test.", "acme-challenges.test.", "signed.test."}) {
      zones.push_back({{"name", zone}, {"ttl", 60}, { "nameservers", nameservers }});
    }
    zones.push_back({{"name", "mismatch.test."}, {"ttl", 60}, {"nameservers", nameservers}, {
                       "dnssec",
                       {
                         { "ds",
                           "mismatch" }
                       }
                     }});
    const nlohmann::json config = {
        {"https",
         { {"listen", std::string(kApiAddress) + ":" + std::to_string(api.port)},
           {"cert_file", Path("api.pem")},
           { "key_file",
             Path("api.key") } }},
        {"tokens",
         { kApiToken }},
        {"zones", zones},
        // ns2 lags behind like a secondary that has yet to transfer the
        // zone: a record reaches it 2 s after it was written.
        {"dns",
         {
           { "nameservers",
             {
               { "ns2.example.test.",
                 {
                   { "publish_delay",
                     "2s" }
                 } }
             } }
         }},
    };
    const std::string path = dir_->Write("standin.json", config.dump(2));
    BackgroundProcess& standin = Start("quillon-standin", {QUILLON_STANDIN_BINARY, "--config", path});
    ASSERT_TRUE(standin.WaitForOutput("quillon-standin: ready", seconds(15)))
        << "the stand-in did not start\n"
        << Tail(standin.output());
    ASSERT_NO_FATAL_FAILURE(WaitForPort("quillon-standin", kApiAddress, api.port));
    for (const char* address : kStandinDnsAddresses) {
      ASSERT_NO_FATAL_FAILURE(WaitForPort("quillon-standin", address, 53));
    }
#endif
  }

  // An authoritative server outside the VESTRAL service, for a customer zone
  // that delegates its challenges by CNAME into the challenge zone.
  void StartKnot() {
    dir_->Write("knot/customer.test.zone",
                "$TTL 60\n"
                "@ SOA ns1.customer.test. hostmaster.customer.test. 1 3600 600 86400 1\n"
                "@ NS ns1.customer.test.\n"
                "ns1 A 127.0.0.3\n"
                "shop A 192.0.2.80\n"
                "_acme-challenge.shop CNAME shop.acme-challenges.test.\n");
    dir_->Write("knot/signed.test.zone",
                "$TTL 60\n"
                "@ SOA ns1.signed.test. hostmaster.signed.test. 1 3600 600 86400 1\n"
                "@ NS ns1.signed.test.\n"
                "ns1 A 127.0.0.3\n"
                "www A 192.0.2.81\n");
    std::filesystem::create_directories(Path("knot/db"));
    const std::string conf = dir_->Write("knot/knot.conf",
                                         "server:\n"
                                         "  rundir: " +
                                             Path("knot") +
                                             "\n"
                                             "  listen: " +
                                             kKnotAddress +
                                             "@53\n"
                                             "database:\n"
                                             "  storage: " +
                                             Path("knot/db") +
                                             "\n"
                                             "template:\n"
                                             "  - id: default\n"
                                             "    storage: " +
                                             Path("knot") +
                                             "\n"
                                             "    file: \"%s.zone\"\n"
                                             "acl:\n"
                                             "  - id: feed\n"
                                             "    address: 127.0.0.0/8\n"
                                             "    action: update\n"
                                             "zone:\n"
                                             "  - domain: customer.test\n"
                                             "  - domain: signed.test\n"
                                             "    dnssec-signing: on\n"
                                             "    acl: feed\n");
    Start("knotd", {"/usr/sbin/knotd", "-c", conf});
    ASSERT_NO_FATAL_FAILURE(WaitForPort("knotd", kKnotAddress, 53));
  }

  // The DS records of the zone's keys as its nameserver serves them, in
  // zone-file form ("12345 13 2 AB..."): for a key that signs keys only
  // (SEP), unless the zone has none such.
  std::vector<std::string> DsOfServedKeys(const std::string& zone, const std::string& server) {
    const DnsName origin = *ParseDnsName(zone);
    auto wire = EncodeDnsMessage(MakeDnsQuery(0x5EC5, origin, kDnsTypeDNSKEY, false, kDnsEdnsUdpSize));
    EXPECT_TRUE(wire.has_value());
    if (!wire) return {};
    const DnsExchangeResult r = ExchangeDns(server + ":53", *wire, DnsTransport::kTcp);
    EXPECT_TRUE(r.ok()) << zone << " DNSKEY at " << server;
    std::vector<DnskeyData> keys;
    for (const auto& rr : r.reply.answers) {
      if (auto key = DecodeDnskey(rr)) keys.push_back(*key);
    }
    const bool any_sep =
        std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.IsSecureEntryPoint(); });
    std::vector<std::string> out;
    for (const auto& key : keys) {
      if (any_sep && !key.IsSecureEntryPoint()) continue;
      auto ds = MakeDsData(origin, key, kDsDigestSha256);
      if (!ds) continue;
      std::string hex;
      for (std::uint8_t b : ds->digest) {
        static const char* kHex = "0123456789ABCDEF";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      out.push_back(std::to_string(ds->key_tag) + " " + std::to_string(ds->algorithm) + " 2 " + hex);
    }
    EXPECT_FALSE(out.empty()) << "no DNSKEY of " << zone << " at " << server;
    return out;
  }

  // The parent of the test's zones, unsigned: the DS set of signed.test.
  // for the keys Knot made when it loaded the zone, and the stand-in's DS
  // of mismatch.test., which names a key that zone does not publish.
  void StartParent() {
    ds_["signed.test."] = DsOfServedKeys("signed.test.", kKnotAddress);
    const RunResult mismatch = MustRun({"/usr/bin/kdig", std::string("@") + kStandinDnsAddresses[0], "+short",
                                        "+timeout=2", "+retry=1", "DS", "mismatch.test."});
    ds_["mismatch.test."] = Lines(mismatch.out);
    ASSERT_FALSE(ds_["mismatch.test."].empty()) << mismatch.out;
    std::string body = "@ NS ns.test.\nns A " + std::string(kParentAddress) + "\n";
    body += "signed NS ns1.signed.test.\nns1.signed A " + std::string(kKnotAddress) + "\n";
    body += "mismatch NS ns1.example.test.\n";
    for (const auto& [zone, lines] : ds_) {
      for (const auto& line : lines) body += zone.substr(0, zone.find('.')) + " DS " + line + "\n";
    }
    auto parent = KnotServer::Start(kParentAddress, 53, {KnotZone{"test", body}});
    ASSERT_TRUE(parent.has_value()) << parent.error().message();
    parent_ = std::move(*parent);
  }

  // The recursive resolvers. They cache nothing, so a record is seen the
  // moment its nameserver serves it, and an answer from before the hook
  // ran (no such name) is not kept. They ask for the full name at once
  // rather than label by label; a DS question goes to the parent. pebble's
  // resolver validates, starting from the DS records the parent serves for
  // signed.test. and mismatch.test.; every other zone is insecure to it,
  // as one whose parent has no DS.
  void StartResolver() {
    auto stub = [](const std::string& zone, const std::vector<std::string>& addresses) {
      std::string text = "stub-zone:\n  name: \"" + zone + "\"\n";
      for (const auto& a : addresses) text += "  stub-addr: " + a + "\n";
      return text;
    };
    const std::vector<std::string> standin = {kStandinDnsAddresses[0], kStandinDnsAddresses[1]};
    auto conf = [&](const char* address, bool validating) {
      std::string text = std::string(
                             "server:\n"
                             "  interface: ") +
                         address +
                         "\n"
                         "  port: 53\n"
                         "  do-daemonize: no\n"
                         "  username: \"\"\n"
                         "  chroot: \"\"\n"
                         "  directory: \"" +
                         dir_->path() +
                         "\"\n"
                         "  pidfile: \"\"\n"
                         "  use-syslog: no\n"
                         "  logfile: \"\"\n"
                         "  verbosity: 1\n"
                         "  do-ip6: no\n"
                         "  do-not-query-localhost: no\n"
                         "  access-control: 127.0.0.0/8 allow\n"
                         "  module-config: \"" +
                         (validating ? "validator iterator" : "iterator") +
                         "\"\n"
                         "  qname-minimisation: no\n"
                         "  cache-max-ttl: 0\n"
                         "  cache-max-negative-ttl: 0\n"
                         "  local-zone: \"test.\" nodefault\n"
                         "  domain-insecure: \"test.\"\n";
      if (validating) {
        for (const auto& [zone, lines] : ds_) {
          for (const auto& line : lines) text += "  trust-anchor: \"" + zone + " DS " + line + "\"\n";
        }
      }
      return text + stub("test", {kParentAddress}) + stub("example.test", standin) +
             stub("acme-challenges.test", standin) + stub("mismatch.test", standin) +
             stub("customer.test", {kKnotAddress}) + stub("signed.test", {kKnotAddress});
    };
    Start("unbound",
          {"/usr/sbin/unbound", "-d", "-c", dir_->Write("unbound.conf", conf(kResolverAddress, false))});
    Start("unbound-validating", {"/usr/sbin/unbound", "-d", "-c",
                                 dir_->Write("unbound-validating.conf", conf(kValidatorAddress, true))});
    ASSERT_NO_FATAL_FAILURE(WaitForPort("unbound", kResolverAddress, 53));
    ASSERT_NO_FATAL_FAILURE(WaitForPort("unbound-validating", kValidatorAddress, 53));
  }

  void StartPebble() {
    const std::string conf =
        dir_->Write("pebble.json", nlohmann::json{{"pebble",
                                                   {{"listenAddress", "127.0.0.1:14000"},
                                                    {"managementListenAddress", "127.0.0.1:15000"},
                                                    {"certificate", Path("pebble.pem")},
                                                    {"privateKey", Path("pebble.key")},
                                                    {"httpPort", 5002},
                                                    {"tlsPort", 5001},
                                                    {"ocspResponderURL", ""},
                                                    {"externalAccountBindingRequired", false}}}}
                                       .dump(2));
    Start("pebble",
          {"/usr/bin/pebble", "-config", conf, "-dnsserver", std::string(kValidatorAddress) + ":53"},
          {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}, {"PEBBLE_AUTHZREUSE", "0"}});
    ASSERT_NO_FATAL_FAILURE(WaitForPort("pebble", "127.0.0.1", 14000));
    ASSERT_NO_FATAL_FAILURE(WaitForPort("pebble", "127.0.0.1", 15000));
  }

  // certbot orders one certificate for the names; its manual hooks run the
  // program through the wrapper. Everything it keeps goes below the test's
  // folder. Returns certbot's run.
  RunResult Certbot(const std::vector<std::string>& names,
                    const std::map<std::string, std::string>& extra = {}) {
    const std::string wrapper = std::string(QUILLON_SOURCE_DIR) + "/tests/acme/certbot-hook.sh";
    std::vector<std::string> argv = {"/usr/bin/certbot",
                                     "certonly",
                                     "--non-interactive",
                                     "--agree-tos",
                                     "--register-unsafely-without-email",
                                     "--server",
                                     kPebbleDirectory,
                                     "--manual",
                                     "--preferred-challenges",
                                     "dns",
                                     "--manual-auth-hook",
                                     wrapper + " create",
                                     "--manual-cleanup-hook",
                                     wrapper + " delete",
                                     "--config-dir",
                                     Path("certbot/config"),
                                     "--work-dir",
                                     Path("certbot/work"),
                                     "--logs-dir",
                                     Path("certbot/logs"),
                                     "--cert-name",
                                     "e2e"};
    for (const auto& n : names) {
      argv.push_back("-d");
      argv.push_back(n);
    }
    RunOptions o;
    o.cwd = dir_->path();
    o.timeout = seconds(150);
    // Nothing of the caller's own settings for the hook or its HTTPS client
    // reaches the runs.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string name(*e, std::strcspn(*e, "="));
      for (const char* prefix : {"QUILLON_", "DRUMLIN_", "VESTRAL_"}) {
        if (name.rfind(prefix, 0) == 0) o.env[name] = std::nullopt;
      }
    }
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                              "all_proxy", "SSL_CERT_DIR"}) {
      o.env[proxy] = std::nullopt;
    }
    const std::map<std::string, std::string> settings = {
        {"QUILLON_HOOK", QUILLON_HOOK_BINARY},
        {"QUILLON_E2E_TRACE", TracePath()},
        {"QUILLON_E2E_RESOLVER", kResolverAddress},
        // The hook as a simple-acme installation would run it: the token
        // from the environment, short waits so the test is quick, and the
        // test CA as the trust store of its HTTPS client.
        {"QUILLON_APITOKEN", kApiToken},
        {"QUILLON_DNS_WAIT_BETWEEN", "1s"},
        {"QUILLON_DNS_WAIT_AFTER", "0s"},
        {"QUILLON_DNS_WAIT_TIMEOUT", "30s"},
        {"SSL_CERT_FILE", Path("ca.pem")},
        {"REQUESTS_CA_BUNDLE", Path("ca.pem")},
        {"HOME", dir_->path()},
    };
    for (const auto& [name, value] : settings) o.env[name] = value;
    for (const auto& [name, value] : extra) o.env[name] = value;
    o.env["QUILLON_E2E_SECONDARY"] =
        std::string("signed.test ") + kStandinDnsAddresses[0] + " " + kKnotAddress;
    return ::quillon::testing::Run(argv, o);
  }

  // The lines the hook wrote, as certbot logged them.
  std::string HookLines() const {
    std::string out;
    for (const auto& line : Lines(ReadFile(Path("certbot/logs/letsencrypt.log")))) {
      if (line.rfind(" quillon ", 0) == 0) out += line + "\n";
    }
    return out;
  }

  // The names in the issued certificate, and a check that it chains to
  // pebble's root.
  std::set<std::string> VerifiedCertificateNames() {
    const std::string live = Path("certbot/config/live/e2e");
    const RunResult roots = MustRun({"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert", Path("ca.pem"),
                                     "-o", Path("pebble-root.pem"), "https://127.0.0.1:15000/roots/0"});
    if (roots.status != 0) return {};
    const RunResult verify = MustRun({"/usr/bin/openssl", "verify", "-CAfile", Path("pebble-root.pem"),
                                      "-untrusted", live + "/chain.pem", live + "/cert.pem"});
    EXPECT_THAT(verify.out, HasSubstr(": OK"));
    const RunResult san =
        MustRun({"/usr/bin/openssl", "x509", "-in", live + "/cert.pem", "-noout", "-ext", "subjectAltName"});
    std::set<std::string> names;
    std::istringstream is(san.out);
    for (std::string word; is >> word;) {
      if (!word.empty() && word.back() == ',') word.pop_back();
      if (word.rfind("DNS:", 0) == 0) names.insert(word.substr(4));
    }
    return names;
  }

  // The TXT records the stand-in holds at a name, asked through its API the
  // way the hook asks it.
  std::set<std::string> StandinTxtRecords(const std::string& fqdn) {
    const std::string body =
        nlohmann::json::array(
            {{{"name", "dns.record.list"}, {"old", {{"fqdn_list", {fqdn}}, {"type_list", {"TXT"}}}}}})
            .dump();
    const HostPort api = ProductionHost();
    const RunResult r = MustRun(
        {"/usr/bin/curl", "-sS", "--fail-with-body", "--noproxy", "*", "--cacert", Path("ca.pem"), "-H",
         "Content-Type: application/json", "-H", std::string("Authorization: Bearer ") + kApiToken,
         "--data-binary", body,
         "https://" + api.host + ":" + std::to_string(api.port) + "/api/4.2/wapi/transaction/execute"});
    std::set<std::string> data;
    if (r.status != 0) return data;
    const auto answer = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(answer.is_array() && !answer.empty() && answer[0].is_array()) << r.out;
    if (!answer.is_array() || answer.empty() || !answer[0].is_array()) return data;
    for (const auto& record : answer[0]) {
      if (record.value("type", "") == "TXT") data.insert(record.value("data", ""));
    }
    return data;
  }

  // The TXT values the resolver serves at a name.
  std::set<std::string> ServedTxt(const std::string& fqdn) {
    const RunResult r = MustRun({"/usr/bin/kdig", std::string("@") + kResolverAddress, "+short", "+timeout=2",
                                 "+retry=1", "TXT", fqdn});
    std::set<std::string> values;
    for (const auto& line : Lines(r.out)) {
      if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
        values.insert(line.substr(1, line.size() - 2));
      }
    }
    return values;
  }

  // Checks common to every issuance: certbot succeeded, the certificate
  // holds exactly the names, every hook call succeeded, and the API token
  // appears nowhere in what certbot logged of the hook's output.
  void ExpectIssued(const RunResult& certbot, const std::vector<std::string>& names) {
    ASSERT_EQ(certbot.status, 0) << "certbot: " << Describe(certbot);
    EXPECT_THAT(certbot.out + certbot.err, HasSubstr("Successfully received certificate"));
    EXPECT_EQ(VerifiedCertificateNames(), std::set<std::string>(names.begin(), names.end()));
    for (const auto& t : ReadTrace(TracePath())) {
      EXPECT_EQ(t.rc, 0) << t.op << " " << t.domain << " " << t.token;
    }
    EXPECT_THAT(HookLines(), HasSubstr("Running hook quillon_simple-acme"));
    const std::string logs = ReadFile(Path("certbot/logs/letsencrypt.log")) + certbot.out + certbot.err;
    EXPECT_EQ(logs.find(kApiToken), std::string::npos) << "the API token appears in certbot's log";
  }

  std::unique_ptr<TempDir> dir_;
  std::vector<std::pair<std::string, std::unique_ptr<BackgroundProcess>>> processes_;
  std::unique_ptr<KnotServer> parent_;
  std::map<std::string, std::vector<std::string>> ds_;  // zone → its DS records at the parent
};

TEST_F(AcmeIssuanceTest, IssuesForAPlainName) {
  const RunResult certbot = Certbot({"www.example.test"});
  ASSERT_NO_FATAL_FAILURE(ExpectIssued(certbot, {"www.example.test"}));

  const auto trace = ReadTrace(TracePath());
  ASSERT_EQ(trace.size(), 2u) << ReadFile(TracePath());
  EXPECT_EQ(trace[0].op, "create");
  EXPECT_EQ(trace[0].domain, "www.example.test");
  // The hook returned only once both nameservers served the record, the
  // lagging one too; pebble's resolver may ask either of them.
  EXPECT_EQ(trace[0].txt, std::set<std::string>{trace[0].token});
  const std::string logs = HookLines();
  EXPECT_THAT(logs, HasSubstr("Challenge is NOT yet available on ns2.example.test."));
  EXPECT_THAT(logs, HasSubstr("Challenge is available on ns1.example.test."));
  EXPECT_THAT(logs, HasSubstr("Challenge is available on ns2.example.test."));
  EXPECT_EQ(trace[1].op, "delete");
  EXPECT_EQ(trace[1].token, trace[0].token);
  EXPECT_THAT(trace[1].txt, IsEmpty());

  EXPECT_THAT(StandinTxtRecords("_acme-challenge.www.example.test."), IsEmpty());
  EXPECT_THAT(ServedTxt("_acme-challenge.www.example.test."), IsEmpty());
}

// A wildcard and its base name share one challenge name: two TXT values
// stand there side by side while pebble validates, and each delete takes
// away its own value only.
TEST_F(AcmeIssuanceTest, IssuesForAWildcardWithItsBaseName) {
  const RunResult certbot = Certbot({"example.test", "*.example.test"});
  ASSERT_NO_FATAL_FAILURE(ExpectIssued(certbot, {"example.test", "*.example.test"}));

  const auto trace = ReadTrace(TracePath());
  ASSERT_EQ(trace.size(), 4u) << ReadFile(TracePath());
  const std::string a = trace[0].token;
  const std::string b = trace[1].token;
  ASSERT_NE(a, b);
  EXPECT_EQ(trace[0].op + " " + trace[1].op + " " + trace[2].op + " " + trace[3].op,
            "create create delete delete");
  for (const auto& t : trace) EXPECT_EQ(t.domain, "example.test");
  EXPECT_EQ(trace[0].txt, std::set<std::string>{a});
  EXPECT_EQ(trace[1].txt, (std::set<std::string>{a, b}));
  // certbot cleans up in the order it authorised.
  EXPECT_EQ(trace[2].token, a);
  EXPECT_EQ(trace[2].txt, std::set<std::string>{b});
  EXPECT_EQ(trace[3].token, b);
  EXPECT_THAT(trace[3].txt, IsEmpty());

  EXPECT_THAT(StandinTxtRecords("_acme-challenge.example.test."), IsEmpty());
  EXPECT_THAT(ServedTxt("_acme-challenge.example.test."), IsEmpty());
}

// _acme-challenge.shop.customer.test is a CNAME, in a zone the VESTRAL
// service does not hold, to shop.acme-challenges.test in its challenge
// zone: the hook writes the record at the target, and pebble finds it by
// following the alias.
TEST_F(AcmeIssuanceTest, IssuesThroughACnameIntoAChallengeZone) {
  const RunResult certbot = Certbot({"shop.customer.test"});
  ASSERT_NO_FATAL_FAILURE(ExpectIssued(certbot, {"shop.customer.test"}));

  const auto trace = ReadTrace(TracePath());
  ASSERT_EQ(trace.size(), 2u) << ReadFile(TracePath());
  EXPECT_EQ(trace[0].domain, "shop.customer.test");
  EXPECT_EQ(trace[0].txt, std::set<std::string>{trace[0].token});
  EXPECT_THAT(trace[1].txt, IsEmpty());
  EXPECT_THAT(HookLines(), HasSubstr("Found CNAME for challenge FQDN: shop.acme-challenges.test."));

  EXPECT_THAT(StandinTxtRecords("shop.acme-challenges.test."), IsEmpty());
  EXPECT_THAT(StandinTxtRecords("_acme-challenge.shop.customer.test."), IsEmpty());
  EXPECT_THAT(ServedTxt("_acme-challenge.shop.customer.test."), IsEmpty());
}

// signed.test is served by Knot, which signs it itself (its default
// policy: ECDSA P-256 keys it made when it loaded the zone) and re-signs
// each change; its parent holds the DS of Knot's key, and pebble's
// resolver validates the zone from it. With dns-check-signatures the hook
// counts Knot only once it serves the record with a signature that
// verifies with Knot's own keys, which the parent's DS vouches for.
TEST_F(AcmeIssuanceTest, IssuesForAZoneKnotSignsWithTheSignatureCheck) {
  const RunResult certbot = Certbot({"www.signed.test"}, {{"QUILLON_DNS_CHECK_SIGNATURES", "1"}});
  ASSERT_NO_FATAL_FAILURE(ExpectIssued(certbot, {"www.signed.test"}));

  const auto trace = ReadTrace(TracePath());
  ASSERT_EQ(trace.size(), 2u) << ReadFile(TracePath());
  EXPECT_EQ(trace[0].txt, std::set<std::string>{trace[0].token});
  const std::string logs = HookLines();
  EXPECT_THAT(logs, HasSubstr("has nameservers ns1.signed.test."));
  EXPECT_THAT(logs, HasSubstr("Challenge is available on ns1.signed.test."));
  EXPECT_THAT(logs, Not(HasSubstr("signature is not valid")));
  EXPECT_THAT(logs, Not(HasSubstr("⚠️")));
  // Judged from the parent's DS, not taken as unsigned.
  EXPECT_THAT(logs, Not(HasSubstr("DS record")));
  EXPECT_THAT(logs, Not(HasSubstr("DS set")));
  EXPECT_THAT(trace[1].txt, IsEmpty());

  // Knot did sign: its DNSKEY set and an RRSIG over the zone's SOA.
  const RunResult keys = MustRun({"/usr/bin/kdig", std::string("@") + kKnotAddress, "+dnssec", "+short",
                                  "+timeout=2", "+retry=1", "DNSKEY", "signed.test."});
  EXPECT_THAT(keys.out, HasSubstr("257 3 13 "));
  const RunResult soa = MustRun({"/usr/bin/kdig", std::string("@") + kKnotAddress, "+dnssec", "+timeout=2",
                                 "+retry=1", "SOA", "signed.test."});
  EXPECT_THAT(soa.out, HasSubstr("RRSIG"));
  // And the CA's resolver validated it from the parent's DS.
  const RunResult validated = MustRun({"/usr/bin/kdig", std::string("@") + kValidatorAddress, "+dnssec",
                                       "+timeout=3", "+retry=0", "SOA", "signed.test."});
  EXPECT_THAT(validated.out, HasSubstr(" ad;")) << validated.out;
}

// mismatch.test. is signed, but the DS its parent serves names a key the
// zone does not publish (a roll-over the parent never heard of): the CA's
// validating resolver fails every name of the zone, and no certificate can
// be had. With the signature check, create must not say the challenge is
// available: one line names the DS that matches no key, the wait times
// out, and certbot fails at the validation, not the hook.
TEST_F(AcmeIssuanceTest, NoAvailableLineWhereTheParentsDsMatchesNoKey) {
  const RunResult certbot = Certbot(
      {"www.mismatch.test"}, {{"QUILLON_DNS_CHECK_SIGNATURES", "1"}, {"QUILLON_DNS_WAIT_TIMEOUT", "5s"}});
  EXPECT_NE(certbot.status, 0) << Describe(certbot);
  EXPECT_THAT(certbot.out + certbot.err, Not(HasSubstr("Successfully received certificate")));
  const std::string logs = HookLines();
  EXPECT_THAT(logs,
              HasSubstr("] No DS record of the parent matches a key of zone mismatch.test. (DS for key "));
  EXPECT_THAT(logs, Not(HasSubstr("Challenge is available")));
  EXPECT_THAT(logs, HasSubstr("DNS check on nameserver »ns1.example.test.« timed out after 5s"));
  EXPECT_THAT(logs, HasSubstr("DNS check on nameserver »ns2.example.test.« timed out after 5s"));
  const auto trace = ReadTrace(TracePath());
  ASSERT_FALSE(trace.empty()) << ReadFile(TracePath());
  EXPECT_EQ(trace[0].op, "create");
  EXPECT_EQ(trace[0].rc, 0);

  // What the CA saw, and what the hook's own resolver sees.
  const RunResult ca = MustRun({"/usr/bin/kdig", std::string("@") + kValidatorAddress, "+timeout=3",
                                "+retry=0", "SOA", "mismatch.test."});
  EXPECT_THAT(ca.out, HasSubstr("status: SERVFAIL")) << ca.out;
  const RunResult own = MustRun({"/usr/bin/kdig", std::string("@") + kResolverAddress, "+timeout=3",
                                 "+retry=0", "SOA", "mismatch.test."});
  EXPECT_THAT(own.out, HasSubstr("status: NOERROR")) << own.out;
}

}  // namespace
}  // namespace quillon::testing
