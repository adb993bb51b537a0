// The API's answer is read from the network. The input chooses an HTTP
// status (first byte), a challenge text (up to the first NUL) and the answer
// body (the rest); a stand-in HTTP client hands that answer to the real
// ExecuteTA, DeployChallenge and CleanChallenge. Properties: nothing
// crashes; only status 200 with a JSON array or null succeeds, with one
// result per array element; 400, 401 and 500 give their error kind with the
// body as text (escaped and cut), every other status the status text; a failed decoding of
// the delete answer lists its failures in the documented form. The request
// bodies the challenge text goes into are valid JSON and carry a valid
// UTF-8 challenge text unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz_check.h"
#include "http/http_client.h"
#include "text/json_writer.h"
#include "text/quoted_text.h"
#include "vestral/vestral_actions.h"
#include "vestral/vestral_client.h"
#include "vestral/vestral_ta_generators.h"

namespace {

struct Answer {
  int code = 200;
  std::string status;
  std::string body;
  bool body_broken = false;
};

class CannedHttpClient final : public quillon::HttpClient {
 public:
  explicit CannedHttpClient(const Answer& answer) : answer_(answer) {}
  quillon::Result<quillon::HttpResponse> Do(quillon::HttpRequest request) override {
    last_body = request.body;
    quillon::HttpResponse r;
    r.status_code = answer_.code;
    r.status = answer_.status;
    r.protocol = "HTTP/1.1";
    r.body = answer_.body;
    if (answer_.body_broken)
      r.body_error = quillon::Error("transfer closed with outstanding read data remaining");
    return r;
  }
  std::string last_body;

 private:
  const Answer& answer_;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Runs a check of a request body unless the same body with the same
// challenge text has passed it: the bodies are made from the text alone, and
// the inputs of a run share a few hundred texts among them. The memory is
// bounded by forgetting everything now and then.
class UnlessChecked {
 public:
  template <typename Check>
  void operator()(const std::string& body, const std::string& content, const Check& check) {
    std::string key = std::to_string(content.size()) + ":" + content + body;
    if (passed_.contains(key)) return;
    check();
    if (passed_.size() >= 4096) passed_.clear();
    passed_.insert(std::move(key));
  }

