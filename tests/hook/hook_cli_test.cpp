// The hook program from the outside: exit statuses, which stream gets what,
// the version output, the duration check and the deprecation notice. Each
// run gets an empty environment of its own (plus what the case sets), so
// no token or credentials file of the machine is found.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::quillon::testing::RunHook;
using ::quillon::testing::RunOptions;
using ::quillon::testing::RunResult;
using ::quillon::testing::TempDir;

#ifdef _WIN32
constexpr char kExecutableName[] = "quillon_simple-acme.exe";
#else
constexpr char kExecutableName[] = "quillon_simple-acme";
#endif
const std::string kVersionLine = std::string("quillon DATE TIME \xe2\x9c\xa8 Running hook ") +
                                 kExecutableName + ", version " QUILLON_RELEASE_VERSION "\n";

// Replaces the time stamps of progress lines with DATE TIME, and the time
// and line number of fatal lines with TIME and N.
std::string Normalize(const std::string& text) {
  static const std::regex progress(R"(quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const std::regex fatal(R"((^|\n)\d\d:\d\d:\d\d ([A-Za-z0-9_.]+):\d+: )");
  std::string s = std::regex_replace(text, progress, "quillon DATE TIME ");
  return std::regex_replace(s, fatal, "$1TIME $2:N: ");
}

class HookTest : public ::testing::Test {
 protected:
  RunResult Hook(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    RunOptions options;
    options.clear_env = true;
    options.env["HOME"] = home_.path();
    options.cwd = home_.path();
    for (const auto& [k, v] : env) options.env[k] = v;
    RunResult r = RunHook(args, options);
    EXPECT_FALSE(r.timed_out);
    r.out = Normalize(r.out);
    r.err = Normalize(r.err);
    return r;
  }

  TempDir home_;
};

TEST_F(HookTest, WithoutOperationWordStatus23) {
  RunResult r = Hook({});
  EXPECT_EQ(r.status, 23);
  EXPECT_EQ(r.out,
            kVersionLine + "quillon DATE TIME \xf0\x9f\x92\x80 Missing command. See --help for details.\n");
  EXPECT_EQ(r.err, "");
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--quiet"}, {}},
           {{"-q"}, {}},
           {{}, {{"QUILLON_QUIET", "TRUE"}}},
           {{}, {{"QUILLON_QUIET", "1"}}}}) {
    r = Hook(args, env);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // An unrecognised switch text leaves the output on.
  r = Hook({}, {{"QUILLON_QUIET", "yes"}});
  EXPECT_EQ(r.status, 23);
  EXPECT_TRUE(r.out.starts_with(kVersionLine)) << r.out;
  // With split-output the failure goes to standard error, the version line
  // stays.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--split-output"}, {}}, {{}, {{"QUILLON_SPLIT_OUTPUT", "1"}}}}) {
    r = Hook(args, env);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "quillon DATE TIME \xf0\x9f\x92\x80 Missing command. See --help for details.\n");
  }
}

