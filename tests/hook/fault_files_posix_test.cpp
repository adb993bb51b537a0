// Credentials files that cannot serve: the hook reports each candidate it
// could not use with the reason, ends with the one fatal line, status 1,
// quickly, and never shows the token. The runs give no token option, so the
// file search is the only way to a configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/fault_hook.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kNoSuitable = "unable to find a suitable config file";

RunResult DeleteWithConfig(const std::string& config, milliseconds limit = seconds(30),
                           const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(),
              {QUILLON_HOOK_BINARY, "delete", "--config", config, kChallengeDomain, "x", kChallengeText});
  return quillon::testing::Run(argv, HookEnvironment("", limit));
}

// The progress lines after the version line, without their time stamps.
std::vector<std::string> ProgressMessages(const std::string& err) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find("\nquillon ", at);
    std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("quillon ", 0) == 0 && line.size() > 28) out.push_back(line.substr(28));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The run tried the file, then the file's name inside it as a folder, and
// gave up; first_failure is the report about the file itself.
void ExpectNoUsableFile(const RunResult& r, const std::string& path, const std::string& first_failure,
                        milliseconds bound) {
  SCOPED_TRACE(Transcript(r));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalMessage(r.err), kNoSuitable);
  EXPECT_LT(r.elapsed, bound);
  EXPECT_EQ(r.out, "");
  const auto messages = ProgressMessages(r.err.substr(0, r.err.rfind('\n', r.err.size() - 2) + 1));
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1].substr(0, first_failure.size()), first_failure);
  EXPECT_EQ(messages[2].rfind("unable to open config file: " + path + "/drumlin_client.ini, skipping: open " +
                                  path + "/drumlin_client.ini: ",
                              0),
            0u)
      << messages[2];
  EXPECT_EQ(r.err.find(kDistinctiveToken), std::string::npos);
}

TEST(FaultFilesTest, FilesThatAreNoCredentials) {
  TempDir dir;
  const std::string folder = dir.path() + "/a-folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string fifo = dir.path() + "/a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir.Write("empty.ini", "");
  // Binary bytes: NULs, control characters, invalid UTF-8, no line ends.
  std::string binary;
  std::mt19937 random(20261231);
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(random() % 256);
  for (char& c : binary) {
    if (c == '\n' || c == '=' || c == ':' || c == '[') c = '\x01';
  }
  binary = std::string(
               "\x7f"
               "ELF\x02\x01\x01",
               7) +
           binary;
  const std::string binary_file = dir.Write("binary.ini", binary);

  const struct {
    const char* what;
    std::string path;
    std::string first_failure;
  } cases[] = {
      // A folder opens on POSIX systems and fails at its first read.
      {"folder", folder, "unable to parse config file " + folder + ": read " + folder + ": is a directory"},
      // A FIFO would block the open until someone writes to it.
      {"fifo", fifo,
       "unable to open config file: " + fifo + ", skipping: open " + fifo + ": not a regular file"},
      {"device", "/dev/zero",
       "unable to open config file: /dev/zero, skipping: open /dev/zero: not a regular file"},
      {"empty", empty,
       "unable to parse config file " + empty +
           ": INI file does not contain an endpoint in the DEFAULT section"},
      {"binary", binary_file,
       "unable to parse config file " + binary_file + ": key-value delimiter not found: line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectNoUsableFile(DeleteWithConfig(c.path), c.path, c.first_failure, seconds(10));
  }
}

// Root reads any file whatever its mode, so the run gives up the
// capabilities that let it.
TEST(FaultFilesTest, UnreadableFile) {
  TempDir dir;
  const std::string path = WriteCredentials(dir, "127.0.0.1:1");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const std::vector<std::string> no_override = {"/usr/bin/setpriv",
                                                "--bounding-set=-dac_override,-dac_read_search", "--"};
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const RunResult probe =
      quillon::testing::Run({no_override[0], no_override[1], no_override[2], "/bin/cat", path});
  if (probe.status == 0) GTEST_SKIP() << "the file stays readable without DAC capabilities here";
  ExpectNoUsableFile(
      DeleteWithConfig(path, seconds(30), no_override), path,
      "unable to open config file: " + path + ", skipping: open " + path + ": permission denied",
      seconds(10));
}

// 50 MB: thousands of sections and a long tail of keys. The file is read
// whole and fails only at its last section, which lacks its token.
TEST(FaultFilesTest, FiftyMegabyteFile) {
  TempDir dir;
  const std::string path = dir.path() + "/big.ini";
  {
    std::ofstream out(path, std::ios::binary);
    out << "endpoint = s0\n";
    const std::string filler(120, 'x');
    size_t written = 0;
    int section = 0;
    while (written < 50u * 1024 * 1024) {
      std::string block = "[s" + std::to_string(section++) + "]\ntoken = " + kDistinctiveToken + "\n";
      for (int k = 0; k < 100; ++k) block += "key" + std::to_string(k) + " = " + filler + "\n";
      out << block;
      written += block.size();
    }
    out << "[last]\nbase_url = example.test\n";
  }
  const RunResult r = DeleteWithConfig(path, seconds(120));
  ExpectNoUsableFile(
      r, path,
      "unable to parse config file " + path + ": INI file does not contain a token value in section: last",
      seconds(60));
}

}  // namespace
}  // namespace quillon::testing
