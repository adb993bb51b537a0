#include "vestral/vestral_client.h"

#include "challenge_provider.h"
#include "text/quoted_text.h"

namespace quillon {
namespace {

// How much of an error answer's body its error text shows. The text ends
// up in one line of the log, so control characters in it are escaped too.
constexpr size_t kShownErrorBodyBytes = 2048;

void AppendMapMember(std::string& out, const char* key, const std::optional<TAStatementDataMap>& map) {
  if (!map || map->empty()) return;
  out += ',';
  AppendJSONString(out, key);
  out += ":{";
  bool first = true;
  // std::map keeps its keys in byte order, as the request needs.
  for (const auto& [k, v] : *map) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    AppendJSON(out, v);
  }
  out += '}';
}

}  // namespace

// ---- Transactions ----------------------------------------------------------

void TransactionEntry::AppendJSON(std::string& out) const {
  const TAStatement& s = statement_;
  out += '{';
  if (!s.Idx.empty()) {
    out += "\"idx\":";
    AppendJSONString(out, s.Idx);
    out += ',';
  }
  out += "\"name\":";
  AppendJSONString(out, s.Name);
  AppendMapMember(out, "old", s.Old);
  AppendMapMember(out, "new", s.New);
  AppendMapMember(out, "inner_join_ref", s.InnerJoinRef);
  AppendMapMember(out, "when", s.When);
  out += '}';
}

std::string TransactionEntry::AsPart() const {
  std::string out;
  AppendJSON(out);
  return out;
}

void TransactionList::AddEntries(std::vector<TransactionEntry> entries) {
  for (auto& e : entries) entries_.push_back(std::move(e));
}

std::string TransactionList::AsRequestBody() const {
  std::string out = "[";
  bool first = true;
  for (const auto& e : entries_) {
    if (!first) out += ',';
    first = false;
    e.AppendJSON(out);
  }
  out += ']';
  return out;
}

// ---- The client --------------------------------------------------------------

HttpInterceptor MakeAuthInterceptor(std::string base_uri, GetSessionToken token) {
  // The API host as the transaction URL names it: a host written with a
  // path or a final slash behind it is still that host.
  std::string api_authority = UrlAuthority("https://" + base_uri).value_or(base_uri);
  return [api_authority = std::move(api_authority), token = std::move(token)](HttpRequest& request,
                                                                              const RoundTripFunc& next) {
    request.AddHeader("Content-Type", "application/json");
    // The token goes only to the API host: a redirect elsewhere gets none.
    // The client notes it as a secret of the request: no text made from the
    // answer, nor any error text, shows it or an echo of it.
    const auto authority = UrlAuthority(request.url);
    if (authority && SameHttpsAuthority(*authority, api_authority)) {
      request.AddHeader("Authorization", "Bearer " + (token ? token() : std::string()));
    }
    return next(request);
  };
}

std::shared_ptr<VESTRALClient> NewVESTRALClient(const VESTRALConfig& config,
                                                const HttpClientOptions& options) {
  auto client = std::make_shared<VESTRALClient>();
  client->BaseURI = config.BaseURI;
  client->APIVersion = config.APIVersion;
  client->SessionToken = config.SessionToken;
  client->Client = NewHttpClient(options, {MakeAuthInterceptor(config.BaseURI, config.SessionToken)});
  return client;
}

HttpClientOptions VESTRALHttpOptions() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.keep_alive_idle = std::chrono::seconds(30);
  options.idle_connection_timeout = std::chrono::seconds(90);
  options.tls_handshake_timeout = std::chrono::seconds(10);
  // 60 s: the bound the hook's time budget counts on.
  options.overall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProviderRequestBound);
  options.max_redirects = 10;
  options.max_body_bytes = size_t{16} << 20;
  return options;
}

std::shared_ptr<VESTRALClient> NewVESTRALClient(const VESTRALConfig& config) {
  return NewVESTRALClient(config, VESTRALHttpOptions());
}

Result<TAResult> VESTRALClient::ExecuteTA(const Transaction& transaction) const {
  if (transaction.NumEntries() == 0) return TAResult{};

  HttpRequest request;
  request.method = "POST";
  // Host and version go in as they are, without escaping.
  request.url = "https://" + BaseURI + "/api/" + APIVersion + "/wapi/transaction/execute";
  request.body = transaction.AsRequestBody();

  // The client reads every answer body to its end and closes the answer
  // before it returns; nothing of the exchange outlives this call.
  auto response = Client->Do(std::move(request));
  if (!response) return Fail(std::move(response.error()));

  switch (response->status_code) {
    case 200: {
      if (response->body_error) return Fail(std::move(*response->body_error));
      auto decoded = DecodeJSON(response->body);
      if (!decoded) {
        std::string text = "unable to decode result as JSON: " + decoded.error().message();
        return Fail(Error::Wrap(std::move(text), {std::move(decoded.error())}));
      }
      if (decoded->is_null()) return TAResult{};
      if (!decoded->is_array()) {
        Error cause("cannot decode a JSON " + std::string(decoded->type_name()) + " as a list of results");
        std::string text = "unable to decode result as JSON: " + cause.message();
        return Fail(Error::Wrap(std::move(text), {std::move(cause)}));
      }
      std::vector<JsonValue> results;
      results.reserve(decoded->size());
      for (auto& v : *decoded) results.push_back(std::move(v));
      return TAResult(std::move(results));
    }
    case 400:
    case 401:
    case 500: {
      // The body as far as it arrived; a broken body is not reported.
      std::string text = ShownText(response->body, kShownErrorBodyBytes);
      const ErrorKind& kind = response->status_code == 400   ? InvalidRequest
                              : response->status_code == 401 ? AuthorizationError
                                                             : InternalServerError;
      return Fail(Error::Of(kind, std::move(text)));
    }
    default:
      // The reason phrase is the server's text too.
      return Fail(Error::Of(OtherUnexpectedResponseError, ShownText(response->status, kShownErrorBodyBytes)));
  }
}

}  // namespace quillon
