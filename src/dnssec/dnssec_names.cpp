#include "dnssec/dnssec_names.h"

#include <string>

#include "text/ascii.h"

namespace quillon {

DnsName CanonicalDnsName(const DnsName& name) {
  DnsName out;
  out.labels.reserve(name.labels.size());
  for (const auto& label : name.labels) out.labels.push_back(AsciiLower(label));
  return out;
}

std::size_t DnssecLabelCount(const DnsName& name) {
  std::size_t n = name.labels.size();
  if (n > 0 && name.labels.front() == "*") --n;
  return n;
}

bool IsAtOrBelowDnsName(const DnsName& name, const DnsName& zone) {
  if (name.labels.size() < zone.labels.size()) return false;
  const std::size_t skip = name.labels.size() - zone.labels.size();
  for (std::size_t i = 0; i < zone.labels.size(); ++i) {
    if (!EqualsIgnoringAsciiCase(name.labels[skip + i], zone.labels[i])) return false;
  }
  return true;
}

Result<DnsName> ReadUncompressedName(std::span<const std::uint8_t> data, std::size_t& at) {
  DnsName name;
  std::size_t pos = at;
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
    if (data.size() - pos - 1 < len) return fault("label runs past the end of the record data");
    wire_length += 1 + len;
    if (wire_length > kDnsMaxNameLength) return fault("name is longer than 255 bytes");
    name.labels.emplace_back(reinterpret_cast<const char*>(data.data() + pos + 1), len);
    pos += 1 + len;
  }
  at = pos;
  return name;
}

}  // namespace quillon