TEST_F(HookTest, UnrecognisedOperationWordSucceeds) {
  for (const std::string word : {"renew", "completion", "CREATE", "help-me", "\xc3\xa9"}) {
    SCOPED_TRACE(word);
    const RunResult r = Hook({word, "x", "y", "z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionLine + "quillon DATE TIME \xf0\x9f\x91\x8e operation \xc2\xbb" + word +
                         "\xc2\xab is not implemented in this plugin\n");
    EXPECT_EQ(r.err, "");
  }
  const RunResult quiet = Hook({"-q", "renew"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  // No failure: with split-output too, all of it on standard output.
  const RunResult split = Hook({"--split-output", "renew"});
  EXPECT_EQ(split.status, 0);
  EXPECT_EQ(split.out, kVersionLine +
                           "quillon DATE TIME \xf0\x9f\x91\x8e operation \xc2\xbbrenew\xc2\xab is "
                           "not implemented in this plugin\n");
  EXPECT_EQ(split.err, "");
}

TEST_F(HookTest, WrongArgumentCountRunsNoHook) {
  const struct {
    std::vector<std::string> args;
    int received;
  } cases[] = {
      {{"create", "a", "b"}, 2},
      {{"create", "a", "b", "c", "d"}, 4},
      {{"create", "example.org", "x", "y", "--quiet"}, 4},
      {{"delete", "a"}, 1},
  };
  for (const auto& tc : cases) {
    const RunResult r = Hook(tc.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: accepts 3 arg(s), received " + std::to_string(tc.received) +
                                  "\nUsage:\n  quillon_simple-acme " + tc.args[0] + " [flags] "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("values]\n\n")) << r.err;
    EXPECT_EQ(r.err.find("Running hook"), std::string::npos);
  }
}

TEST_F(HookTest, VersionOutput) {
  static const std::regex version("quillon_simple-acme version " QUILLON_RELEASE_VERSION
                                  R"( build on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(commit [0-9a-z]+\)\n\n)");
  for (const std::string flag : {"--version", "-v"}) {
    const RunResult r = Hook({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, version)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const RunResult sub = Hook({"create", "--version", "d", "x", "c"});
  EXPECT_EQ(sub.status, 1);
  EXPECT_TRUE(sub.err.starts_with("Error: unknown flag: --version\nUsage:\n")) << sub.err;
}

// create writes its progress to standard error. With no token and no
// credentials file the run ends at the client set-up with a fatal line.
TEST_F(HookTest, CreateReportsOnStandardErrorAndHonoursQuiet) {
  RunResult r = Hook({"create", "example.org", "x", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(kVersionLine)) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\nTIME [A-Za-z0-9_.]+:N: .+\n$)"))) << r.err;

  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--quiet", "create", "d", "x", "c"}, {}},
           {{"create", "--quiet", "d", "x", "c"}, {}},
           {{"delete", "-q", "d", "x", "c"}, {}},
           {{"create", "d", "x", "c"}, {{"QUILLON_QUIET", "true"}}}}) {
    r = Hook(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(TIME [A-Za-z0-9_.]+:N: .+\n)"))) << r.err;
  }
}

// When no credentials file can be used, the lines that say why each was
// skipped explain the fatal line: with split-output they go to standard
// error with it.
TEST_F(HookTest, SkippedCredentialsFilesExplainTheFatalLine) {
  const std::string missing = home_.path() + "/nowhere";
  const std::string skipped = "quillon DATE TIME unable to open config file: ";
  const std::string fatal = "TIME endpoint_selection.cpp:N: unable to find a suitable config file\n";
  for (const std::string command : {"create", "delete"}) {
    SCOPED_TRACE(command);
    RunResult r = Hook({"--split-output", command, "--config", missing, "example.org", "x", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_TRUE(r.err.starts_with(skipped + missing + ", skipping: ")) << r.err;
    EXPECT_NE(r.err.find("\n" + skipped), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + fatal)) << r.err;

    // Without the switch all of it is on standard error, as before.
    r = Hook({command, "--config", missing, "example.org", "x", "c"});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(kVersionLine + skipped + missing + ", skipping: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + fatal)) << r.err;
  }
}

// The example users copy: -q grouped with -c, whose value is the next word.
// The run reaches create and fails there, never the root's "not
// implemented" notice with status 0.
TEST_F(HookTest, GroupedQuietAndConfigReachCreate) {
  const std::string missing = home_.path() + "/nowhere/drumlin_client.ini";
  const RunResult r = Hook({"-qc", missing, "create", "example.com", "x", "TOKEN"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(TIME endpoint_selection\.cpp:N: unable to find a suitable config file\n)")))
      << r.err;
}

// The doctor's input is checked as that of create and delete, before any
// step runs; its two options are its own.
TEST_F(HookTest, DoctorInputIsCheckedFirst) {
  const struct {
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {{"doctor"},
       "Error: accepts 1 arg(s), received 0\nUsage:\n  quillon_simple-acme doctor [flags] domain-name\n"},
      {{"doctor", "a.example", "b.example"}, "Error: accepts 1 arg(s), received 2\nUsage:\n"},
      {{"doctor", "--script-timeout", "10", "example.org"},
       "Error: invalid argument \"10\" for \"--script-timeout\" flag: time: missing unit in duration "
       "\"10\"\n"},
      {{"doctor", "--write-test=maybe", "example.org"},
       "Error: invalid argument \"maybe\" for \"--write-test\" flag: "},
      {{"doctor", "--dns-wait-timeout", "4s", "example.org"},
       "TIME command_setup.cpp:N: \xf0\x9f\x92\x80 Duration value for dns-wait-timeout is too small (4s < "
       "5s)"},
      {{"create", "--write-test", "d", "x", "c"}, "Error: unknown flag: --write-test\n"},
      {{"--script-timeout", "1m", "renew"}, "Error: unknown flag: --script-timeout\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    const RunResult r = Hook(tc.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(tc.err_start)) << r.err;
  }
  const RunResult help = Hook({"doctor", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("\ndoctor checks")) << help.out;
  EXPECT_NE(help.out.find("      --write-test "), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(HookTest, WaitDurationsAreCheckedBeforeEveryCommand) {
  const std::string too_small = "TIME command_setup.cpp:N: \xf0\x9f\x92\x80 Duration value for ";
  const std::string hint = ". Did you omit a time unit?\n";
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string complaint;  // empty: passes
  } cases[] = {
      {{"renew"}, {{"QUILLON_DNS_WAIT_TIMEOUT", "300"}}, "dns-wait-timeout is too small (300ns < 5s)"},
      {{"renew"}, {{"QUILLON_DNS_WAIT_TIMEOUT", "4.999s"}}, "dns-wait-timeout is too small (4.999s < 5s)"},
      {{"renew"}, {{"QUILLON_DNS_WAIT_BETWEEN", "999ms"}}, "dns-wait-between is too small (999ms < 1s)"},
      {{"renew"}, {{"QUILLON_DNS_WAIT_BETWEEN", "5S"}}, "dns-wait-between is too small (0s < 1s)"},
      {{"renew"},
       {{"QUILLON_DNS_WAIT_TIMEOUT", "1s"}, {"QUILLON_DNS_WAIT_BETWEEN", "0"}},
       "dns-wait-timeout is too small (1s < 5s)"},
      {{"--dns-wait-timeout=-1h", "renew"}, {}, "dns-wait-timeout is too small (-1h0m0s < 5s)"},
      {{"create", "--dns-wait-between", "0s", "d", "x", "c"}, {}, "dns-wait-between is too small (0s < 1s)"},
      {{}, {{"QUILLON_DNS_WAIT_TIMEOUT", "300"}}, "dns-wait-timeout is too small (300ns < 5s)"},
      {{"help"}, {{"QUILLON_DNS_WAIT_TIMEOUT", "300"}}, "dns-wait-timeout is too small (300ns < 5s)"},
      // The command line wins over the environment.
      {{"--dns-wait-timeout", "1m", "renew"}, {{"QUILLON_DNS_WAIT_TIMEOUT", "300"}}, ""},
      {{"renew"},
       {{"QUILLON_DNS_WAIT_TIMEOUT", "5s"},
        {"QUILLON_DNS_WAIT_BETWEEN", "1s"},
        {"QUILLON_DNS_WAIT_AFTER", "0"}},
       ""},
      {{"renew"}, {{"QUILLON_DNS_WAIT_AFTER", "-5s"}}, ""},
      {{"--help"}, {{"QUILLON_DNS_WAIT_TIMEOUT", "300"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args) + " " + ::testing::PrintToString(tc.env));
    const RunResult r = Hook(tc.args, tc.env);
    if (tc.complaint.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");  // before the pre-run hook: no version line
      EXPECT_EQ(r.err, too_small + tc.complaint + hint);
    }
  }
}

// A bad list of dns-nameservers or dns-resolver ends create and doctor
// before the client is made or anything is sent; delete reads only
// dns-resolver, also before its client.
TEST_F(HookTest, BadServerListsEndCreateAndDoctorFirst) {
  const std::string token = "bad-list-test-token-4711";
  const struct {
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string message;
    bool delete_reads_it;
  } cases[] = {
      {{"--dns-nameservers", "ns1.example.com,,ns2.example.com"},
       {},
       "Invalid value for dns-nameservers: an entry is empty",
       false},
      {{},
       {{"QUILLON_DNS_NAMESERVERS", "ns1.example.com:70000"}},
       "Invalid value for dns-nameservers: »ns1.example.com:70000« has no valid port (1 to "
       "65535)",
       false},
      {{"--dns-resolver=resolver.example.com"},
       {},
       "Invalid value for dns-resolver: »resolver.example.com« is not an address",
       true},
      {{},
       {{"QUILLON_DNS_RESOLVER", "[::1"}},
       "Invalid value for dns-resolver: »[::1« is not an address",
       true},
      // The command line wins over the environment.
      {{"--dns-resolver", "192.0.2.1:0"},
       {{"QUILLON_DNS_RESOLVER", "192.0.2.1"}},
       "Invalid value for dns-resolver: »192.0.2.1:0« has no valid port (1 to 65535)",
       true},
      // The nameservers named are the ones to probe: the delegation may
      // not add others.
      {{"--dns-check-delegation", "--dns-nameservers", "ns1.example.com"},
       {},
       "dns-check-delegation cannot be used with dns-nameservers: the nameservers to probe are those "
       "dns-nameservers names",
       false},
      {{},
       {{"QUILLON_DNS_CHECK_DELEGATION", "1"}, {"QUILLON_DNS_NAMESERVERS", "192.0.2.53"}},
       "dns-check-delegation cannot be used with dns-nameservers: the nameservers to probe are those "
       "dns-nameservers names",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.options) + " " + ::testing::PrintToString(tc.env));
    auto env = tc.env;
    env["QUILLON_APITOKEN"] = token;
    std::vector<std::string> create = {"create"};
    create.insert(create.end(), tc.options.begin(), tc.options.end());
    create.insert(create.end(), {"www.example.org", "x", "content"});
    RunResult r = Hook(create, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kVersionLine + "TIME main.cpp:N: \xf0\x9f\x92\x80 " + tc.message + "\n");

    std::vector<std::string> doctor = {"doctor"};
    doctor.insert(doctor.end(), tc.options.begin(), tc.options.end());
    doctor.push_back("www.example.org");
    r = Hook(doctor, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersionLine + "quillon DATE TIME \xf0\x9f\x92\x80 " + tc.message +
                         "\nquillon DATE TIME \xf0\x9f\x92\x80 doctor: 1 problem(s) found\n");
    EXPECT_EQ(r.err, "");

    // Past a list it does not read, delete goes on to its client: without
    // a token, none can be made.
    std::vector<std::string> del = {"delete"};
    del.insert(del.end(), tc.options.begin(), tc.options.end());
    del.insert(del.end(), {"www.example.org", "x", "content"});
    r = Hook(del, tc.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (tc.delete_reads_it) {
      EXPECT_EQ(r.err, kVersionLine + "TIME main.cpp:N: \xf0\x9f\x92\x80 " + tc.message + "\n");
    } else {
      EXPECT_NE(r.err.find("unable to find a suitable config file"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Invalid value"), std::string::npos) << r.err;
    }
  }
}

TEST_F(HookTest, DeprecatedOptionWarnsAndIsIgnored) {
  RunResult r = Hook({"--keep-acme-prefix", "renew"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Flag --keep-acme-prefix has been deprecated, ACME-Prefix handling is now automatic.\n");
  EXPECT_TRUE(r.out.ends_with("renew\xc2\xab is not implemented in this plugin\n")) << r.out;

  r = Hook({"renew"}, {{"QUILLON_KEEP_ACME_PREFIX", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quillon
