// The test helpers that are the same on every platform.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillon::testing {

RunResult RunHook(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{QUILLON_HOOK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, options);
}

// Each round reads the whole log again, so a text written in two pieces is still found. A timeout
// of zero returns false without looking.
bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    // The program may have written the text and ended after the read above, so the finished log is
    // read once more.
    if (!running()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string BackgroundProcess::output() const { return ReadFile(log_path_); }

bool NetnsRequired() {
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("QUILLON_REQUIRE_NETNS");
  // Only these exact values count: CI=1 or CI=TRUE does not.
  return (ci != nullptr && std::string(ci) == "true") ||
         (required != nullptr && std::string(required) == "1");
}

}  // namespace quillon::testing
