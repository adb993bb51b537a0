// A challenge provider that keeps its records in memory, for tests that
// plug it in where the VESTRAL provider stands. It notes every call, and a
// test can make its writes or removals fail: a refused write stores
// nothing, any other failed write stores the record all the same, as when
// the answer was lost after the work was done. Any thread may call it (a
// test's nameserver reads what it holds).
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "challenge_provider.h"
#include "text/ascii.h"
#include "text/error.h"

namespace quillon::testing {

// The failure of a write that the service refused: nothing was written.
inline constexpr ErrorKind kFakeRefused{"refused"};

class FakeProvider final : public ChallengeProvider {
 public:
  struct Call {
    std::string action;  // "write", "remove", "list" or "check"
    std::string name;
    std::string content;
    bool operator==(const Call&) const = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
      *os << c.action << "(" << c.name << ", " << c.content << ")";
    }
  };

  // From now on every write, or every removal, fails with the error.
  void FailWrites(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    write_error_ = std::move(error);
  }
  void FailRemovals(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    remove_error_ = std::move(error);
  }

  Status WriteChallenge(const std::string& name, const std::string& content) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({"write", name, content});
    if (write_error_ && write_error_->Is(kFakeRefused)) return Fail(*write_error_);
    records_.emplace_back(name, content);
    if (write_error_) return Fail(*write_error_);
    return {};
  }

  Status RemoveChallenge(const std::string& name, const std::string& content) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({"remove", name, content});
    if (remove_error_) return Fail(*remove_error_);
    std::erase_if(records_, [&](const auto& r) { return SameName(r.first, name) && r.second == content; });
    return {};
  }

  Result<std::vector<std::string>> ListChallenges(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({"list", name, ""});
    return TextsAtLocked(name);
  }

  Status CheckAccess(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({"check", name, ""});
    return {};
  }

  bool MayHaveWritten(const Error& error) const override { return !error.Is(kFakeRefused); }

  std::string ShownHost() const override { return "fake.example"; }

  // The calls so far, in order.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The texts it holds at the name, without noting a call.
  std::vector<std::string> TextsAt(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return TextsAtLocked(name);
  }

 private:
  static bool SameName(const std::string& a, const std::string& b) { return EqualsIgnoringAsciiCase(a, b); }

  std::vector<std::string> TextsAtLocked(const std::string& name) const {
    std::vector<std::string> texts;
    for (const auto& [at, text] : records_) {
      if (SameName(at, name)) texts.push_back(text);
    }
    return texts;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> records_;  // name, text; guarded by mu_
  std::vector<Call> calls_;                                   // guarded by mu_
  std::optional<Error> write_error_;                          // guarded by mu_
  std::optional<Error> remove_error_;                         // guarded by mu_
};

}  // namespace quillon::testing
