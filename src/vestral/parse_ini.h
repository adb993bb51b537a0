// The credentials file drumlin_client.ini: its reader and the two records
// it yields, and the API configuration built from them.
//
// The file names one or more API endpoints, each a section with a bearer
// token and an optional host, and the default endpoint in its DEFAULT
// section:
//
//   endpoint = prod
//   [prod]
//   token = ...
//   base_url = vestral.example.com
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "os/files.h"
#include "text/error.h"
#include "vestral/vestral_client.h"

namespace quillon {

inline constexpr ErrorKind kErrNoEndpointInDefault{
    "INI file does not contain an endpoint in the DEFAULT section"};
inline constexpr ErrorKind kErrNoTokenInSection{"INI file does not contain a token value in section"};
inline constexpr ErrorKind kErrNoSuchEndpointSection{
    "INI file specifies default endpoint but there is no such section"};

// One endpoint of the file.
struct VESTRALCredentialSection {
  std::string BaseURL;  // base_url, or the section's name when that is empty
  std::string Token;    // never empty
};

// The parsed file. Made once per read and never changed afterwards.
struct VESTRALCredentialINI : std::enable_shared_from_this<VESTRALCredentialINI> {
  std::string Endpoint;                                      // the DEFAULT endpoint; always a key of Sections
  std::map<std::string, VESTRALCredentialSection> Sections;  // by name as written

  // The API configuration for the endpoint (empty: Endpoint). A section the
  // file lacks gives the built-in production host and an empty token. The
  // token provider looks the section up at each call and keeps this record
  // alive as long as it exists.
  VESTRALConfig ToVESTRALConfig(const std::string& endpoint, const std::string& api_version) const;
};

// Reads the stream to its end (it is not closed) and parses it. Errors: the
// stream's own, the reader's syntax errors, and the three above wrapped with
// the section name or the endpoint's line. Errors name lines by number
// ("line 7", counted from 1 after any byte-order mark, CR LF as one line end)
// and quote nothing that may hold a value: only a section name or an unclosed
// section header.
Result<std::shared_ptr<const VESTRALCredentialINI>> ParseVESTRALCredentialsINI(ByteReader& stream);
// The same for bytes already in memory.
Result<std::shared_ptr<const VESTRALCredentialINI>> ParseVESTRALCredentialsINI(std::string_view bytes);

}  // namespace quillon
