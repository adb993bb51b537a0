// The doctor's findings: its lines, and the count of its problems.
//
// A problem is a 💀 line and counts; a ⚠️ line is worth knowing and does
// not.
#pragma once

#include <string_view>

#include "debug.h"

namespace quillon {

class Findings {
 public:
  explicit Findings(const DebugPrintfFunc& printer) : printer_(printer) {}

  template <typename... Args>
  void Line(std::string_view format, const Args&... args) const {
    printer_(format, args...);
  }
  // A 💀 line.
  template <typename... Args>
  void Problem(std::string_view format, const Args&... args) {
    ++problems_;
    printer_(format, args...);
  }
  // Problems whose 💀 lines someone else printed (the wait's time-outs).
  void Count(int n) { problems_ += n; }

  const DebugPrintfFunc& printer() const { return printer_; }
  int problems() const { return problems_; }

 private:
  const DebugPrintfFunc& printer_;
  int problems_ = 0;
};

}  // namespace quillon
