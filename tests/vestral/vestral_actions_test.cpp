// The decoding of the delete transaction's answer, and the two actions over
// a client whose transport hands back prepared answers.
#include "vestral/vestral_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillon {
namespace {

// A text that does not decode is reported as a test failure, but the run goes on: the caller gets
// a default JsonValue instead of a dereferenced empty result. Follow-on failures in the same case
// can therefore come from the JSON text itself, not from the decoder under test.
JsonValue Parse(const std::string& text) {
  auto v = DecodeJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

TEST(DnsRecordDecodingTest, AcceptsTheShapesOfAListAnswer) {
  const char* ok[] = {
      "null",
      "[]",
      "[null]",
      "[{}]",
      R"([{"gpk":"g","ttl":300.9,"data":"\"abc\"","fqdn":"_acme-challenge.example.org.","type":"TXT","zone":"example.org.",
          "is_own":true,"is_auth":false,"fqdn_type":"meta","host_is_nws":false,"target_fqdn":null,"target_ipaddr":null,
          "ttl_reset_date":null,"ttl_reset_days":7,"fqdn_description":null,"target_fqdn_type":null,"ttl_zone_default":3600,
          "target_ipaddr_type":null,"target_is_singleton":false,"target_is_reverse_unique":false,
          "rr_chain_target_subnet_gfk_list":["a",null,"b"],"unknown_member":{"x":[1]}}])",
      R"([{"gpk":null,"ttl":null,"is_own":null}])",
      R"([{"TTL":5,"Gpk":"x","IS_OWN":true,"target_ipaddr":{"IP":[127,0,0,1],"Zone":""}}])",
      R"([{"ttl":99999999999}])",  // beyond 32 bits: held at the largest value
  };
  // This loop checks only that decoding succeeds; the values read are checked on the two-record
  // answer below.
  for (const char* text : ok) {
    SCOPED_TRACE(text);
    auto r = DecodeDnsRecords(Parse(text));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r) << r.error().message();
  }
  // One record with mixed key case, followed by a null element. "ttl" and "TTL" compete for the
  // same field, while "Data" has no exact rival and still fills it.
  auto r = DecodeDnsRecords(
      Parse(R"([{"gpk":"g","ttl":300.9,"TTL":1,"Data":"d","is_own":true,"ttl_reset_days":7}, null])"));
  ASSERT_TRUE(r);
  // This has to be a fatal check, because the lines below index both elements.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Gpk, "g");
  // The fraction is cut off, not rounded: 300.9 gives 300.
  EXPECT_EQ((*r)[0].Ttl, 300u);  // the exact key wins over one in other case
  EXPECT_EQ((*r)[0].Data, "d");
  EXPECT_TRUE((*r)[0].IsOwn);
  EXPECT_EQ((*r)[0].TtlResetDays, 7);
  EXPECT_FALSE((*r)[0].TargetFqdn.has_value());
  // A null element keeps its place in the list as a default record, with an empty string and no
  // TTL, so positions still match those of the answer.
  EXPECT_EQ((*r)[1].Gpk, "");
  EXPECT_FALSE((*r)[1].Ttl.has_value());
}

// Decoding does not stop at the first bad member. The message is a header, an empty line and one
// line for each failure in answer order, each led by the path to the value; the top level has the
// empty path ''. The case of -0.5 shows that the sign is judged on the number as received: cutting
// off the fraction first would give zero and let it pass.
TEST(DnsRecordDecodingTest, ListsEveryFailureWithItsPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"ttl":-1}])",
       "decoding failed due to the following error(s):\n\n"
       "'[0].ttl' expected an unsigned number, got the negative number -1"},
      {R"([{"gpk":1,"is_own":"yes"},{"ttl_zone_default":"60"},"x",{"rr_chain_target_subnet_gfk_list":["a",2]}])",
       "decoding failed due to the following error(s):\n\n"
       "'[0].gpk' expected a string, got a number\n"
       "'[0].is_own' expected true or false, got a string\n"
       "'[1].ttl_zone_default' expected an unsigned number, got a string\n"
       "'[2]' expected an object, got a string\n"
       "'[3].rr_chain_target_subnet_gfk_list[1]' expected a string, got a number"},
      {R"([{"target_ipaddr":"192.0.2.1"}])",
       "decoding failed due to the following error(s):\n\n"
       "'[0].target_ipaddr' expected an object with the members IP and Zone, got a string"},
      {R"([{"ttl_reset_days":-0.5}])",
       "decoding failed due to the following error(s):\n\n"
       "'[0].ttl_reset_days' expected an unsigned number, got the negative number -0.5"},
      {R"({"a":1})",
       "decoding failed due to the following error(s):\n\n"
       "'' expected an array, got an object"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = DecodeDnsRecords(Parse(text));
    ASSERT_FALSE(r);
    // The whole message is compared, so a change to the wording, the order or the line breaks
    // shows up here.
    EXPECT_EQ(r.error().message(), message);
  }
}

