// An output stream that keeps what is written to it, for tests that run
// code in-process and compare its output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace quillon::testing {

class CaptureStream final : public OutputStream {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += bytes;
    ++writes_;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Number of Write calls so far.
  int writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
  int writes_ = 0;    // guarded by mu_
};

}  // namespace quillon::testing
