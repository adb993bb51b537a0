/*
 * Compares the JSON request bodies of the transactions that create and delete a challenge record
 * with their expected text, without any client or transport. The generators append statements to a
 * TransactionList that the caller owns; the list counts them and encodes them as one JSON array.
 * Since the bodies are compared as text, member order and escaping are part of what is checked.
 * The last test fills lists by hand, to fix the encoding rules apart from the generators.
 */
#include "vestral/vestral_ta_generators.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Each call starts with an empty list, as the generator only adds to what it is given; a shared
// list would carry statements from one body into the next.
std::string CreateBody(const std::string& name, const std::string& content) {
  TransactionList ta;
  CreateChallengeTA(ta, name, content);
  return ta.AsRequestBody();
}

std::string DeleteBody(const std::string& name, const std::string& content) {
  TransactionList ta;
  DeleteChallengeTA(ta, name, content);
  return ta.AsRequestBody();
}

// The six are three pairs of a check and a create that depends on it: for the certificate's name,
// the challenge name and the TXT record. The first pair uses "example.org", the challenge name
// with the prefix and the final dot taken off.
TEST(TAGeneratorsTest, CreateWithChallengePrefixHasSixStatements) {
  TransactionList ta;
  CreateChallengeTA(ta, "_acme-challenge.example.org.", "abc");
  EXPECT_EQ(ta.NumEntries(), 6u);
  EXPECT_EQ(
      ta.AsRequestBody(),
      R"([{"idx":"check_cert_fqdn","name":"dns.fqdn.list","old":{"value_list":["example.org"]}},)"
      R"({"idx":"create_cert_fqdn","name":"dns.fqdn.create","new":{"description":"Automatically created by quillon","type":"domain","value":"example.org"},"when":{"returns_no_data":["check_cert_fqdn"]}},)"
      R"({"idx":"check_challenge_fqdn","name":"dns.fqdn.list","old":{"value_list":["_acme-challenge.example.org."]}},)"
      R"({"idx":"create_challenge_fqdn","name":"dns.fqdn.create","new":{"description":"ACME dns-01 challenge via quillon","type":"meta","value":"_acme-challenge.example.org."},"when":{"returns_no_data":["check_challenge_fqdn"]}},)"
      R"({"idx":"check_challenge_record","name":"dns.record.list","old":{"data_list":["\"abc\""],"fqdn_list":["_acme-challenge.example.org."],"type_list":["TXT"]}},)"
      R"({"idx":"create_challenge_record","name":"dns.record.create","new":{"data":"\"abc\"","fqdn":"_acme-challenge.example.org.","type":"TXT"},"when":{"returns_no_data":["check_challenge_record"]}}])");
}

// The prefix counts only at the start of the name, in lower case and as a whole label. In
// "_acme-challenge\.x" the escaped dot belongs to the label, so the first label is a different
// one.
TEST(TAGeneratorsTest, CreateWithoutChallengePrefixHasFourStatements) {
  // After CNAME following, or with the prefix in other letter case.
  for (const std::string name : {"tok.challenges.example.net.", "_ACME-CHALLENGE.example.org.",
                                 "_acme-challenge\\.x.example.org.", "x._acme-challenge.example.org."}) {
    SCOPED_TRACE(name);
    TransactionList ta;
    CreateChallengeTA(ta, name, "abc");
    EXPECT_EQ(ta.NumEntries(), 4u);
    // The first idx shows which pair is left out: the one for the certificate's name. The count
    // alone would not tell.
    EXPECT_TRUE(ta.AsRequestBody().starts_with(R"([{"idx":"check_challenge_fqdn",)")) << ta.AsRequestBody();
  }
  EXPECT_EQ(
      CreateBody("tok.challenges.example.net.", "abc"),
      R"([{"idx":"check_challenge_fqdn","name":"dns.fqdn.list","old":{"value_list":["tok.challenges.example.net."]}},)"
      R"({"idx":"create_challenge_fqdn","name":"dns.fqdn.create","new":{"description":"ACME dns-01 challenge via quillon","type":"meta","value":"tok.challenges.example.net."},"when":{"returns_no_data":["check_challenge_fqdn"]}},)"
      R"({"idx":"check_challenge_record","name":"dns.record.list","old":{"data_list":["\"abc\""],"fqdn_list":["tok.challenges.example.net."],"type_list":["TXT"]}},)"
      R"({"idx":"create_challenge_record","name":"dns.record.create","new":{"data":"\"abc\"","fqdn":"tok.challenges.example.net.","type":"TXT"},"when":{"returns_no_data":["check_challenge_record"]}}])");
}

