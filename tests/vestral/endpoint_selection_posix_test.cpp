// Endpoint and token selection: the token way with its keywords, the search
// for the credentials file with its progress lines, the errors of one
// candidate, and the process ending when nothing gives a configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "os/process.h"
#include "support/test_support.h"
#include "vestral/endpoint_selection.h"
#include "vestral/parse_ini.h"

namespace quillon {
namespace {

using ::quillon::testing::TempDir;

constexpr const char* kTokenVariable = "QUILLON_SELECTION_TEST_APITOKEN";

// Collects what the printer writes.
class CaptureStream final : public OutputStream {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += bytes;
  }
  // The messages, without the "quillon DATE TIME " prefix of each line.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text_.size()) {
      size_t nl = text_.find('\n', start);
      if (nl == std::string::npos) nl = text_.size();
      const std::string line = text_.substr(start, nl - start);
      constexpr size_t kPrefix = sizeof("quillon 2006/01/02 15:04:05 ") - 1;
      out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
      start = nl + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string ValidFile(const std::string& section, const std::string& token, const std::string& host = "") {
  std::string file = "endpoint = " + section + "\n[" + section + "]\ntoken = " + token + "\n";
  if (!host.empty()) file += "base_url = " + host + "\n";
  return file;
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    unsetenv(kTokenVariable);
    OptionStore& o = Options();
    o.Reset();
    o.Bind("config", OptionKind::kText, "");
    o.Bind("apiversion", OptionKind::kText, "4.2");
    o.SetStoreDefault("apiversion", "4.2");
    o.Bind("apitoken", OptionKind::kText, "");
    o.BindEnv("apitoken", {kTokenVariable});
    o.Bind("endpoint", OptionKind::kText, "");
    printer_ = MakeDebugFunc(true, capture_);
  }

  void TearDown() override {
    Options().Reset();
    unsetenv(kTokenVariable);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  // An environment with only these variables.
  static EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  std::vector<std::string> Messages() { return capture_->Messages(); }

  TempDir work_;  // the working directory of the test
  TempDir home_;
  std::string old_cwd_;
  std::shared_ptr<CaptureStream> capture_ = std::make_shared<CaptureStream>();
  DebugPrintfFunc printer_;
};

TEST_F(SelectionTest, CandidatePaths) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CredentialsFileCandidates(Env({{"HOME", "/home/u/"}, {"USERPROFILE", "/profile"}})),
            (V{"/home/u/.config/drumlin_client.ini", "drumlin_client.ini"}));
  EXPECT_EQ(CredentialsFileCandidates(Env({{"HOME", ""}, {"USERPROFILE", "/profile"}, {"HOMEDRIVE", "/d"}})),
            (V{"/profile/.config/drumlin_client.ini", "drumlin_client.ini"}));
  EXPECT_EQ(CredentialsFileCandidates(Env({{"HOMEDRIVE", "/d"}, {"HOMEPATH", "/users/u"}})),
            (V{"/d/users/u/.config/drumlin_client.ini", "drumlin_client.ini"}));
  EXPECT_EQ(CredentialsFileCandidates(Env({{"HOME", ""}, {"HOMEDRIVE", "/d"}, {"HOMEPATH", ""}})),
            (V{"drumlin_client.ini"}));
  EXPECT_EQ(CredentialsFileCandidates(Env({})), (V{"drumlin_client.ini"}));

  // With the config option nothing else is searched; the first candidate is
  // the value as given.
  Options().SetCommandLine("config", "./conf//x/../creds");
  EXPECT_EQ(CredentialsFileCandidates(Env({{"HOME", "/home/u"}})),
            (V{"./conf//x/../creds", "conf/creds/drumlin_client.ini"}));
  Options().SetCommandLine("config", "");
  EXPECT_EQ(CredentialsFileCandidates(Env({{"HOME", "/home/u"}})), (V{"", "drumlin_client.ini"}));
}

TEST_F(SelectionTest, MissingHomeFileFallsBackToWorkingDirectory) {
  work_.Write("drumlin_client.ini", ValidFile("p", "cwd-token", "cwd.example"));
  auto config = CmdParseAllVESTRALConfigs(printer_, Env({{"HOME", home_.path()}}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->BaseURI, "cwd.example");
  EXPECT_EQ(config->APIVersion, "4.2");
  EXPECT_EQ(config->SessionToken(), "cwd-token");
  const std::string home_file = home_.path() + "/.config/drumlin_client.ini";
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "unable to open config file: " + home_file + ", skipping: open " + home_file +
                                ": no such file or directory",
                            "✨ Using config file drumlin_client.ini",
                        }));
}

