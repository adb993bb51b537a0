// The handle on the VESTRAL API: its configuration, the HTTPS client that
// adds the JSON content type and the bearer token to every request, and the
// posting of transactions.
//
// A transaction is one POST whose body is a JSON array of statements; the
// service answers with one result per statement, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "text/error.h"
#include "text/json_writer.h"

namespace quillon {

// Returns the bearer token; called anew for every request sent.
using GetSessionToken = std::function<std::string()>;

struct VESTRALConfig {
  std::string BaseURI;     // API host, optionally ":port", no scheme
  std::string APIVersion;  // "4.2" unless overridden
  GetSessionToken SessionToken;
};

// ---- Transactions ----------------------------------------------------------

// Parameters of a statement by key; values are texts or lists of texts.
using TAStatementDataMap = std::map<std::string, JsonValue>;

// One statement. Written as a JSON object with the members in field order:
// "idx" only when not empty, "name" always, each map only when it exists
// and holds a key.
struct TAStatement {
  std::string Idx{};   // label, unique within the transaction
  std::string Name{};  // API function, e.g. "dns.record.list"
  std::optional<TAStatementDataMap> Old{};
  std::optional<TAStatementDataMap> New{};
  std::optional<TAStatementDataMap> InnerJoinRef{};
  std::optional<TAStatementDataMap> When{};
};

// An element of a transaction list; a statement is its only kind.
class TransactionEntry {
 public:
  TransactionEntry(TAStatement statement) : statement_(std::move(statement)) {}  // NOLINT
  // The JSON text of the entry.
  std::string AsPart() const;
  // Appends the JSON object of the entry.
  void AppendJSON(std::string& out) const;
  const TAStatement& statement() const { return statement_; }

 private:
  TAStatement statement_;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  // Appends the entries at the end, in the order given.
  virtual void AddEntries(std::vector<TransactionEntry> entries) = 0;
  // The JSON array of all entries: the request body.
  virtual std::string AsRequestBody() const = 0;
  virtual size_t NumEntries() const = 0;
};

class TransactionList final : public Transaction {
 public:
  void AddEntries(std::vector<TransactionEntry> entries) override;
  std::string AsRequestBody() const override;
  size_t NumEntries() const override { return entries_.size(); }

 private:
  std::vector<TransactionEntry> entries_;
};

// The decoded answer of a successful transaction: element i is the result
// of statement i.
class TAResult {
 public:
  TAResult() = default;
  explicit TAResult(std::vector<JsonValue> results) : results_(std::move(results)) {}
  const JsonValue& operator[](size_t i) const { return results_.at(i); }
  const std::vector<JsonValue>& results() const { return results_; }
  size_t NumResults() const { return results_.size(); }

 private:
  std::vector<JsonValue> results_;
};

// The kinds of a failed answer; the error's text is the answer's body (or,
// for the last kind, its status).
inline constexpr ErrorKind InvalidRequest{"invalid request"};
inline constexpr ErrorKind AuthorizationError{"authorization error"};
inline constexpr ErrorKind InternalServerError{"internal server error"};
inline constexpr ErrorKind OtherUnexpectedResponseError{"unexpected response"};

// ---- The client --------------------------------------------------------------

class VESTRALClient {
 public:
  std::string BaseURI;
  std::string APIVersion;
  GetSessionToken SessionToken;
  std::shared_ptr<HttpClient> Client;

  // Posts the transaction and classifies the answer: only status 200 with a
  // JSON array (or null) is a success. An empty list sends nothing.
  Result<TAResult> ExecuteTA(const Transaction& transaction) const;
};

// The transport limits the API is used with: 30 s to connect, keep-alive
// after 30 s, idle connections closed after 90 s, 10 s for the TLS
// handshake, 60 s per request, 10 redirects, 16 MiB of answer.
HttpClientOptions VESTRALHttpOptions();

// Makes the client with VESTRALHttpOptions; contacts nothing and cannot fail.
std::shared_ptr<VESTRALClient> NewVESTRALClient(const VESTRALConfig& config);
// The same with other transport limits (for tests of the limits).
std::shared_ptr<VESTRALClient> NewVESTRALClient(const VESTRALConfig& config,
                                                const HttpClientOptions& options);

// The interceptor that puts "Content-Type: application/json" and, for
// requests to the API host, "Authorization: Bearer TOKEN" on every request.
HttpInterceptor MakeAuthInterceptor(std::string base_uri, GetSessionToken token);

}  // namespace quillon
