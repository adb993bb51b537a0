// Endpoint and token selection: the API configuration from the token option
// with a built-in host, or from the first credentials file that can be read
// and parsed, and the API client built from it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug.h"
#include "os/files.h"
#include "text/error.h"
#include "vestral/vestral_client.h"

namespace quillon {

inline constexpr ErrorKind kErrUnknownEndpoint{"unknown endpoint"};
inline constexpr ErrorKind kErrUnableToOpenConfig{"unable to open config file"};
inline constexpr ErrorKind kErrUnableToParseConfig{"unable to parse config file"};
inline constexpr ErrorKind kErrNoSuitableConfig{"unable to find a suitable config file"};

// Builds the API client from the token option or the first usable
// credentials file; ends the process when neither gives a configuration.
std::shared_ptr<VESTRALClient> BuildLocalVestralClient(const DebugPrintfFunc& printer);
// The API client, and the credentials file its configuration came from
// (none when it came from the token option).
struct LocalVestralClient {
  std::shared_ptr<VESTRALClient> client;
  std::optional<std::string> credentials_file;
};
// The same with the same lines, but returns the error instead of ending
// the process.
Result<LocalVestralClient> TryBuildLocalVestralClient(const DebugPrintfFunc& printer);
Result<VESTRALConfig> CmdConfigFromAPIToken(const std::string& token, const DebugPrintfFunc& printer);
Result<VESTRALConfig> CmdParseAllVESTRALConfigs(const DebugPrintfFunc& printer);
Result<VESTRALConfig> CmdParseVESTRALConfig(const std::string& path);

// The file name looked for, and the folder below the home directory.
inline constexpr std::string_view kCredentialsFileName = "drumlin_client.ini";
inline constexpr std::string_view kConfigFolderName = ".config";

// The paths tried for the credentials file, in order: with the config option
// its value and its value joined with the file name; otherwise the file in
// the home directory's ".config" folder (when there is a home directory) and
// the bare file name, in the working directory.
std::vector<std::string> CredentialsFileCandidates(const EnvLookup& env);

// CmdParseAllVESTRALConfigs with the environment that gives the home
// directory.
Result<VESTRALConfig> CmdParseAllVESTRALConfigs(const DebugPrintfFunc& printer, const EnvLookup& env);

}  // namespace quillon
