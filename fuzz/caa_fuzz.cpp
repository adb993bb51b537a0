// CAA records come from any server the resolver asks, and their values
// are free bytes an administrator or an attacker wrote. The input is read
// four ways: as CAA record data, which must encode back to itself and take
// the trip through its presentation form; as presentation text, whose
// record must take the trip through the wire form; as an issue value,
// whose plain form must read back as the same value; and as a set of
// records (each a length byte, then its data) or a DNS reply whose CAA
// set is judged with an identity and without one. Every line the
// judgement gives must be one printable line, and its verdicts must be
// whole: one for the domain, or only the refusals of critical properties.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/caa_record.h"
#include "dns/dns_message.h"
#include "doctor/caa_check.h"
#include "fuzz_check.h"
#include "text/shown_text.h"

namespace {

using quillon::CaaLine;
using quillon::CaaRecord;

void CheckRdata(std::span<const uint8_t> data) {
  auto caa = quillon::DecodeCaaRdata(data);
  if (!caa) {
    QUILLON_FUZZ_CHECK(caa.error().message().find(" at byte ") != std::string::npos, caa.error().message());
    return;
  }
  auto wire = quillon::CaaRdata(*caa);
  QUILLON_FUZZ_CHECK(wire.has_value() && std::equal(wire->begin(), wire->end(), data.begin(), data.end()),
                     "CAA record data does not encode back");
  const std::string text = quillon::CaaRecordText(*caa);
  QUILLON_FUZZ_CHECK(quillon::EscapedText(text) == text, text);
  auto back = quillon::ParseCaaRecordText(text);
  QUILLON_FUZZ_CHECK(back.has_value(), text + ": " + back.error().message());
  QUILLON_FUZZ_CHECK(*back == *caa, text);
}

void CheckText(std::string_view text) {
  auto caa = quillon::ParseCaaRecordText(text);
  if (!caa) {
    QUILLON_FUZZ_CHECK(caa.error().message().find(" at byte ") != std::string::npos, caa.error().message());
    return;
  }
  auto wire = quillon::CaaRdata(*caa);
  QUILLON_FUZZ_CHECK(wire.has_value(), wire.error().message());
  auto decoded = quillon::DecodeCaaRdata(*wire);
  QUILLON_FUZZ_CHECK(decoded.has_value() && *decoded == *caa,
                     "CAA text does not take the trip through the wire");
  const std::string shown = quillon::CaaRecordText(*caa);
  auto again = quillon::ParseCaaRecordText(shown);
  QUILLON_FUZZ_CHECK(again.has_value() && *again == *caa, shown);
}

void CheckIssueValue(std::string_view text) {
  auto value = quillon::ParseCaaIssueValue(text);
  if (!value) {
    QUILLON_FUZZ_CHECK(value.error().message().find(" at byte ") != std::string::npos,
                       value.error().message());
    return;
  }
  QUILLON_FUZZ_CHECK(value->issuer.empty() || quillon::IsCaaIssuerDomainName(value->issuer), value->issuer);
  const std::string plain = quillon::CaaIssueValueText(*value);
  auto back = quillon::ParseCaaIssueValue(plain);
  QUILLON_FUZZ_CHECK(back.has_value() && *back == *value, plain);
  if (auto limits = quillon::CaaLimitsOf(*value)) {
    QUILLON_FUZZ_CHECK(!limits->validation_methods || !limits->validation_methods->empty(), plain);
  }
}

void CheckJudgement(const std::vector<CaaRecord>& records, const std::optional<quillon::DnsName>& alias) {
  const quillon::DnsName domain{{"shop", "example", "test"}};
  quillon::CaaWalk walk;
  walk.outcome = records.empty() ? quillon::CaaWalk::Outcome::kNone : quillon::CaaWalk::Outcome::kFound;
  walk.name = domain;
  walk.answer.records = records;
  walk.answer.alias_target = alias;
  bool critical = false;
  for (const auto& rr : records) {
    critical =
        critical || (rr.IsCritical() && quillon::CaaPropertyOf(rr.tag) == quillon::CaaProperty::kUnknown);
  }
  for (const std::optional<std::string>& identity :
       {std::optional<std::string>("ca.example"), std::optional<std::string>()}) {
    const auto lines = quillon::JudgeCaa("shop.example.test", domain, walk, identity);
    QUILLON_FUZZ_CHECK(!lines.empty(), "no line");
    int verdicts = 0;
    for (const auto& line : lines) {
      const std::string shown = line.Shown();
      QUILLON_FUZZ_CHECK(quillon::EscapedText(shown) == shown, shown);
      QUILLON_FUZZ_CHECK(line.text.rfind("[shop.example.test] ", 0) == 0, shown);
      const bool wildcard = line.text.find(" issue for *.") != std::string::npos ||
                            line.text.find(" certificate authority for *.") != std::string::npos;
      if (line.mark == CaaLine::Mark::kInfo || line.mark == CaaLine::Mark::kWarning || wildcard) continue;
      ++verdicts;
      if (critical) {
        QUILLON_FUZZ_CHECK(line.mark == CaaLine::Mark::kProblem &&
                               line.text.find(" holds the critical property ") != std::string::npos,
                           shown);
      }
    }
    if (!critical && identity) QUILLON_FUZZ_CHECK(verdicts == 1, "not one verdict for the domain");
    if (critical) QUILLON_FUZZ_CHECK(verdicts >= 1, "a critical property without its refusal");
  }
}

// The input as records, each a length byte and then that many bytes of
// record data; those that decode form the set.
void CheckRecordSet(std::span<const uint8_t> data) {
  std::vector<CaaRecord> records;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data[0], data.size() - 1);
    if (auto caa = quillon::DecodeCaaRdata(data.subspan(1, n))) records.push_back(std::move(*caa));
    data = data.subspan(1 + n);
  }
  CheckJudgement(records, std::nullopt);
}

void CheckReply(std::span<const uint8_t> data) {
  const auto decoded = quillon::DecodeDnsMessage(data);
  if (!decoded.ok() || decoded.message.questions.empty()) return;
  auto answer = quillon::CaaAnswerOf(decoded.message, decoded.message.questions[0].name);
  if (!answer) return;
  for (const auto& rr : answer->records) {
    auto wire = quillon::CaaRdata(rr);
    QUILLON_FUZZ_CHECK(wire.has_value(), wire.error().message());
  }
  CheckJudgement(answer->records, answer->alias_target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRdata(bytes);
  CheckText(text);
  CheckIssueValue(text);
  CheckRecordSet(bytes);
  CheckReply(bytes);
  return 0;
}
