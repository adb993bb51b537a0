// text/: errors, ASCII and UTF-8, quoted and JSON text, URL syntax, shown text; knows no OS, network or hook.
//
// The program's one error type: a finished message, an optional identity for
// the fixed errors that callers must recognise, and the errors it wraps.
// An error that adds context wraps its cause, and Is() finds a fixed error
// anywhere in that chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quillon {

// Identity of a fixed error. Compared by address: every constant of this
// type is a distinct kind, whatever its text.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // A plain error with a finished message.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The fixed error of a kind, with the kind's own text.
  static Error Of(const ErrorKind& kind) { return Of(kind, std::string(kind.text())); }
  // An error of a kind whose text is given (for example a response body).
  static Error Of(const ErrorKind& kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = &kind;
    return e;
  }
  // An error with a new message that wraps one or more causes; each cause
  // stays recognisable through Is().
  static Error Wrap(std::string message, std::vector<Error> causes) {
    Error e(std::move(message));
    for (auto& c : causes) e.causes_.push_back(std::make_shared<const Error>(std::move(c)));
    return e;
  }

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }

  // True when this error or any error it wraps is of the kind.
  bool Is(const ErrorKind& kind) const { return Find(kind) != nullptr; }

  // The first error of the kind in the chain, this one first, then its
  // causes depth first; null when there is none. For the text a cause of
  // a known kind carries.
  const Error* Find(const ErrorKind& kind) const {
    if (kind_ == &kind) return this;
    for (const auto& c : causes_) {
      if (const Error* found = c->Find(kind)) return found;
    }
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::vector<std::shared_ptr<const Error>> causes_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

// Operations return their result or an error.
template <typename T>
using Result = tl::expected<T, Error>;
// For operations that return nothing but may fail.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace quillon