TEST_F(SelectionTest, HomeFileWinsAndLaterCandidatesAreNotRead) {
  home_.Write(".config/drumlin_client.ini", ValidFile("p", "home-token"));
  work_.Write("drumlin_client.ini", "broken\n");
  auto config = CmdParseAllVESTRALConfigs(printer_, Env({{"HOME", home_.path()}}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->BaseURI, "p");
  EXPECT_EQ(config->SessionToken(), "home-token");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"✨ Using config file " + home_.path() +
                                                  "/.config/drumlin_client.ini"}));
}

TEST_F(SelectionTest, WithoutHomeOnlyTheWorkingDirectoryIsSearched) {
  auto config =
      CmdParseAllVESTRALConfigs(printer_, Env({{"HOME", ""}, {"USERPROFILE", ""}, {"HOMEPATH", "/x"}}));
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(kErrNoSuitableConfig));
  EXPECT_EQ(config.error().message(), "unable to find a suitable config file");
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"unable to open config file: drumlin_client.ini, skipping: open "
                                      "drumlin_client.ini: no such file or directory"}));
}

TEST_F(SelectionTest, FileThatFailsToParseIsSkippedAsAWhole) {
  home_.Write(".config/drumlin_client.ini", "endpoint = p\n[p]\nbase_url = home.example\n[q]\ntoken = t\n");
  work_.Write("drumlin_client.ini", ValidFile("p", "cwd-token"));
  auto config = CmdParseAllVESTRALConfigs(printer_, Env({{"HOME", home_.path()}}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->BaseURI, "p");
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "unable to parse config file " + home_.path() +
                    "/.config/drumlin_client.ini: INI file does not contain a token value in section: p",
                "✨ Using config file drumlin_client.ini",
            }));
}

TEST_F(SelectionTest, ConfigOptionNamingABrokenFile) {
  home_.Write(".config/drumlin_client.ini", ValidFile("p", "home-token"));
  work_.Write("drumlin_client.ini", ValidFile("p", "cwd-token"));
  const std::string file = work_.Write("mine.ini", "[p\ntoken = t\n");
  Options().SetCommandLine("config", file);
  auto config = CmdParseAllVESTRALConfigs(printer_, Env({{"HOME", home_.path()}}));
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(kErrNoSuitableConfig));
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            // The error's text ends with the file line and its line end.
                            "unable to parse config file " + file + ": unclosed section: [p",
                            "unable to open config file: " + file + "/drumlin_client.ini, skipping: open " +
                                file + "/drumlin_client.ini: not a directory",
                        }));
}

TEST_F(SelectionTest, ConfigOptionNamingAFolder) {
  const std::string folder = work_.path() + "/creds";
  work_.Write("creds/drumlin_client.ini", ValidFile("p", "t", "folder.example"));
  Options().SetCommandLine("config", folder);
  auto config = CmdParseAllVESTRALConfigs(printer_, Env({}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->BaseURI, "folder.example");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "unable to parse config file " + folder + ": read " + folder + ": is a directory",
                            "✨ Using config file " + folder + "/drumlin_client.ini",
                        }));
}

