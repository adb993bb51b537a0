// Option set-up and validation shared by the commands, and the choice of
// API endpoint and token (token option or credentials file).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "debug.h"
#include "platform/error.h"
#include "vestral_client.h"

namespace quillon {

class Command;

// ---- Options -------------------------------------------------------------

// Parser settings for the root, create and delete: no completion command,
// options end at the first argument.
void CommonCommandSetup(const std::vector<Command*>& commands);
// Registers config, apiversion, apitoken, endpoint, quiet, keep-acme-prefix.
void CommonGlobalFlags(Command& root);
// Registers no-dns-wait, no-dns-failure-logging and the three durations.
void CommonDNSWaitFlags(Command& root);
// Binds the root's options to the option store and configures the fatal log.
void FinalizeOptionSetup(Command& root);
// Ends the process when dns-wait-timeout < 5s or dns-wait-between < 1s.
void CheckTimeoutValues(Command& command, const std::vector<std::string>& args);

// ---- Endpoint and token selection ------------------------------------------

inline constexpr ErrorKind kErrUnknownEndpoint{"unknown endpoint"};
inline constexpr ErrorKind kErrUnableToOpenConfig{"unable to open config file"};
inline constexpr ErrorKind kErrUnableToParseConfig{"unable to parse config file"};
inline constexpr ErrorKind kErrNoSuitableConfig{"unable to find a suitable config file"};

// Builds the API client from the token option or the first usable
// credentials file; ends the process when neither gives a configuration.
std::shared_ptr<VESTRALClient> BuildLocalVestralClient(const DebugPrintfFunc& printer);
Result<VESTRALConfig> CmdConfigFromAPIToken(const std::string& token, const DebugPrintfFunc& printer);
Result<VESTRALConfig> CmdParseAllVESTRALConfigs(const DebugPrintfFunc& printer);
Result<VESTRALConfig> CmdParseVESTRALConfig(const std::string& path);

}  // namespace quillon
