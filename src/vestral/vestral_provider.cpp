// The VESTRAL API behind the provider interface: the actions of
// vestral_actions, the doctor's advice on the API's failures, and the
// factory over endpoint_selection.
#include "vestral/vestral_provider.h"

#include <string_view>
#include <utility>

#include "http/http_client.h"
#include "text/shown_text.h"
#include "vestral/endpoint_selection.h"
#include "vestral/vestral_actions.h"

namespace quillon {
namespace {

// The client's error text and, for the four failures an administrator can
// mend from here, what it means and what to do.
std::string ApiTrouble(const Error& error) {
  std::string_view advice;
  if (error.Is(AuthorizationError)) {
    advice = "the token was not accepted: check the token";
  } else if (error.Is(kHttpUntrustedCertificate)) {
    advice = "the API host's certificate is not trusted: trust the CA that signed it";
  } else if (error.Is(kHttpProxyFailed)) {
    advice = "the proxy failed: check HTTPS_PROXY";
  } else if (error.Is(kHttpTimedOut)) {
    advice = "no answer in time: check that this host can reach the API host";
  }
  if (advice.empty()) return error.message();
  if (error.message().empty()) return std::string(advice);
  return error.message() + " (" + std::string(advice) + ")";
}

// The record data as the create transaction writes it, the other way: the
// quotation marks around the text dropped.
std::string Unquoted(const std::string& data) {
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') return data.substr(1, data.size() - 2);
  return data;
}

}  // namespace

Status VestralProvider::WriteChallenge(const std::string& name, const std::string& content) {
  return DeployChallenge(*client_, name, content);
}

Status VestralProvider::RemoveChallenge(const std::string& name, const std::string& content) {
  return CleanChallenge(*client_, name, content);
}

Result<std::vector<std::string>> VestralProvider::ListChallenges(const std::string& name) {
  auto records = ListChallengeRecords(*client_, name);
  if (!records) return Fail(std::move(records.error()));
  std::vector<std::string> texts;
  for (const DnsRecord& record : *records) {
    if (record.Data) texts.push_back(Unquoted(*record.Data));
  }
  return texts;
}

Status VestralProvider::CheckAccess(const std::string& name) {
  auto listed = ListChallengeRecords(*client_, name);
  if (!listed) {
    std::string trouble = ApiTrouble(listed.error());
    return Fail(Error::Wrap(std::move(trouble), {std::move(listed.error())}));
  }
  return {};
}

bool VestralProvider::MayHaveWritten(const Error& error) const {
  return !error.Is(InvalidRequest) && !error.Is(AuthorizationError) && !error.Is(InternalServerError);
}

std::string VestralProvider::ShownHost() const {
  return ShownUrl(client_->BaseURI, client_->SessionToken ? client_->SessionToken() : std::string());
}

std::unique_ptr<ChallengeProvider> BuildLocalVestralProvider(const DebugPrintfFunc& printer) {
  return std::make_unique<VestralProvider>(BuildLocalVestralClient(printer));
}

Result<BuiltProvider> TryBuildLocalVestralProvider(const DebugPrintfFunc& printer) {
  auto built = TryBuildLocalVestralClient(printer);
  if (!built) return Fail(std::move(built.error()));
  return BuiltProvider{std::make_unique<VestralProvider>(std::move(built->client)),
                       std::move(built->credentials_file)};
}

ChallengeProviderFactory VestralProviderFactory() {
  return {.name = "VESTRAL client",
          .build = BuildLocalVestralProvider,
          .try_build = TryBuildLocalVestralProvider};
}

}  // namespace quillon