// With a split printer, the lines about skipped files are failures only
// when no file can be used: before the file that is used they are
// progress, as on every run with a folder given as config.
TEST_F(SelectionTest, SkippedFilesAreFailuresOnlyWhenNoneIsUsable) {
  const std::string folder = work_.path() + "/creds";
  const std::string skipped_folder =
      "unable to parse config file " + folder + ": read " + folder + ": is a directory";
  const struct {
    const char* what;
    bool usable;
    std::vector<std::string> out;
    std::vector<std::string> err;
  } cases[] = {
      {"folder with the file",
       true,
       {skipped_folder, "✨ Using config file " + folder + "/drumlin_client.ini"},
       {}},
      {"folder without it",
       false,
       {},
       {skipped_folder, "unable to open config file: " + folder + "/drumlin_client.ini, skipping: open " +
                            folder + "/drumlin_client.ini: no such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    if (c.usable) work_.Write("creds/drumlin_client.ini", ValidFile("p", "t", "folder.example"));
    Options().SetCommandLine("config", folder);
    auto out = std::make_shared<CaptureStream>();
    auto err = std::make_shared<CaptureStream>();
    auto config = CmdParseAllVESTRALConfigs(MakeSplitDebugFunc(true, out, err), Env({}));
    EXPECT_EQ(config.has_value(), c.usable);
    EXPECT_EQ(out->Messages(), c.out);
    EXPECT_EQ(err->Messages(), c.err);
  }
}

TEST_F(SelectionTest, PercentInPathsIsPrintedUnchanged) {
  const std::string folder = work_.path() + "/100%s%d%%";
  work_.Write("100%s%d%%/drumlin_client.ini", ValidFile("p", "t"));
  work_.Write("bad%s.ini", "[%(x)s%d\n");
  for (const std::string& given : {folder, work_.path() + "/bad%s.ini"}) {
    Options().SetCommandLine("config", given);
    (void)CmdParseAllVESTRALConfigs(printer_, Env({}));
  }
  EXPECT_EQ(
      Messages(),
      (std::vector<std::string>{
          "unable to parse config file " + folder + ": read " + folder + ": is a directory",
          "✨ Using config file " + folder + "/drumlin_client.ini",
          "unable to parse config file " + work_.path() + "/bad%s.ini: unclosed section: [%(x)s%d",
          "unable to open config file: " + work_.path() + "/bad%s.ini/drumlin_client.ini, skipping: open " +
              work_.path() + "/bad%s.ini/drumlin_client.ini: not a directory",
      }));
}

TEST_F(SelectionTest, OneCandidateErrors) {
  // The path as given in the message, the cleaned path in the system's error.
  ASSERT_EQ(mkdir("sub", 0700), 0);
  auto missing = CmdParseVESTRALConfig("./sub//../sub/none.ini");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "unable to open config file: ./sub//../sub/none.ini, skipping: open sub/none.ini: no such file "
            "or directory");
  EXPECT_TRUE(missing.error().Is(kErrUnableToOpenConfig));
  EXPECT_FALSE(missing.error().Is(kErrUnableToParseConfig));

  work_.Write("sub/creds.ini", "endpoint = p\n[p]\n");
  auto broken = CmdParseVESTRALConfig("sub/./creds.ini");
  ASSERT_FALSE(broken);
  EXPECT_EQ(
      broken.error().message(),
      "unable to parse config file sub/./creds.ini: INI file does not contain a token value in section: p");
  EXPECT_TRUE(broken.error().Is(kErrUnableToParseConfig));
  EXPECT_TRUE(broken.error().Is(kErrNoTokenInSection));
  EXPECT_FALSE(broken.error().Is(kErrUnableToOpenConfig));

  // A file that cannot be opened for reading.
  if (geteuid() != 0) {
    const std::string locked = work_.Write("locked.ini", ValidFile("p", "t"));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    auto denied = CmdParseVESTRALConfig(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(),
              "unable to open config file: " + locked + ", skipping: open " + locked + ": permission denied");
  }
}

TEST_F(SelectionTest, FileWayChoosesTheSectionByTheEndpointOption) {
  work_.Write("drumlin_client.ini",
              "endpoint = prod\n[prod]\ntoken = pt\nbase_url = prod.example\n[test]\ntoken = tt\nbase_url = "
              "test.example:8443\n");
  Options().SetCommandLine("apiversion", "7.1");
  const struct {
    const char* endpoint;  // nullptr: not given
    std::string host;
    std::string token;
  } cases[] = {
      {nullptr, "prod.example", "pt"},
      {"test", "test.example:8443", "tt"},
      // Keywords mean nothing here: a missing section gives the production
      // host and an empty token.
      {"devel", QUILLON_PROD_HOST, ""},
      {"Test", QUILLON_PROD_HOST, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint ? c.endpoint : "(not given)");
    if (c.endpoint) Options().SetCommandLine("endpoint", c.endpoint);
    auto config = CmdParseAllVESTRALConfigs(printer_, Env({}));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->BaseURI, c.host);
    EXPECT_EQ(config->APIVersion, "7.1");
    EXPECT_EQ(config->SessionToken(), c.token);
  }
}

TEST_F(SelectionTest, TokenWayKeywords) {
  const struct {
    const char* endpoint;  // nullptr: not given
    std::optional<std::string> host;
  } cases[] = {
      {nullptr, QUILLON_PROD_HOST}, {"", QUILLON_PROD_HOST},       {"prod", QUILLON_PROD_HOST},
      {"test", QUILLON_TEST_HOST},  {"devel", QUILLON_DEVEL_HOST}, {"Prod", std::nullopt},
      {"prod ", std::nullopt},      {" test", std::nullopt},       {"p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint ? std::string("»") + c.endpoint + "«" : "(not given)");
    Options().Reset();
    Options().Bind("endpoint", OptionKind::kText, "");
    Options().Bind("apiversion", OptionKind::kText, "4.2");
    if (c.endpoint) Options().SetCommandLine("endpoint", c.endpoint);
    auto capture = std::make_shared<CaptureStream>();
    auto config = CmdConfigFromAPIToken("tok-123", MakeDebugFunc(true, capture));
    if (!c.host) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), std::string("unknown endpoint: ") + c.endpoint);
      EXPECT_TRUE(config.error().Is(kErrUnknownEndpoint));
      EXPECT_TRUE(capture->Messages().empty());
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->BaseURI, *c.host);
    EXPECT_EQ(config->APIVersion, "4.2");
    EXPECT_EQ(config->SessionToken(), "tok-123");
    EXPECT_EQ(capture->Messages(),
              (std::vector<std::string>{
                  "✨ Using VESTRAL API token from environment variable or commandline flag"}));
  }
}