 private:
  std::unordered_set<std::string> passed_;
};

void CheckRequestBody(const std::string& body, const std::string& content, size_t statements) {
  auto json = quillon::DecodeJSON(body);
  QUILLON_FUZZ_CHECK(json.has_value(), body + "\n" + (json ? "" : json.error().message()));
  QUILLON_FUZZ_CHECK(json->is_array() && json->size() == statements, body);
  for (const char c : body) QUILLON_FUZZ_CHECK(c != '<' && c != '>' && c != '&' && c != '\n', body);
  if (!ValidUtf8(content)) return;
  // The list statement of the delete transaction carries the text as it is.
  const auto& filter = (*json)[0]["old"]["data_list"][0];
  QUILLON_FUZZ_CHECK(filter.is_string() && filter.get<std::string>() == content, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  static constexpr int kCodes[16] = {200, 200, 200, 200, 200, 200, 200, 200,
                                     400, 401, 500, 404, 204, 502, 302, 201};
  Answer answer;
  answer.code = kCodes[data[0] & 0x0F];
  answer.body_broken = (data[0] & 0x10) != 0;
  answer.status = std::to_string(answer.code) + " " + std::string(quillon::StandardStatusPhrase(answer.code));
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string content = "abc";
  if (const size_t nul = rest.find('\0'); nul != std::string_view::npos && nul < 300) {
    content = std::string(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  answer.body = std::string(rest);

  auto http = std::make_shared<CannedHttpClient>(answer);
  quillon::VESTRALClient client{"api.example.test", "4.2", [] { return std::string("tok"); }, http};
  const std::string name = "_acme-challenge.example.org.";

  // ExecuteTA itself.
  quillon::TransactionList ta;
  quillon::DeleteChallengeTA(ta, name, content);
  auto result = client.ExecuteTA(ta);
  static UnlessChecked delete_body;
  delete_body(http->last_body, content, [&] { CheckRequestBody(http->last_body, content, 2); });
  const std::string& body = answer.body;
  if (answer.code == 200) {
    if (answer.body_broken) {
      QUILLON_FUZZ_CHECK(!result.has_value(), "a broken body was taken");
    } else if (result) {
      auto json = quillon::DecodeJSON(body);
      QUILLON_FUZZ_CHECK(json.has_value() && (json->is_array() || json->is_null()), body);
      QUILLON_FUZZ_CHECK(result->NumResults() == (json->is_null() ? 0 : json->size()), body);
    } else {
      QUILLON_FUZZ_CHECK(StartsWith(result.error().message(), "unable to decode result as JSON: "),
                         result.error().message());
    }
  } else {
    QUILLON_FUZZ_CHECK(!result.has_value(), "status " + answer.status + " was taken for a success");
    const quillon::Error& e = result.error();
    if (answer.code == 400 || answer.code == 401 || answer.code == 500) {
      const quillon::ErrorKind& kind = answer.code == 400   ? quillon::InvalidRequest
                                       : answer.code == 401 ? quillon::AuthorizationError
                                                            : quillon::InternalServerError;
      // The client shows at most 2 KiB of the body, its controls escaped.
      QUILLON_FUZZ_CHECK(e.Is(kind) && e.message() == quillon::ShownText(body, 2048), e.message());
      // What a log line gets: UTF-8 without a control byte, a bounded length.
      QUILLON_FUZZ_CHECK(ValidUtf8(e.message()), e.message());
      const std::string& m = e.message();
      for (size_t i = 0; i < m.size(); ++i) {
        const auto c = static_cast<unsigned char>(m[i]);
        const bool c1 = c == 0xC2 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) <= 0x9F;
        QUILLON_FUZZ_CHECK(c >= 0x20 && c != 0x7F && !c1, m);
      }
      QUILLON_FUZZ_CHECK(
          e.message().size() <= 2048 + std::string_view("… (cut: 4294967296 bytes in all)").size(),
          e.message());
    } else {
      QUILLON_FUZZ_CHECK(e.Is(quillon::OtherUnexpectedResponseError) && e.message() == answer.status,
                         e.message());
    }
  }

  // The delete action decodes the answer's first two elements.
  auto cleaned = quillon::CleanChallenge(client, name, content);
  if (result && result->NumResults() >= 2) {
    if (!cleaned) {
      const std::string& m = cleaned.error().message();
      static constexpr std::string_view kHead = "decoding failed due to the following error(s):\n\n";
      QUILLON_FUZZ_CHECK(StartsWith(m, kHead), m);
      std::string_view lines = std::string_view(m).substr(kHead.size() - 1);
      while (!lines.empty()) {
        QUILLON_FUZZ_CHECK(StartsWith(lines, "\n'"), m);
        const size_t next = lines.find('\n', 1);
        lines = next == std::string_view::npos ? std::string_view() : lines.substr(next);
      }
    }
  } else {
    QUILLON_FUZZ_CHECK(!cleaned.has_value(), "a delete without two results succeeded");
  }

  // The create action succeeds exactly when the transaction does.
  auto deployed = quillon::DeployChallenge(client, name, content);
  QUILLON_FUZZ_CHECK(deployed.has_value() == result.has_value(), body);
  static UnlessChecked create_body;
  create_body(http->last_body, content, [&] {
    auto created = quillon::DecodeJSON(http->last_body);
    QUILLON_FUZZ_CHECK(created.has_value() && created->is_array() && created->size() == 6, http->last_body);
    if (ValidUtf8(content)) {
      const auto& data_field = (*created)[5]["new"]["data"];
      QUILLON_FUZZ_CHECK(
          data_field.is_string() && data_field.get<std::string>() == quillon::QuoteChallengeText(content),
          http->last_body);
    }
  });
  return 0;
}
