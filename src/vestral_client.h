// The handle on the VESTRAL API: its configuration, the HTTPS client that
// adds the JSON content type and the bearer token to every request, and the
// posting of transactions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace quillon {

// Returns the bearer token; called anew for every request sent.
using GetSessionToken = std::function<std::string()>;

struct VESTRALConfig {
  std::string BaseURI;     // API host, optionally ":port", no scheme
  std::string APIVersion;  // "4.2" unless overridden
  GetSessionToken SessionToken;
};

class VESTRALClient;

// Makes the client; contacts nothing and cannot fail.
std::shared_ptr<VESTRALClient> NewVESTRALClient(const VESTRALConfig& config);

}  // namespace quillon
