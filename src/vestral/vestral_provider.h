// The VESTRAL API as the hook's challenge provider, and the factory that
// builds it from the token option or the credentials file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "challenge_provider.h"
#include "debug.h"
#include "text/error.h"
#include "vestral/vestral_client.h"

namespace quillon {

// The two actions and the list transaction of vestral_actions over one
// client.
class VestralProvider final : public ChallengeProvider {
 public:
  explicit VestralProvider(std::shared_ptr<VESTRALClient> client) : client_(std::move(client)) {}

  Status WriteChallenge(const std::string& name, const std::string& content) override;
  Status RemoveChallenge(const std::string& name, const std::string& content) override;
  // The data of the TXT records listed, without the quotation marks around it.
  Result<std::vector<std::string>> ListChallenges(const std::string& name) override;
  // The list transaction with the configured token; the client's error
  // with, for a token not accepted, an untrusted certificate, a failed
  // proxy and no answer in time, what it means and what to do.
  Status CheckAccess(const std::string& name) override;
  // Unless the service itself answered that the transaction failed.
  bool MayHaveWritten(const Error& error) const override;
  // The base URI as the 🚀 line shows it: "***" for user information and
  // the token, line breaks escaped.
  std::string ShownHost() const override;

 private:
  std::shared_ptr<VESTRALClient> client_;
};

// The provider on BuildLocalVestralClient: the same lines, and the process
// ends where that ends it.
std::unique_ptr<ChallengeProvider> BuildLocalVestralProvider(const DebugPrintfFunc& printer);
// The provider on TryBuildLocalVestralClient, with the credentials file used.
Result<BuiltProvider> TryBuildLocalVestralProvider(const DebugPrintfFunc& printer);
// Both, for the commands.
ChallengeProviderFactory VestralProviderFactory();

}  // namespace quillon