// Fractions are cut towards zero, so 3.9 gives 3 and -4.9 gives -4, and a null element counts as
// 0. Unlike the TTL members of a record, negative numbers are accepted here.
TEST(IntegerListDecodingTest, AcceptsNumbersOnly) {
  auto r = DecodeIntegerList(Parse("[1, -2, 3.9, -4.9, null]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int64_t>{1, -2, 3, -4, 0}));
  EXPECT_TRUE(DecodeIntegerList(Parse("null")));
  auto bad = DecodeIntegerList(Parse(R"([1, {"id":2}, "3"])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "decoding failed due to the following error(s):\n\n"
            "'[1]' expected a number, got an object\n"
            "'[2]' expected a number, got a string");
}

// Answers every request with the same prepared response and keeps the
// requests it saw.
class CannedHttpClient final : public HttpClient {
 public:
  explicit CannedHttpClient(int status, std::string body) : status_(status), body_(std::move(body)) {}
  Result<HttpResponse> Do(HttpRequest request) override {
    // The request is moved into the list, so a test can compare its URL and body after the action
    // has returned.
    requests.push_back(std::move(request));
    HttpResponse r;
    // The status text is just the digits of the code, such as "200", without a reason phrase.
    r.status_code = status_;
    r.status = std::to_string(status_);
    r.body = body_;
    return r;
  }
  std::vector<HttpRequest> requests;

 private:
  int status_;
  std::string body_;
};

// The request bodies of the two actions for a challenge on shop.example with
// a text that JSON must escape, byte for byte.
constexpr std::string_view kChallengeName = "_acme-challenge.shop.example.";
constexpr std::string_view kChallengeText = "x<y";
constexpr std::string_view kDeleteBody =
    R"([{"idx":"check_challenge_record","name":"dns.record.list",)"
    R"("old":{"data_list":["x\u003cy"],"fqdn_list":["_acme-challenge.shop.example."],"type_list":["TXT"]}},)"
    R"({"idx":"delete_challenge_record","name":"dns.record.delete",)"
    R"("old":{"data":"\"x\u003cy\"","fqdn":"_acme-challenge.shop.example.","type":"TXT"},)"
    R"("when":{"returns_no_data":["check_challenge_record"]}}])";
// The certificate's name is the challenge name without its "_acme-challenge." prefix and its final
// dot, here shop.example; the challenge name itself keeps the dot. Each create statement names the
// idx of the check just before it, so the order and the idx values belong together.
constexpr std::string_view kCreateBody =
    R"([{"idx":"check_cert_fqdn","name":"dns.fqdn.list","old":{"value_list":["shop.example"]}},)"
    R"({"idx":"create_cert_fqdn","name":"dns.fqdn.create",)"
    R"("new":{"description":"Automatically created by quillon","type":"domain","value":"shop.example"},)"
    R"("when":{"returns_no_data":["check_cert_fqdn"]}},)"
    R"({"idx":"check_challenge_fqdn","name":"dns.fqdn.list","old":{"value_list":["_acme-challenge.shop.example."]}},)"
    R"({"idx":"create_challenge_fqdn","name":"dns.fqdn.create",)"
    R"("new":{"description":"ACME dns-01 challenge via quillon","type":"meta","value":"_acme-challenge.shop.example."},)"
    R"("when":{"returns_no_data":["check_challenge_fqdn"]}},)"
    R"({"idx":"check_challenge_record","name":"dns.record.list",)"
    R"("old":{"data_list":["\"x\u003cy\""],"fqdn_list":["_acme-challenge.shop.example."],"type_list":["TXT"]}},)"
    R"({"idx":"create_challenge_record","name":"dns.record.create",)"
    R"("new":{"data":"\"x\u003cy\"","fqdn":"_acme-challenge.shop.example.","type":"TXT"},)"
    R"("when":{"returns_no_data":["check_challenge_record"]}}])";

