// Option set-up and validation shared by the commands: registration of the
// options, their binding to the option store, and the wait-duration check.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/duration.h"

namespace quillon {

class Command;

// Parser settings for the root, create and delete: no completion command,
// options end at the first argument.
void CommonCommandSetup(const std::vector<Command*>& commands);
// Registers config, apiversion, apitoken, endpoint, quiet, keep-acme-prefix
// and the hidden split-output.
void CommonGlobalFlags(Command& root);
// Registers no-dns-wait, no-dns-failure-logging, the three durations and
// the hidden dns-check-every-address, dns-nameservers, dns-resolver and
// dns-check-signatures.
void CommonDNSWaitFlags(Command& root);
// Binds the root's options to the option store and configures the fatal log.
void FinalizeOptionSetup(Command& root);
// The smallest dns-wait-timeout and dns-wait-between that pass.
inline constexpr Duration kMinDnsWaitTimeout = std::chrono::seconds(5);
inline constexpr Duration kMinDnsWaitBetween = std::chrono::seconds(1);
// Ends the process when dns-wait-timeout < 5s or dns-wait-between < 1s.
void CheckTimeoutValues(Command& command, const std::vector<std::string>& args);

}  // namespace quillon
