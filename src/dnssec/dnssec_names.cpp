/*
 * Treats a name as a list of labels: one function counts them, the other builds the list from
 * length-prefixed bytes, checking each length before it reads the label.
 */
#include "dnssec/dnssec_names.h"

#include <string>

namespace quillon {

std::size_t DnssecLabelCount(const DnsName& name) {
  std::size_t n = name.labels.size();
  // Only a first label that is exactly "*" is left out: "*.example.com" counts 2.
  if (n > 0 && name.labels.front() == "*") --n;
  return n;
}

Result<DnsName> ReadUncompressedName(std::span<const std::uint8_t> data, std::size_t& at) {
  DnsName name;
  std::size_t pos = at;
  // Starts at 1 for the closing root byte: "example.com" comes to 1 + 8 + 4 = 13.
  std::size_t wire_length = 1;
  const auto fault = [&pos](const char* what) {
    return Fail(std::string(what) + " at byte " + std::to_string(pos));
  };
  for (;;) {
    if (pos >= data.size()) return fault("name runs past the end of the record data");
    const std::uint8_t len = data[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    if ((len & 0xC0) == 0xC0) return fault("name is compressed");
    if ((len & 0xC0) != 0) return fault("name has a label of an unknown kind");
    // Cannot wrap, since pos is below the size here.
    if (data.size() - pos - 1 < len) return fault("label runs past the end of the record data");
    wire_length += 1 + len;
    if (wire_length > kDnsMaxNameLength) return fault("name is longer than 255 bytes");
    name.labels.emplace_back(reinterpret_cast<const char*>(data.data() + pos + 1), len);
    pos += 1 + len;
  }
  // Set only on success; after an error the caller's position is unchanged.
  at = pos;
  return name;
}

}  // namespace quillon
