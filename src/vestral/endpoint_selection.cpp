// Endpoint and token selection: the API configuration from the token option
// with a built-in host chosen by keyword, or from the first credentials
// file that can be read and parsed, with the section chosen by name.
#include "vestral/endpoint_selection.h"

#include <string>
#include <utility>

#include "build_config.h"
#include "cli/option_store.h"
#include "os/process.h"
#include "text/shown_text.h"
#include "vestral/parse_ini.h"

namespace quillon {
namespace {

constexpr std::string_view kTokenSource = "environment variable or commandline flag";

// The host of an endpoint keyword; the comparison is exact.
std::optional<std::string> BuiltInHost(const std::string& keyword) {
  if (keyword.empty() || keyword == "prod") return QUILLON_PROD_HOST;
  if (keyword == "test") return QUILLON_TEST_HOST;
  if (keyword == "devel") return QUILLON_DEVEL_HOST;
  return std::nullopt;
}

// The configuration of the first candidate credentials file that can be
// read and parsed, and the path it was found at, with a line for each.
Result<std::pair<VESTRALConfig, std::string>> ParseFirstCredentialsFile(const DebugPrintfFunc& printer,
                                                                        const EnvLookup& env);

}  // namespace

std::shared_ptr<VESTRALClient> BuildLocalVestralClient(const DebugPrintfFunc& printer) {
  auto built = TryBuildLocalVestralClient(printer);
  if (!built) QUILLON_FATAL_ERROR(built.error());
  return std::move(built->client);
}

Result<LocalVestralClient> TryBuildLocalVestralClient(const DebugPrintfFunc& printer) {
  // With a token the credentials file is not looked at, even when the
  // config option is given too.
  LocalVestralClient built;
  auto config = [&printer, &built]() -> Result<VESTRALConfig> {
    if (Options().IsOptionSet("apitoken"))
      return CmdConfigFromAPIToken(Options().OptionText("apitoken"), printer);
    auto from_file = ParseFirstCredentialsFile(printer, GetEnvironment);
    if (!from_file) return Fail(std::move(from_file.error()));
    built.credentials_file = std::move(from_file->second);
    return std::move(from_file->first);
  }();
  if (!config) return Fail(std::move(config.error()));
  // Both values may come from the file: a host written with
  // "user:password@" in front shows it as "***", as does the token where
  // the host holds it, and a line break in either shows as "\n" and
  // starts no line of its own.
  printer("🚀 VESTRAL client created (baseURI: »%s«, apiVersion: »%s«)",
          ShownUrl(config->BaseURI, config->SessionToken ? config->SessionToken() : std::string()),
          EscapedText(config->APIVersion));
  built.client = NewVESTRALClient(*config);
  return built;
}

Result<VESTRALConfig> CmdConfigFromAPIToken(const std::string& token, const DebugPrintfFunc& printer) {
  const std::string endpoint = Options().OptionText("endpoint");
  auto host = BuiltInHost(endpoint);
  if (!host) {
    return Fail(Error::Wrap(std::string(kErrUnknownEndpoint.text()) + ": " + EscapedText(endpoint),
                            {Error::Of(kErrUnknownEndpoint)}));
  }
  VESTRALConfig config;
  config.BaseURI = std::move(*host);
  config.APIVersion = Options().OptionText("apiversion");
  printer("✨ Using VESTRAL API token from %s", kTokenSource);
  // An empty token is used as it is.
  config.SessionToken = [token]() { return token; };
  return config;
}

std::vector<std::string> CredentialsFileCandidates(const EnvLookup& env) {
  std::vector<std::string> candidates;
  if (Options().IsOptionSet("config")) {
    const std::string given = Options().OptionText("config");
    candidates.push_back(given);
    candidates.push_back(JoinPath({given, kCredentialsFileName}));
    return candidates;
  }
  if (auto home = HomeDirectory(env)) {
    candidates.push_back(JoinPath({*home, kConfigFolderName, kCredentialsFileName}));
  }
  candidates.emplace_back(kCredentialsFileName);
  return candidates;
}

Result<VESTRALConfig> CmdParseAllVESTRALConfigs(const DebugPrintfFunc& printer, const EnvLookup& env) {
  auto found = ParseFirstCredentialsFile(printer, env);
  if (!found) return Fail(std::move(found.error()));
  return std::move(found->first);
}

namespace {

// The lines that say why a candidate was skipped are printed once the
// search has ended: as progress before the file that is used, and as
// failures (on standard error with split-output) when they explain the
// fatal line that no usable file brings.
Result<std::pair<VESTRALConfig, std::string>> ParseFirstCredentialsFile(const DebugPrintfFunc& printer,
                                                                        const EnvLookup& env) {
  std::vector<std::string> skipped;
  for (const std::string& path : CredentialsFileCandidates(env)) {
    auto config = CmdParseVESTRALConfig(path);
    if (config) {
      for (const std::string& line : skipped) printer.Verbatim(line);
      printer("✨ Using config file %s", EscapedText(path));
      return std::pair{std::move(*config), path};
    }
    // The error is a finished message: a "%" in a path or a file line
    // stays; a control character of either is escaped, but for the line
    // break that may end the text quoted from the file.
    skipped.push_back(EscapedMessage(config.error().message()));
  }
  for (const std::string& line : skipped) printer.VerbatimFailure(line);
  return Fail(Error::Of(kErrNoSuitableConfig));
}

}  // namespace

Result<VESTRALConfig> CmdParseAllVESTRALConfigs(const DebugPrintfFunc& printer) {
  return CmdParseAllVESTRALConfigs(printer, GetEnvironment);
}

Result<VESTRALConfig> CmdParseVESTRALConfig(const std::string& path) {
  // Errors name the path as given; the file opened is the cleaned path. The
  // file is closed when `file` goes out of scope, on every way out.
  auto file = InputFile::Open(CleanPath(path));
  if (!file) {
    std::string message =
        std::string(kErrUnableToOpenConfig.text()) + ": " + path + ", skipping: " + file.error().message();
    return Fail(
        Error::Wrap(std::move(message), {Error::Of(kErrUnableToOpenConfig), std::move(file.error())}));
  }
  auto ini = ParseVESTRALCredentialsINI(**file);
  if (!ini) {
    std::string message =
        std::string(kErrUnableToParseConfig.text()) + " " + path + ": " + ini.error().message();
    return Fail(
        Error::Wrap(std::move(message), {Error::Of(kErrUnableToParseConfig), std::move(ini.error())}));
  }
  return (*ini)->ToVESTRALConfig(Options().OptionText("endpoint"), Options().OptionText("apiversion"));
}

}  // namespace quillon
