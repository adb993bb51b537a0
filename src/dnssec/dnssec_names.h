// Names as DNSSEC handles them, beyond the codec's (which gives their
// canonical form, CanonicalDnsName, RFC 4034 6.2): the label count an RRSIG
// records, and the reading of names inside record data, which DNSSEC types
// never compress (the codec's PutName writes them). Knows names only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// Labels of the name without the root and without a leading "*" (RFC 4034
// 3.1.3): what an RRSIG over an RRset of that owner carries, unless the
// RRset was expanded from a wildcard.
std::size_t DnssecLabelCount(const DnsName& name);

// Reads an uncompressed name from the data at `at` and moves `at` behind
// it; a compression pointer, an unknown label kind or a name that runs
// past the data is an error naming the byte.
Result<DnsName> ReadUncompressedName(std::span<const std::uint8_t> data, std::size_t& at);

}  // namespace quillon
