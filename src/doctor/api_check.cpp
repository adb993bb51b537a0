// The doctor's API check: the list transaction, timed, and advice for the failures an administrator can mend.
#include "doctor/api_check.h"

#include <chrono>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "text/shown_text.h"
#include "vestral/vestral_actions.h"
#include "vestral/vestral_client.h"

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

}  // namespace

void CheckApi(VESTRALClient& client, const std::string& name, Findings& findings) {
  const auto started = std::chrono::steady_clock::now();
  auto listed = ListChallengeRecords(client, name);
  const Duration elapsed = std::chrono::steady_clock::now() - started;
  // The host as the 🚀 line shows it: "***" for user information and the
  // token, line breaks escaped.
  const std::string host =
      ShownUrl(client.BaseURI, client.SessionToken ? client.SessionToken() : std::string());
  if (listed) {
    findings.Line("✅ API %s answered in %s (token accepted)", host, elapsed);
  } else {
    findings.Problem("💀 API %s: %s", host, ApiTrouble(listed.error()));
  }
}

}  // namespace quillon
