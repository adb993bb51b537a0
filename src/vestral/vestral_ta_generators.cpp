/*
 * Appends to a caller's transaction the statements that create, delete or list a challenge's TXT
 * record; nothing is sent from here. Statements refer to each other by label: a lookup carries an
 * Idx, and the conditional statement after it names that Idx in its When. The labels are fixed and
 * check_challenge_record appears in all three generators, so a transaction given two of them would
 * hold that label twice.
 */
#include "vestral/vestral_ta_generators.h"

#include <vector>

#include "challenge_names.h"

namespace quillon {
namespace {

JsonValue TextList(const std::string& text) { return JsonValue::array({text}); }

// Executed only when the statement with the label found nothing.
TAStatementDataMap WhenNothingFound(const std::string& label) {
  // The label must be the Idx of a lookup in the same transaction, spelled exactly; nothing here
  // checks that it is.
  return {{"returns_no_data", TextList(label)}};
}

}  // namespace

std::string QuoteChallengeText(std::string_view content) {
  // The empty test must come first, because front() and back() on an empty view are undefined.
  // Text already quoted comes back as it is, so quoting twice changes nothing: abc grows from 3 to
  // 5 characters, and a second call leaves it at 5. Empty content becomes just the two marks.
  if (!content.empty() && content.front() == '"' && content.back() == '"') return std::string(content);
  std::string out;
  out.reserve(content.size() + 2);
  out += '"';
  out += content;
  out += '"';
  return out;
}

void CreateChallengeTA(Transaction& transaction, const std::string& name, const std::string& content) {
  // Quoted once for both the lookup and the create: if the two differed, the lookup could miss a
  // record that is already there.
  const std::string quoted = QuoteChallengeText(content);
  const std::vector<std::string> labels = SplitLabels(name);
  // Byte for byte: a first label in other letter case is not the prefix.
  if (!labels.empty() && labels.front() == kAcmeChallengeLabel) {
    const std::string domain = StripChallengePrefix(name);
    transaction.AddEntries({
        TAStatement{.Idx = "check_cert_fqdn",
                    .Name = "dns.fqdn.list",
                    .Old = TAStatementDataMap{{"value_list", TextList(domain)}}},
        TAStatement{.Idx = "create_cert_fqdn",
                    .Name = "dns.fqdn.create",
                    .New = TAStatementDataMap{{"description", "Automatically created by quillon"},
                                              {"type", "domain"},
                                              {"value", domain}},
                    .When = WhenNothingFound("check_cert_fqdn")},
    });
  }
  // Appended for every name, prefixed or not. The challenge name comes before the record, whose
  // create statement refers to that name in its fqdn field.
  transaction.AddEntries({
      TAStatement{.Idx = "check_challenge_fqdn",
                  .Name = "dns.fqdn.list",
                  .Old = TAStatementDataMap{{"value_list", TextList(name)}}},
      TAStatement{.Idx = "create_challenge_fqdn",
                  .Name = "dns.fqdn.create",
                  .New = TAStatementDataMap{{"description", "ACME dns-01 challenge via quillon"},
                                            {"type", "meta"},
                                            {"value", name}},
                  .When = WhenNothingFound("check_challenge_fqdn")},
      TAStatement{.Idx = "check_challenge_record",
                  .Name = "dns.record.list",
                  .Old = TAStatementDataMap{{"data_list", TextList(quoted)},
                                            {"fqdn_list", TextList(name)},
                                            {"type_list", TextList("TXT")}}},
      TAStatement{.Idx = "create_challenge_record",
                  .Name = "dns.record.create",
                  .New = TAStatementDataMap{{"data", quoted}, {"fqdn", name}, {"type", "TXT"}},
                  .When = WhenNothingFound("check_challenge_record")},
  });
}

// Touches only the TXT record: names that CreateChallengeTA added stay behind.
void DeleteChallengeTA(Transaction& transaction, const std::string& name, const std::string& content) {
  // The list filter takes the text as received, the delete names the
  // record by its quoted data; the delete runs when the list found nothing.
  transaction.AddEntries({
      TAStatement{.Idx = "check_challenge_record",
                  .Name = "dns.record.list",
                  .Old = TAStatementDataMap{{"data_list", TextList(content)},
                                            {"fqdn_list", TextList(name)},
                                            {"type_list", TextList("TXT")}}},
      TAStatement{
          .Idx = "delete_challenge_record",
          .Name = "dns.record.delete",
          .Old = TAStatementDataMap{{"data", QuoteChallengeText(content)}, {"fqdn", name}, {"type", "TXT"}},
          .When = WhenNothingFound("check_challenge_record")},
  });
}

void ListChallengeTA(Transaction& transaction, const std::string& name) {
  // Without a data_list filter, records of several challenges at the same name can all be listed.
  transaction.AddEntries({
      TAStatement{.Idx = "check_challenge_record",
                  .Name = "dns.record.list",
                  .Old = TAStatementDataMap{{"fqdn_list", TextList(name)}, {"type_list", TextList("TXT")}}},
  });
}

}  // namespace quillon
