// Running the hook program against a faulty world: a credentials file that
// points at a test server, an environment of the test's own (nothing from
// the developer's shell leaks in), and checks on what the run left on its
// two streams.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quillon::testing {

// A token no output has any business containing.
inline constexpr const char* kDistinctiveToken = "tok-Qz7Xv2Lr9Kp4-distinctive";
inline constexpr const char* kChallengeDomain = "example.test";
inline constexpr const char* kChallengeName = "_acme-challenge.example.test.";
inline constexpr const char* kChallengeText = "Zm9vYmFyLWNoYWxsZW5nZS10ZXh0LWZvci10aGUtdGVzdHM";

// A credentials file whose default endpoint reaches base_url with the token.
std::string WriteCredentials(const TempDir& dir, const std::string& base_url,
                             const std::string& token = kDistinctiveToken);

// Options for RunHook: an empty environment apart from PATH, the trusted
// certificate file (when given) and the extra variables.
RunOptions HookEnvironment(const std::string& ca_file, std::chrono::milliseconds timeout,
                           std::map<std::string, std::optional<std::string>> extra = {});

// The message of the first fatal line on standard error (the text after
// "HH:MM:SS file:line: "), or empty when there is none.
std::string FatalMessage(const std::string& err);

// Everything the run wrote, for failure messages.
std::string Transcript(const RunResult& r);

}  // namespace quillon::testing
