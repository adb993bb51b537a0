#include "dns/dns_text.h"

#include <array>
#include <charconv>
#include <span>

#include "dns/dns_message.h"
#include "text/ascii.h"

namespace quillon {
namespace {

void AppendDecimal3(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + byte / 100);
  out += static_cast<char>('0' + (byte / 10) % 10);
  out += static_cast<char>('0' + byte % 10);
}

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) AppendHexDigits(out, b, 2);
}

std::string Ipv4Text(std::span<const std::uint8_t> a) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(a[i]);
  }
  return out;
}

// RFC 5952: lower-case hex groups without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written as "::".
std::string Ipv6Text(std::span<const std::uint8_t> a) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  auto hex = [](unsigned g) {
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, g, 16).ptr;
    return std::string(digits, end);
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(groups[static_cast<std::size_t>(i)]);
  }
  return out;
}
}  // namespace

std::string DnsNameText(const DnsName& name) {
  if (name.labels.empty()) return ".";
  std::string out;
  for (const auto& label : name.labels) {
    for (unsigned char c : label) {
      switch (c) {
        case '.':
        case '\\':
        case '"':
        case '(':
        case ')':
        case ';':
        case '@':
        case '$':
        case '\'':
          out += '\\';
          out += static_cast<char>(c);
          break;
        default:
          if (!IsAsciiGraph(static_cast<char>(c))) {
            AppendDecimal3(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '.';
  }
  return out;
}

Result<DnsName> ParseDnsName(std::string_view text) {
  DnsName name;
  if (text.empty() || text == ".") return name;
  std::string label;
  std::size_t wire_length = 1;
  auto finish_label = [&]() -> Status {
    if (label.empty()) return Fail("DNS name has an empty label");
    if (label.size() > kDnsMaxLabelLength) return Fail("DNS label is longer than 63 bytes");
    wire_length += 1 + label.size();
    if (wire_length > kDnsMaxNameLength) return Fail("DNS name is longer than 255 bytes");
    name.labels.push_back(std::move(label));
    label.clear();
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (auto ok = finish_label(); !ok) return Fail(ok.error());
      continue;
    }
    if (c != '\\') {
      label += c;
      continue;
    }
    if (i + 1 >= text.size()) return Fail("DNS name ends in a lone backslash");
    if (IsAsciiDigit(text[i + 1])) {
      const int value = DecimalEscapeValue(text.substr(i + 1));
      if (value < 0) return Fail("DNS name has a short \\DDD escape");
      if (value > 255) return Fail("DNS name has a \\DDD escape above 255");
      label += static_cast<char>(value);
      i += 3;
    } else {
      label += text[i + 1];
      ++i;
    }
  }
  // A name without a final dot still ends its last label here; an empty
  // label at the end can only follow an unescaped final dot.
  if (!label.empty()) {
    if (auto ok = finish_label(); !ok) return Fail(ok.error());
  }
  return name;
}
int DecimalEscapeValue(std::string_view digits) {
  if (digits.size() < 3 || !IsAsciiDigit(digits[0]) || !IsAsciiDigit(digits[1]) || !IsAsciiDigit(digits[2])) {
    return -1;
  }
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

namespace {

void AppendTxtStringText(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!IsAsciiPrint(static_cast<char>(c))) {
      AppendDecimal3(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The strings of a TXT record's data, escaped, joined by one blank.
bool AppendTxtText(std::string& out, std::span<const std::uint8_t> rdata) {
  bool first = true;
  for (std::size_t at = 0; at < rdata.size();) {
    const std::size_t len = rdata[at];
    if (len > rdata.size() - at - 1) return false;  // runs past the end of the data
    if (!first) out += ' ';
    first = false;
    AppendTxtStringText(out, std::string_view(reinterpret_cast<const char*>(rdata.data() + at + 1), len));
    at += 1 + len;
  }
  return true;
}

}  // namespace

std::string TxtStringText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendTxtStringText(out, bytes);
  return out;
}

bool FirstFieldTextInto(const DnsWireRecord& rr, std::string& out) {
  out.clear();
  if (rr.type == kDnsTypeTXT) return AppendTxtText(out, rr.rdata);
  auto text = FirstFieldText(rr);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

std::optional<std::string> FirstFieldText(const DnsWireRecord& rr) {
  switch (rr.type) {
    case kDnsTypeTXT: {
      std::string out;
      if (!AppendTxtText(out, rr.rdata)) return std::nullopt;
      return out;
    }
    case kDnsTypeNS:
    case kDnsTypeCNAME:
    case kDnsTypePTR:
    case kDnsTypeDNAME: {
      auto target = TargetName(rr);
      if (!target) return std::nullopt;
      return DnsNameText(*target);
    }
    case kDnsTypeSOA: {
      auto soa = SoaData(rr);
      if (!soa) return std::nullopt;
      return DnsNameText(soa->mname);
    }
    case kDnsTypeMX: {
      if (rr.rdata.size() < 3) return std::nullopt;
      return std::to_string((rr.rdata[0] << 8) | rr.rdata[1]);
    }
    case kDnsTypeA:
      if (rr.rdata.size() != 4) return std::nullopt;
      return Ipv4Text(rr.rdata);
    case kDnsTypeAAAA:
      if (rr.rdata.size() != 16) return std::nullopt;
      return Ipv6Text(rr.rdata);
    case kDnsTypeOPT: {
      if (rr.rdata.empty()) return std::nullopt;
      std::string out;
      AppendHex(out, rr.rdata);
      return out;
    }
    default: {
      if (rr.rdata.empty()) return std::nullopt;
      std::string out = "\\# " + std::to_string(rr.rdata.size()) + " ";
      AppendHex(out, rr.rdata);
      return out;
    }
  }
}

namespace {

struct CodeName {
  std::uint16_t code;
  const char* name;
};

const char* NameOfCode(std::span<const CodeName> names, std::uint16_t code) {
  for (const CodeName& n : names) {
    if (n.code == code) return n.name;
  }
  return nullptr;
}

constexpr CodeName kRcodeNames[] = {
    {kDnsRcodeNoError, "NOERROR"},   {kDnsRcodeFormErr, "FORMERR"}, {kDnsRcodeServFail, "SERVFAIL"},
    {kDnsRcodeNXDomain, "NXDOMAIN"}, {kDnsRcodeNotImp, "NOTIMP"},   {kDnsRcodeRefused, "REFUSED"},
};

constexpr CodeName kTypeNames[] = {
    {kDnsTypeA, "A"},       {kDnsTypeNS, "NS"}, {kDnsTypeCNAME, "CNAME"},   {kDnsTypeSOA, "SOA"},
    {kDnsTypeAAAA, "AAAA"}, {kDnsTypeDS, "DS"}, {kDnsTypeDNSKEY, "DNSKEY"},
};

}  // namespace

std::string DnsRcodeText(std::uint8_t rcode) {
  const char* name = NameOfCode(kRcodeNames, rcode);
  return name != nullptr ? name : "RCODE " + std::to_string(rcode);
}

std::string DnsTypeText(std::uint16_t type) {
  const char* name = NameOfCode(kTypeNames, type);
  return name != nullptr ? name : "type " + std::to_string(type);
}

}  // namespace quillon