struct ActionCase {
  std::string body;
  std::string error;  // empty: success
};

// The delete transaction has two statements, so the answer must hold exactly two results: the
// first is decoded as a record list, the second as a list of integers. A null result passes as an
// empty one. Positions in the messages count from the start of the one result, not of the whole
// answer: in [[],[{"deleted":1}]] the bad element is reported as '[0]'.
TEST(CleanChallengeTest, ChecksTheShapeOfTheAnswer) {
  const ActionCase cases[] = {
      {"[[],[]]", ""},
      {"[null,null]", ""},
      {R"([[{"gpk":"g","fqdn":"f.","type":"TXT","ttl":60}],[1]])", ""},
      {"[[{\"fqdn_description\":\"Caf\xe9 \\ud83d\"}],[]]", ""},
      {R"([[{"ttl":-5}],[]])",
       "decoding failed due to the following error(s):\n\n'[0].ttl' expected an unsigned number, got the "
       "negative number -5"},
      {R"([[],[{"deleted":1}]])",
       "decoding failed due to the following error(s):\n\n'[0]' expected a number, got an object"},
      {"[[]]", "unexpected answer to the delete transaction: 1 result(s) for 2 statements"},
      {"null", "unexpected answer to the delete transaction: 0 result(s) for 2 statements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The test keeps its own shared pointer to the transport, because it reads the recorded
    // requests after the client has used it.
    auto canned = std::make_shared<CannedHttpClient>(200, c.body);
    VESTRALClient client{"api.example", "4.2", [] { return "t"; }, canned};
    auto status = CleanChallenge(client, std::string(kChallengeName), std::string(kChallengeText));
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      // A fatal check, since error() is read next. In this loop it also ends the whole test, so
      // the cases after a failing one do not run.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
    // Checked for the failing answers too: the request goes out before the answer is judged, and a
    // bad answer leads to no second request.
    ASSERT_EQ(canned->requests.size(), 1u);
    EXPECT_EQ(canned->requests[0].body, kDeleteBody);
    EXPECT_EQ(canned->requests[0].url, "https://api.example/api/4.2/wapi/transaction/execute");
  }
}

// In contrast to the cleanup, the results are not looked into: neither their number nor their
// types matter, so [1,"x",{}] passes although six statements were sent. Only the outermost value
// counts.
TEST(DeployChallengeTest, AnyArrayOrNullAnswerIsASuccess) {
  // Texts that are no valid UTF-8, or hold unpaired surrogate escapes, still
  // make an answer of the service.
  for (const char* body :
       {"null", "[]", "[1,\"x\",{}]", "[[{\"fqdn_description\":\"caf\xe9\"}]]", R"(["\ud800","x\udc00y"])"}) {
    SCOPED_TRACE(body);
    auto canned = std::make_shared<CannedHttpClient>(200, body);
    VESTRALClient client{"api.example", "4.2", [] { return "t"; }, canned};
    EXPECT_TRUE(DeployChallenge(client, std::string(kChallengeName), std::string(kChallengeText)));
    ASSERT_EQ(canned->requests.size(), 1u);
    EXPECT_EQ(canned->requests[0].body, kCreateBody);
  }
  // An object is valid JSON but no list of results, so it fails even with status 200.
  auto canned = std::make_shared<CannedHttpClient>(200, "{}");
  VESTRALClient client{"api.example", "4.2", [] { return "t"; }, canned};
  auto status = DeployChallenge(client, "_acme-challenge.example.org.", "abc");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "unable to decode result as JSON: cannot decode a JSON object as a list of results");
}

}  // namespace
}  // namespace quillon
