// The lists of dns-nameservers and dns-resolver come from the command line
// and the environment. Whatever the text, the parsers must not crash; an
// error names what is wrong on one line; a nameserver list they accept,
// written back out, reads as itself; every resolver is an address whose
// text form reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/dns_exchange.h"
#include "fuzz_check.h"
#include "nameserver_options.h"

namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

void CheckError(const quillon::Error& error) {
  const std::string& m = error.message();
  QUILLON_FUZZ_CHECK(!m.empty(), "empty error");
  QUILLON_FUZZ_CHECK(m.find('\n') == std::string::npos && m.find('\r') == std::string::npos, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nameservers = quillon::ParseNameserverList(text);
  if (nameservers) {
    QUILLON_FUZZ_CHECK(!nameservers->empty(), "an accepted list is empty");
    const std::string written = Joined(*nameservers);
    auto again = quillon::ParseNameserverList(written);
    QUILLON_FUZZ_CHECK(again.has_value(), written + ": " + again.error().message());
    QUILLON_FUZZ_CHECK(*again == *nameservers, written);
  } else {
    CheckError(nameservers.error());
  }
  auto resolvers = quillon::ParseResolverList(text);
  if (resolvers) {
    const std::string shown = quillon::ResolversText(*resolvers);
    auto again = quillon::ParseResolverList(shown);
    QUILLON_FUZZ_CHECK(again.has_value(), shown + ": " + again.error().message());
    QUILLON_FUZZ_CHECK(quillon::ResolversText(*again) == shown, shown);
  } else {
    CheckError(resolvers.error());
  }
  return 0;
}
