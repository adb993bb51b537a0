// The credentials file search of the endpoint and token selection, with the
// environment given; command_setup.h has the operations the commands use.
#pragma once

#include <string>
#include <vector>

#include "command_setup.h"
#include "platform/files.h"

namespace quillon {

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
