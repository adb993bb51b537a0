// Helpers for tests that run programs: run one to its end under a time
// limit, or keep one running in the background; temporary folders; the
// private network namespace check.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillon::testing {

struct RunResult {
  int status = -1;         // exit status, or 128+signal
  bool timed_out = false;  // killed at the time limit
  std::string out;         // standard output
  std::string err;         // standard error
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  // Variables to set (or, with nullopt, to remove) on top of the
  // environment of the test process.
  std::map<std::string, std::optional<std::string>> env;
  // Start with an empty environment (plus env) instead.
  bool clear_env = false;
  std::string cwd;  // empty: the test's own
  std::chrono::milliseconds timeout{60000};
};

// Runs argv[0] (a path) with the arguments and collects its output. Runs
// may be started side by side from several threads.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the hook program built with the tests.
RunResult RunHook(const std::vector<std::string>& args, const RunOptions& options = {});

// A program running in the background for the length of a test. Its
// output goes to a file; the destructor kills it and waits for it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running();
  // Waits until the combined output contains the text, up to the timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string output() const;  // standard output and standard error so far
  void Stop();                 // SIGTERM, then SIGKILL after 2 s
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string log_path_;
};

// A fresh folder removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Where the programs under test and the source tree are. They are defined
// in a file that tests/CMakeLists.txt generates, so that no other test file
// depends on the folder the tree was checked out in.
extern const char* const kHookBinaryPath;
extern const char* const kSourceDirPath;
// The man page the build writes, quillon_simple-acme.1; beside it, as
// quillon_simple-acme.1.txt, its text where groff is installed.
extern const char* const kManPagePath;
#ifdef QUILLON_HAVE_STANDIN
extern const char* const kStandinBinaryPath;
#endif

// Non-empty with the reason when this process is not in the private
// network namespace of scripts/in-netns.sh.
std::string NetnsUnavailableReason();

// Whether a test that cannot have its namespace fails instead of skipping:
// in CI (CI=true) and under scripts/test.sh (QUILLON_REQUIRE_NETNS=1).
bool NetnsRequired();

// Waits until a TCP port on the address accepts connections.
bool WaitForTcpPort(const std::string& address, int port, std::chrono::milliseconds timeout);

}  // namespace quillon::testing

#define QUILLON_HOOK_BINARY (::quillon::testing::kHookBinaryPath)
#define QUILLON_SOURCE_DIR (::quillon::testing::kSourceDirPath)
#ifdef QUILLON_HAVE_STANDIN
#define QUILLON_STANDIN_BINARY (::quillon::testing::kStandinBinaryPath)
#endif

// A test that needs the private network namespace starts with this: it
// skips without one, or fails where NetnsRequired() says so.
#define QUILLON_REQUIRE_NETNS()                                                                   \
  do {                                                                                            \
    const std::string reason_ = ::quillon::testing::NetnsUnavailableReason();                     \
    if (reason_.empty()) break;                                                                   \
    if (::quillon::testing::NetnsRequired()) {                                                    \
      FAIL() << "this test needs a private network namespace and has none: " << reason_           \
             << " (CI=true or QUILLON_REQUIRE_NETNS=1 makes that a failure; unset both to skip)"; \
    }                                                                                             \
    GTEST_SKIP() << "skipped: " << reason_;                                                       \
  } while (0)