// The two statements hold the text in different forms: abc in the list filter, "abc" with its
// quotation marks in the delete. The create transaction uses the quoted form in both places.
TEST(TAGeneratorsTest, DeleteListsTheTextAsReceivedAndDeletesTheQuotedOne) {
  TransactionList ta;
  DeleteChallengeTA(ta, "_acme-challenge.example.org.", "abc");
  EXPECT_EQ(ta.NumEntries(), 2u);
  EXPECT_EQ(
      ta.AsRequestBody(),
      R"([{"idx":"check_challenge_record","name":"dns.record.list","old":{"data_list":["abc"],"fqdn_list":["_acme-challenge.example.org."],"type_list":["TXT"]}},)"
      R"({"idx":"delete_challenge_record","name":"dns.record.delete","old":{"data":"\"abc\"","fqdn":"_acme-challenge.example.org.","type":"TXT"},"when":{"returns_no_data":["check_challenge_record"]}}])");
}

// A text is left as it is when it both starts and ends with a quotation mark; otherwise one is
// added at each end, even if one end already has it. So "abc without a closing mark gets two at
// the front. A lone quotation mark is its own start and end and stays a single character.
TEST(TAGeneratorsTest, QuotingAddsOuterQuotesOnlyWhenMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},   {"\"abc\"", "\"abc\""}, {"\"", "\""},           {"", "\"\""},
      {"a\"b", "\"a\"b\""}, {"\"abc", "\"\"abc\""}, {"abc\"", "\"abc\"\""}, {"\"\"", "\"\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QuoteChallengeText(in), out);
  }
  // An empty text: two quotation marks in the record, empty in the delete filter.
  EXPECT_NE(DeleteBody("n.", "").find(R"("data_list":[""])"), std::string::npos);
  EXPECT_NE(DeleteBody("n.", "").find(R"("data":"\"\"")"), std::string::npos);
  // The inner quotation mark is escaped by the JSON encoding only.
  EXPECT_NE(CreateBody("n.", "a\"b").find(R"("data":"\"a\"b\"")"), std::string::npos);
  // HTML-unsafe characters in names and texts.
  const std::string body = CreateBody("_acme-challenge.a<b>&c.", "x<y>&z");
  EXPECT_NE(body.find(R"("value_list":["a\u003cb\u003e\u0026c"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("data":"\"x\u003cy\u003e\u0026z\"")"), std::string::npos) << body;
}

// The name is written even when empty, while an empty idx, an unset map and a map without entries
// are all left out.
TEST(TransactionTest, StatementObjectsFollowTheFieldOrderAndOmissionRules) {
  TransactionList ta;
  ta.AddEntries({TAStatement{}, TAStatement{.Idx = "", .Name = "x", .Old = TAStatementDataMap{}}});
  // A second call appends to the two statements already there, hence three entries. The keys z, B
  // and a are given out of order on purpose: they come out sorted by byte value, capitals first,
  // as B, a, z.
  ta.AddEntries(
      {TAStatement{.Idx = "i",
                   .Name = "n",
                   .Old = TAStatementDataMap{{"z", "1"}, {"B", "2"}, {"a", JsonValue::array({"3"})}},
                   .New = TAStatementDataMap{{"k", "v"}},
                   .InnerJoinRef = TAStatementDataMap{{"r", "s"}},
                   .When = TAStatementDataMap{{"returns_no_data", JsonValue::array({"i"})}}}});
  EXPECT_EQ(ta.NumEntries(), 3u);
  const std::string expected =
      R"([{"name":""},{"name":"x"},)"
      R"({"idx":"i","name":"n","old":{"B":"2","a":["3"],"z":"1"},"new":{"k":"v"},"inner_join_ref":{"r":"s"},"when":{"returns_no_data":["i"]}}])";
  EXPECT_EQ(ta.AsRequestBody(), expected);
  EXPECT_EQ(TransactionEntry(TAStatement{.Name = "only"}).AsPart(), R"({"name":"only"})");
  // A list without statements still encodes as an empty array, not as null or an empty text.
  EXPECT_EQ(TransactionList().AsRequestBody(), "[]");
}

}  // namespace
}  // namespace quillon
