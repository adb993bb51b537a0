// The DNS decoder reads replies from any server the NS lookup names, so
// every byte is hostile. Over arbitrary bytes the decoder must stay inside
// the buffer (the sanitizers see every stray read), report the header
// exactly when twelve bytes are there, and give a message that encodes and
// decodes back to itself. The record accessors and the text forms run over
// every decoded record, and names take the trip through their presentation
// form. A decoded message is also read as a parent nameserver's reply to
// the NS question it holds: a set of host names, each once, or a failure.
// The same bytes are also read as a name in presentation form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "challenge_names.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "fuzz_check.h"
#include "wait/delegation.h"

namespace {

using quillon::DnsMessage;
using quillon::DnsName;
using quillon::DnsWireRecord;

void CheckNameText(const DnsName& name) {
  const std::string text = DnsNameText(name);
  auto back = quillon::ParseDnsName(text);
  QUILLON_FUZZ_CHECK(back.has_value(), text + ": " + back.error().message());
  QUILLON_FUZZ_CHECK(*back == name, text);
  QUILLON_FUZZ_CHECK(DnsNameText(*back) == text, text);
}

void CheckRecord(const DnsWireRecord& rr) {
  CheckNameText(rr.owner);
  const auto first = quillon::FirstFieldText(rr);
  if (rr.type == quillon::kDnsTypeTXT) {
    auto strings = quillon::TxtStrings(rr);
    if (strings) {
      std::string joined;
      for (size_t i = 0; i < strings->size(); ++i) {
        if (i > 0) joined += ' ';
        joined += quillon::TxtStringText((*strings)[i]);
      }
      QUILLON_FUZZ_CHECK(first.has_value() && *first == joined, joined);
      // The strings rebuild the very same record data.
      auto again = quillon::MakeTxtRecord(rr.owner, rr.ttl, *strings);
      QUILLON_FUZZ_CHECK(again.has_value() && again->rdata == rr.rdata, "TXT rebuild");
    }
  }
  if (rr.type == quillon::kDnsTypeNS || rr.type == quillon::kDnsTypeCNAME) {
    auto target = quillon::TargetName(rr);
    if (target) {
      CheckNameText(*target);
      auto again = rr.type == quillon::kDnsTypeNS ? quillon::MakeNsRecord(rr.owner, rr.ttl, *target)
                                                  : quillon::MakeCnameRecord(rr.owner, rr.ttl, *target);
      QUILLON_FUZZ_CHECK(again.has_value() && again->rdata == rr.rdata, DnsNameText(*target));
    }
  }
  if (rr.type == quillon::kDnsTypeSOA) (void)quillon::SoaData(rr);
  if (rr.type == quillon::kDnsTypeOPT) (void)quillon::OptData(rr);
}

void CheckDelegationReply(const DnsMessage& m) {
  if (m.questions.empty()) return;
  quillon::DnsExchangeResult result;
  result.has_reply = true;
  result.reply = m;
  const quillon::ParentAnswer a = quillon::ReadDelegationReply(m.questions.front().name, result);
  QUILLON_FUZZ_CHECK(a.failure.has_value() == a.nameservers.empty(), "a set beside a failure, or neither");
  for (const auto& ns : a.nameservers) QUILLON_FUZZ_CHECK(quillon::IsValidHostName(ns), ns);
  QUILLON_FUZZ_CHECK(quillon::NamesNotIn(a.nameservers, {}).size() == a.nameservers.size(), "a name twice");
}

void CheckMessage(std::span<const uint8_t> wire) {
  const auto decoded = quillon::DecodeDnsMessage(wire);
  QUILLON_FUZZ_CHECK(decoded.header_complete == (wire.size() >= quillon::kDnsHeaderSize), "header_complete");
  if (!decoded.ok()) {
    QUILLON_FUZZ_CHECK(!decoded.error->message().empty(), "empty error");
    return;
  }
  const DnsMessage& m = decoded.message;
  for (const auto& q : m.questions) CheckNameText(q.name);
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& rr : *section) CheckRecord(rr);
  }
  (void)quillon::FindOptRecord(m);
  CheckDelegationReply(m);

  auto encoded = quillon::EncodeDnsMessage(m);
  QUILLON_FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  const auto again = quillon::DecodeDnsMessage(*encoded);
  QUILLON_FUZZ_CHECK(again.ok(), again.error->message());
  QUILLON_FUZZ_CHECK(again.message == m, "re-encoded message decodes differently");
  // Without compression in the input, encoding gives the input back.
  auto twice = quillon::EncodeDnsMessage(again.message);
  QUILLON_FUZZ_CHECK(twice.has_value() && *twice == *encoded, "encoding is not stable");

  auto limited = quillon::EncodeDnsMessageLimited(m, 512);
  QUILLON_FUZZ_CHECK(limited.has_value(), limited.error().message());
  const auto cut = quillon::DecodeDnsMessage(*limited);
  QUILLON_FUZZ_CHECK(cut.ok(), cut.error->message());
  if (encoded->size() <= 512) {
    QUILLON_FUZZ_CHECK(*limited == *encoded, "a message that fits was changed");
  } else {
    QUILLON_FUZZ_CHECK(cut.message.header.tc, "a cut reply lacks TC");
    QUILLON_FUZZ_CHECK(cut.message.answers.empty() && cut.message.authority.empty(),
                       "cut reply keeps records");
    QUILLON_FUZZ_CHECK(cut.message.questions == m.questions, "cut reply lost its question");
  }
}

void CheckNameParse(std::string_view text) {
  auto name = quillon::ParseDnsName(text);
  if (!name) return;
  QUILLON_FUZZ_CHECK(name->WireLength() <= quillon::kDnsMaxNameLength, std::string(text));
  for (const auto& label : name->labels) {
    QUILLON_FUZZ_CHECK(!label.empty() && label.size() <= quillon::kDnsMaxLabelLength, std::string(text));
  }
  CheckNameText(*name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckMessage(std::span<const uint8_t>(data, size));
  CheckNameParse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
