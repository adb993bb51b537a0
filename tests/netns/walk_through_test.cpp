// The first run as README.md shows it, against the stand-in service at the
// built-in production host, with the sample credentials file filled in as
// the README says: the Linux commands of "First run" one after another
// through the shell, each ending with status 0; the Windows commands the
// same apart from the two paths; the lines the README shows found, in
// their order, in what the last command printed; and the argument patterns
// of its simple-acme command run as simple-acme runs them. The commands
// and lines are read from the README itself, between the marker lines
// "<!-- first-run: NAME -->" and the end of the fenced block after each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::testing::HasSubstr;
using testing::HookStandin;
using testing::HookStandinSetup;
using ::testing::Not;
using testing::ReadFile;
using testing::RunResult;

const std::string kToken = "tokW-walk-through-R4nV8cX2";
const std::string kDomain = "www.example.com";

// Where the README puts the program and the credentials file on Windows.
const std::string kWindowsProgram = R"("C:\Program Files\quillon\quillon_simple-acme.exe")";
const std::string kWindowsCredentials = R"(C:\ProgramData\quillon\drumlin_client.ini)";
// And on Linux.
const std::string kLinuxProgram = "quillon_simple-acme";
const std::string kLinuxCredentials = "~/.config/drumlin_client.ini";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The lines of the fenced block that follows the marker of this name.
std::vector<std::string> Block(const std::string& readme, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(readme);
  std::string line;
  while (std::getline(in, line) && line != "<!-- first-run: " + name + " -->") {
  }
  if (!std::getline(in, line) || !line.starts_with("```")) return {};
  while (std::getline(in, line) && line != "```") lines.push_back(line);
  return lines;
}

// Whether the line as the README shows it, "…" standing for any text,
// is the line printed.
bool Shows(const std::string& shown, const std::string& printed) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  size_t start = 0;
  for (size_t at; (at = shown.find("…", start)) != std::string::npos; start = at + std::string("…").size()) {
    pattern += std::regex_replace(shown.substr(start, at - start), special, "\\$&") + ".*";
  }
  pattern += std::regex_replace(shown.substr(start), special, "\\$&");
  return std::regex_match(printed, std::regex(pattern));
}

// The words of a cmd.exe command line (joined at its "^" line ends), a
// quoted word without its quotes.
std::vector<std::string> Words(const std::vector<std::string>& lines) {
  std::string text;
  for (std::string line : lines) {
    if (line.ends_with(" ^")) line.resize(line.size() - 2);
    text += line + " ";
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  return words;
}

class WalkThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    HookStandinSetup setup;
    setup.tokens = {kToken};
    setup.zones = JsonValue::array({
        // The top-level domain, for the doctor's CAA walk.
        {{"name", "com."},
         {"nameservers", JsonValue::array({{{"name", "ns1.example.com."}, {"address", "127.0.0.11"}}})}},
        {{"name", "example.com."},
         {"nameservers", JsonValue::array({{{"name", "ns1.example.com."}, {"address", "127.0.0.11"}},
                                           {{"name", "ns2.example.com."}, {"address", "127.0.0.12"}}})}},
    });
    setup.resolver = "127.0.0.11";
    standin_ = std::make_unique<HookStandin>(setup);
    ASSERT_EQ(standin_->error(), "") << standin_->output();

    readme_ = ReadFile(std::string(QUILLON_SOURCE_DIR) + "/README.md");
    // The sample, copied and filled in: the token between backticks, at
    // the production host of this build.
    std::string sample = ReadFile(std::string(QUILLON_SOURCE_DIR) + "/packaging/drumlin_client.ini.sample");
    ASSERT_THAT(sample, HasSubstr("REPLACE-WITH-YOUR-PRODUCTION-TOKEN"));
    sample = Replaced(sample, "REPLACE-WITH-YOUR-PRODUCTION-TOKEN", "`" + kToken + "`");
    sample = Replaced(sample, "base_url = vestral.example.com\n", "base_url = " QUILLON_PROD_HOST "\n");
    mkdir((standin_->home() + "/.config").c_str(), 0700);
    credentials_ = standin_->home() + "/.config/drumlin_client.ini";
    std::ofstream(credentials_) << sample;
    ASSERT_EQ(chmod(credentials_.c_str(), 0600), 0);
  }

  // The environment of the hook's runs, the program found on PATH.
  testing::RunOptions Options() const {
    testing::RunOptions options = standin_->HookOptions();
    const std::string program = QUILLON_HOOK_BINARY;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = program.substr(0, program.rfind('/')) + ":" + (path ? path : "/usr/bin:/bin");
    return options;
  }

  bool Holds(const std::string& data) const {
    auto records = standin_->Get("/_standin/records");
    EXPECT_TRUE(records.has_value()) << records.error().message();
    return records && records->dump().find(data) != std::string::npos;
  }

  std::unique_ptr<HookStandin> standin_;
  std::string readme_;
  std::string credentials_;
};