TEST_F(SelectionTest, TokenWayTakesTheTokenAsGiven) {
  auto config = CmdConfigFromAPIToken("", printer_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->SessionToken(), "");
  std::string token = "first";
  auto captured = CmdConfigFromAPIToken(token, printer_);
  token = "second";
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->SessionToken(), "first");
}

// BuildLocalVestralClient, in a child process: it ends the process when no
// configuration can be built. Its progress goes to standard error here so
// that the parent can see it.
class BuildClientDeathTest : public SelectionTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SelectionTest::SetUp();
  }
  static void BuildAndExit() {
    BuildLocalVestralClient(MakeDebugFunc(true, StandardError()));
    ExitProcessNow(0);
  }
};

TEST_F(BuildClientDeathTest, EmptyTokenOnTheCommandLineCountsAndTheFileIsNotRead) {
  work_.Write("drumlin_client.ini", ValidFile("p", "file-token", "file.example"));
  Options().SetCommandLine("config", work_.path() + "/drumlin_client.ini");
  Options().SetCommandLine("apitoken", "");
  // Whatever the client constructor does afterwards, the selection's lines
  // come first.
  EXPECT_EXIT(
      BuildAndExit(), [](int) { return true; },
      "Using VESTRAL API token from environment variable or commandline flag\n"
      ".*🚀 VESTRAL client created \\(baseURI: »" QUILLON_PROD_HOST "«, apiVersion: »4.2«\\)");
}

TEST_F(BuildClientDeathTest, FileWayAnnouncesTheClient) {
  work_.Write("drumlin_client.ini", ValidFile("p", "file-token", "file.example:8443"));
  Options().SetCommandLine("config", "drumlin_client.ini");
  Options().SetCommandLine("apiversion", "5");
  EXPECT_EXIT(
      BuildAndExit(), [](int) { return true; },
      "Using config file drumlin_client.ini\n.*🚀 VESTRAL client created \\(baseURI: »file.example:8443«, "
      "apiVersion: »5«\\)");
}

// A host written with a user and password in front shows them as "***".
TEST_F(BuildClientDeathTest, UserInformationInTheHostIsHidden) {
  work_.Write("drumlin_client.ini", ValidFile("p", "file-token", "admin:hunter2@file.example"));
  Options().SetCommandLine("config", "drumlin_client.ini");
  EXPECT_EXIT(
      BuildAndExit(), [](int) { return true; },
      "🚀 VESTRAL client created \\(baseURI: »\\*\\*\\*@file.example«, apiVersion: »4.2«\\)");
}

// So does the token, where a host holds it beside user information that
// holds it too.
TEST_F(BuildClientDeathTest, TokenInTheHostIsHidden) {
  work_.Write("drumlin_client.ini",
              ValidFile("p", "file-token-7Kq2x", "alice:file-token-7Kq2x@file.example/file-token-7Kq2x"));
  Options().SetCommandLine("config", "drumlin_client.ini");
  EXPECT_EXIT(
      BuildAndExit(), [](int) { return true; },
      "🚀 VESTRAL client created \\(baseURI: »\\*\\*\\*@file.example/\\*\\*\\*«, apiVersion: »4.2«\\)");
}

TEST_F(BuildClientDeathTest, EmptyTokenVariableDoesNotCountAndNoFileEndsTheProcess) {
  setenv(kTokenVariable, "", 1);
  Options().SetCommandLine("config", work_.path() + "/none.ini");
  EXPECT_EXIT(BuildAndExit(), ::testing::ExitedWithCode(1),
              "unable to open config file: .*none.ini, skipping.*\n.*unable to open config file: .*\n"
              ".*unable to find a suitable config file");
}

TEST_F(BuildClientDeathTest, UnknownEndpointEndsTheProcess) {
  setenv(kTokenVariable, "tok", 1);
  Options().SetCommandLine("endpoint", "Prod");
  EXPECT_EXIT(BuildAndExit(), ::testing::ExitedWithCode(1), "unknown endpoint: Prod");
}

}  // namespace
}  // namespace quillon
