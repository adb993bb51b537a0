// The stand-in VESTRAL service, for the tests and the demo.
//
//   quillon-standin --config FILE
//
// Starts the listeners named in the configuration (see config.h and
// README.md), prints one line per listener with the bound address, then
// "quillon-standin: ready", and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "config.h"
#include "dns_server.h"
#include "https_api.h"
#include "record_store.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Usage() {
  std::fputs("usage: quillon-standin --config FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillon::standin;
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.starts_with("--config=")) {
      config_path = std::string(arg.substr(9));
    } else {
      return Usage();
    }
  }
  if (config_path.empty()) return Usage();

  auto config = LoadConfig(config_path);
  if (!config) {
    std::fprintf(stderr, "quillon-standin: %s\n", config.error().message().c_str());
    return 1;
  }

  auto dns_config = ParseDnsServerConfig(config->raw);
  if (!dns_config) {
    std::fprintf(stderr, "quillon-standin: %s\n", dns_config.error().message().c_str());
    return 1;
  }

  // The signals that end the service are taken by sigwait below; every
  // thread started from here on inherits the blocked set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RecordStore store(config->state_file);
  if (auto loaded = store.Load(); !loaded) {
    std::fprintf(stderr, "quillon-standin: %s\n", loaded.error().message().c_str());
    return 1;
  }

  HttpsApi api(*config, store);
  auto port = api.Bind();
  if (!port) {
    std::fprintf(stderr, "quillon-standin: %s\n", port.error().message().c_str());
    return 1;
  }
  const auto host = SplitHostPort(config->https_listen)->first;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  Say("quillon-standin: https listening on " + shown + ":" + std::to_string(*port));
  api.Start();

  // Further listeners start here, each with the configuration and the
  // store, and print their own "listening on" line.
  std::unique_ptr<DnsServer> dns;
  if (!dns_config->nameservers.empty()) {
    auto started = DnsServer::Start(*dns_config, [&store] {
      std::vector<StoredTxt> txt;
      for (const auto& r : store.Records()) {
        if (r.type == "TXT") txt.push_back({r.fqdn, r.data, r.created});
      }
      return txt;
    });
    if (!started) {
      std::fprintf(stderr, "quillon-standin: %s\n", started.error().message().c_str());
      api.Stop();
      return 1;
    }
    dns = std::move(*started);
    for (std::size_t i = 0; i < dns_config->nameservers.size(); ++i) {
      const auto& ns = dns_config->nameservers[i];
      Say("quillon-standin: dns listening on " + ns.address + ":" + std::to_string(dns->Port(i)) + " for " +
          ns.name);
    }
  }

  Say("quillon-standin: ready");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  dns.reset();
  api.Stop();
  return 0;
}