TEST_F(WalkThroughTest, FirstRunAsTheReadmeShowsIt) {
  const std::vector<std::string> windows = Block(readme_, "windows");
  const std::vector<std::string> linux = Block(readme_, "linux");
  const std::vector<std::string> shown = Block(readme_, "output");
  ASSERT_FALSE(linux.empty()) << "no fenced block after <!-- first-run: linux --> in README.md";
  ASSERT_FALSE(shown.empty()) << "no fenced block after <!-- first-run: output --> in README.md";

  // The Windows commands are the Linux ones, but for where the program and
  // the file are.
  ASSERT_EQ(windows.size(), linux.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(windows[i]);
    EXPECT_TRUE(windows[i].starts_with(kWindowsProgram + " "));
    EXPECT_EQ(Replaced(Replaced(windows[i], kWindowsProgram, kLinuxProgram), kWindowsCredentials,
                       kLinuxCredentials),
              linux[i]);
  }

  RunResult last;
  for (const std::string& command : linux) {
    SCOPED_TRACE(command);
    last = testing::Run({"/bin/sh", "-c", command}, Options());
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_THAT(last.out + last.err, Not(HasSubstr(kToken)));
  }

  // The lines shown, as this host prints them, each found after the one
  // before it.
  std::vector<std::string> printed;
  std::istringstream out(last.out);
  for (std::string line; std::getline(out, line);) printed.push_back(line);
  size_t next = 0;
  for (std::string line : shown) {
    line = Replaced(line, kWindowsCredentials, credentials_);
    line = Replaced(line, "quillon_simple-acme.exe", "quillon_simple-acme");
    line = Replaced(line, "vestral.example.com", QUILLON_PROD_HOST);
    while (next < printed.size() && !Shows(line, printed[next])) ++next;
    EXPECT_LT(next, printed.size()) << "the README shows\n  " << line
                                    << "\nwhich the last command did not print "
                                    << "(in this order):\n"
                                    << last.out;
    if (next == printed.size()) break;
    ++next;
  }
  EXPECT_FALSE(Holds("quillon-doctor-")) << "the write test left its record";
}

TEST_F(WalkThroughTest, ArgumentPatternsRunAsSimpleAcmeRunsThem) {
  const std::vector<std::string> words = Words(Block(readme_, "simple-acme"));
  ASSERT_FALSE(words.empty()) << "no fenced block after <!-- first-run: simple-acme --> in README.md";
  std::map<std::string, std::string> given;
  for (size_t i = 1; i + 1 < words.size(); i += 2) given[words[i]] = words[i + 1];
  EXPECT_EQ(words[0], "wacs.exe");
  EXPECT_EQ(given["--host"], kDomain);
  // The scripts are the program where the README installs it.
  const std::string program = kWindowsProgram.substr(1, kWindowsProgram.size() - 2);
  EXPECT_EQ(given["--validationpreparescript"], program);
  EXPECT_EQ(given["--validationcleanupscript"], program);

  const std::string challenge = "walk-through-Yb3Nq8Lm2Vx7Kc4Tz9Pw";
  const auto run = [&](const std::string& pattern) {
    std::string arguments = Replaced(pattern, kWindowsCredentials, credentials_);
    arguments = Replaced(arguments, "{Identifier}", kDomain);
    arguments = Replaced(arguments, "{RecordName}", "_acme-challenge." + kDomain);
    arguments = Replaced(arguments, "{Token}", challenge);
    return testing::RunHook(Words({arguments}), Options());
  };
  RunResult created = run(given["--validationpreparescriptarguments"]);
  EXPECT_EQ(created.status, 0) << created.err;
  // A run that went well writes nothing that simple-acme logs as an error.
  EXPECT_EQ(created.err, "");
  EXPECT_THAT(created.out,
              HasSubstr("✅ [_acme-challenge." + kDomain + ".] Challenge is available on ns2.example.com."));
  EXPECT_TRUE(Holds(challenge));

  RunResult removed = run(given["--validationcleanupscriptarguments"]);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(Holds(challenge));
  EXPECT_THAT(created.out + created.err + removed.out + removed.err, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace quillon
