// The command-line layer: dispatch onto the command tree, option syntax,
// the parser's messages and error report, and the help, usage and version
// texts. Most cases run a whole command line in-process on a tree with the
// hook's real option table and recording hooks; the help texts of the hook
// itself are compared byte for byte on the real binary.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "support/capture_stream.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::quillon::testing::CaptureStream;
using ::quillon::testing::RunHook;
using ::quillon::testing::RunOptions;

// Joins with "|", so a whole argument list compares as one string: {"d", "x", "c"} gives "d|x|c".
// An empty argument still leaves its separator, as in "|x|c" for {"", "x", "c"}.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : "|") + v[i];
  return out;
}

// The hook's tree (same records, same option set-up) with hooks that only
// record that they ran.
class HookTreeTest : public ::testing::Test {
 protected:
  // What one Run gave: the exit status, both captured streams, and the hooks in the order they
  // ran. The status starts at -1 so that it differs from the 0 and 1 the tests expect.
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> hooks;
  };

  // The environment lookup that Run installs captures this fixture. It has to be replaced by the
  // real one before the fixture goes away, or a later test would call into a destroyed object.
  void TearDown() override {
    Options().Reset();
    Options().SetEnvironment(GetEnvironment);
  }

  // Runs one command line on a newly built tree. The option store is reset at the start and not at
  // the end, so a test can read the parsed options through Options() afterwards, until its next
  // Run. The commands themselves are local and gone on return, which is why the usage texts are
  // copied into members.
  Outcome Run(const std::vector<std::string>& args) {
    Options().Reset();
    // Looks variables up in env_ instead of the process environment, so variables set on the
    // machine cannot change a result. The map is read at each lookup, so a test sets env_ before
    // it calls Run.
    Options().SetEnvironment([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    Outcome outcome;
    auto out = std::make_shared<CaptureStream>();
    auto err = std::make_shared<CaptureStream>();
    // Makes a hook that appends a line such as "run(create): d|x|c", or "run(create)" without
    // arguments. The label is captured by value because the parameter ends with this call, while
    // outcome is captured by reference and outlives Execute.
    auto record = [&outcome](std::string what) {
      return [&outcome, what](Command& c, const std::vector<std::string>& a) {
        outcome.hooks.push_back(what + "(" + c.Name() + ")" + (a.empty() ? "" : ": " + Join(a)));
      };
    };

    Command root("quillon_simple-acme");
    root.SetShortDescription("ACME DNS-01 hook for simple-acme (and win-acme) and KELMOR VESTRAL");
    root.SetVersion("1.2.3 build on 2026-07-02T18:31:55Z (commit 72e8ba3)\n");
    root.SetArgs(ArbitraryArgs());
    Command create("create [flags] domain-name recordname-ignored challenge-contents");
    create.SetShortDescription("Deploy ACME challenge");
    create.SetArgs(ExactArgs(3));
    Command del("delete [flags] domain-name recordname-ignored challenge-contents");
    del.SetShortDescription("Cleanup ACME challenge");
    del.SetArgs(ExactArgs(3));
    // The three commands get the same three hooks, each writing the name of the command it was
    // called with. The recorded lines therefore show both which command was chosen and the order
    // of the hooks.
    for (Command* c : {&root, &create, &del}) {
      c->SetPersistentPreRun(record("check"));
      c->SetPreRun(record("pre"));
      c->SetRun(record("run"));
    }
    CommonCommandSetup({&root, &create, &del});
    CommonGlobalFlags(root);
    CommonDNSWaitFlags(root);
    FinalizeOptionSetup(root);
    root.AddCommand(create);
    root.AddCommand(del);
    root.SetOutput(out);
    root.SetErrorOutput(err);

    // The usage texts are read after Execute, since the help command joins the tree during the
    // first run. A text taken earlier would lack its line and not match what the run printed.
    outcome.status = root.Execute(args);
    outcome.out = out->text();
    outcome.err = err->text();
    create_usage_ = create.UsageText();
    root_usage_ = root.UsageText();
    return outcome;
  }

  // Variables the next Run sees; empty unless a test fills it.
  std::map<std::string, std::string> env_;
  std::string create_usage_;
  std::string root_usage_;
};

// ---- Dispatch and arguments ---------------------------------------------------------

TEST_F(HookTreeTest, OperationWordPicksTheCommand) {
  // A row's arguments are read left to right until the operation word is found. In {"--config",
  // "create", "d", "x", "c"} the option takes "create" as its value, so "d" is the first plain
  // word; it names no command, and the root runs with d|x|c. Written as "--config=f", the option
  // leaves the next word alone and "create" is found.
  const struct {
    std::vector<std::string> args;
    std::string hooks;  // recorded hooks, joined with " / "
  } cases[] = {
      {{}, "check(quillon_simple-acme) / pre(quillon_simple-acme) / run(quillon_simple-acme)"},
      {{"renew", "x", "y", "z"},
       "check(quillon_simple-acme): renew|x|y|z / pre(quillon_simple-acme): renew|x|y|z / "
       "run(quillon_simple-acme): renew|x|y|z"},
      {{"create", "d", "x", "c"}, "check(create): d|x|c / pre(create): d|x|c / run(create): d|x|c"},
      {{"delete", "d", "x", "c"}, "check(delete): d|x|c / pre(delete): d|x|c / run(delete): d|x|c"},
      // No abbreviations, no other case, no completion command.
      {{"CREATE", "d", "x", "c"}, "run(quillon_simple-acme): CREATE|d|x|c"},
      {{"cre", "d", "x", "c"}, "run(quillon_simple-acme): cre|d|x|c"},
      {{"completion", "bash"}, "run(quillon_simple-acme): completion|bash"},
      // Root switches do not take the next word with them ...
      {{"--quiet", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"-q", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"--no-dns-wait", "--keep-acme-prefix", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"--no-dns-failure-logging", "delete", "d", "x", "c"}, "run(delete): d|x|c"},
      // ... other options do, unless written with "=".
      {{"--config", "f", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"-c", "f", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"--config=f", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"--dns-wait-timeout", "10s", "create", "d", "x", "c"}, "run(create): d|x|c"},
      {{"--config", "create", "d", "x", "c"}, "run(quillon_simple-acme): d|x|c"},
      // "--" ends the scan without an operation word.
      {{"--", "create", "d", "x", "c"}, "run(quillon_simple-acme): create|d|x|c"},
      // The operation word is taken out where it stands.
      {{"create", "--quiet", "d", "x", "c"}, "run(create): d|x|c"},
      {{"create", "--", "d", "x", "y"}, "run(create): d|x|y"},
      // Options end at the first argument; "-" and "" are arguments.
      {{"create", "example.org", "x", "-c"}, "run(create): example.org|x|-c"},
      {{"create", "example.org", "x", "-abc"}, "run(create): example.org|x|-abc"},
      {{"create", "-", "x", "--help"}, "run(create): -|x|--help"},
      {{"create", "", "x", "c"}, "run(create): |x|c"},
      {{"renew", "--quiet"}, "run(quillon_simple-acme): renew|--quiet"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Join(tc.args));
    const Outcome o = Run(tc.args);
    EXPECT_EQ(o.status, 0);
    // Standard error is searched for "Error" and not required to be empty, because the row with
    // --keep-acme-prefix prints a deprecation notice there.
    EXPECT_EQ(o.err.find("Error"), std::string::npos) << o.err;
    std::string hooks;
    // A row that lists several hooks, recognised by " / ", is compared with the full record. Other
    // rows name only the run hook, so the check and pre lines are left out before comparing.
    for (const auto& h : o.hooks) {
      if (tc.hooks.find(" / ") != std::string::npos || h.starts_with("run"))
        hooks += (hooks.empty() ? "" : " / ") + h;
    }
    EXPECT_EQ(hooks, tc.hooks);
  }
}

// A group of switches whose last letter takes a value takes the next word,
// in the scan as in the parse; every other group is skipped alone.
TEST_F(HookTreeTest, GroupedShortOptionsDispatchAsTheyParse) {
  // In {"-qc", "create", "delete", "d", "x", "c"} the letter c ends the group and still needs a
  // value, so "create" becomes the config path and "delete" the operation word. In "-cq" the c
  // comes first and takes the rest of the group, giving config "q" and leaving quiet alone.
  const struct {
    std::vector<std::string> args;
    std::string run;  // the run hook, or the start of the error report
    std::string option;
    std::string value;  // OptionText of the option
  } cases[] = {
      {{"-qc", "C:\\path\\drumlin_client.ini", "create", "example.com", "x", "TOKEN"},
       "run(create): example.com|x|TOKEN",
       "config",
       "C:\\path\\drumlin_client.ini"},
      {{"-qa", "TOKEN", "delete", "d", "x", "c"}, "run(delete): d|x|c", "apitoken", "TOKEN"},
      {{"-qqe", "test", "create", "d", "x", "c"}, "run(create): d|x|c", "endpoint", "test"},
      {{"-qc", "create", "delete", "d", "x", "c"}, "run(delete): d|x|c", "config", "create"},
      // The value inside the group, or after "=": the next word is the
      // operation word.
      {{"-qcf", "create", "d", "x", "c"}, "run(create): d|x|c", "config", "f"},
      {{"-qc=f", "create", "d", "x", "c"}, "run(create): d|x|c", "config", "f"},
      {{"-cq", "create", "d", "x", "c"}, "run(create): d|x|c", "config", "q"},
      // Switches alone take nothing.
      {{"-qq", "create", "d", "x", "c"}, "run(create): d|x|c", "quiet", "true"},
      // -v and -h are not counted at the scan, as for the two-letter forms:
      // the group is skipped alone and the next word is the operation word.
      {{"-qv", "create", "d", "x", "c"}, "Error: unknown shorthand flag: 'v' in -qv", "quiet", "false"},
      {{"-qh", "renew"}, "", "quiet", "true"},
      // An unknown letter stops the group from taking the next word.
      {{"-qx", "f", "create"}, "Error: unknown shorthand flag: 'x' in -qx", "quiet", "false"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Join(tc.args));
    const Outcome o = Run(tc.args);
    // Rejected rows are checked by how the report starts and ends. For {"-qx", "f", "create"} the
    // scan skips the group alone and stops at "f", which is no command, so the root's usage is
    // expected although "create" follows.
    if (tc.run.starts_with("Error: ")) {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(o.err.starts_with(tc.run + "\n")) << o.err;
      // The report shows the usage of the command the scan chose.
      const bool to_create = tc.args.size() > 1 && tc.args[1] == "create";
      EXPECT_TRUE(o.err.ends_with((to_create ? create_usage_ : root_usage_) + "\n")) << o.err;
      continue;
    }
    EXPECT_EQ(o.status, 0) << o.err;
    // No hook at all reads as an empty string, which is what the "-qh" row expects: help is
    // printed and the run hook is not called, yet the quiet switch of the same group has been
    // stored.
    EXPECT_EQ(o.hooks.empty() ? "" : o.hooks.back(), tc.run);
    EXPECT_EQ(Options().OptionText(tc.option), tc.value);
  }
}

// The switch belongs to the root but is accepted on either side of the operation word, in its long
// form and by its letter.
TEST_F(HookTreeTest, QuietBeforeAndAfterTheOperationWord) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--quiet", "create", "d", "x", "c"},
                                                                {"create", "--quiet", "d", "x", "c"},
                                                                {"create", "-q", "d", "x", "c"}}) {
    SCOPED_TRACE(Join(args));
    Run(args);
    EXPECT_TRUE(Options().OptionSwitch("quiet"));
  }
  // A switch takes a value only with "=".
  const Outcome o = Run({"--quiet", "false"});
  // The word "false" does not reach the switch: quiet is true and "false" becomes an argument of
  // the root command.
  EXPECT_TRUE(Options().OptionSwitch("quiet"));
  EXPECT_EQ(o.hooks.back(), "run(quillon_simple-acme): false");
  Run({"--quiet=false"});
  EXPECT_FALSE(Options().OptionSwitch("quiet"));
  // A switch turned off on the command line still counts as set, which tells it apart from one
  // that was not given.
  EXPECT_TRUE(Options().IsOptionSet("quiet"));
}

// ---- Option syntax ---------------------------------------------------------------------

TEST_F(HookTreeTest, OptionSyntaxReachesTheStore) {
  // The values are the store's own text of what was parsed, not the words typed: "T" and a bare
  // switch read "true", "0" as a duration reads "0s", and "1h5s44ms" reads "1h0m5.044s". An option
  // that needs a value takes the next word even when it looks like an option, so {"--endpoint",
  // "--quiet"} stores "--quiet" as the endpoint.
  const struct {
    std::vector<std::string> args;
    std::string option;
    std::string value;  // OptionText
  } cases[] = {
      {{"--config", "a"}, "config", "a"},
      {{"--config=a"}, "config", "a"},
      {{"--config=a=b"}, "config", "a=b"},
      {{"-c", "a"}, "config", "a"},
      {{"-ca"}, "config", "a"},
      {{"-c=a"}, "config", "a"},
      {{"-qca"}, "config", "a"},
      {{"-qc", "a"}, "config", "a"},
      {{"-qc", "a"}, "quiet", "true"},
      {{"-q=false"}, "quiet", "false"},
      {{"--quiet=T"}, "quiet", "true"},
      {{"--config", "a", "--config", "b"}, "config", "b"},
      {{"--endpoint", "--quiet"}, "endpoint", "--quiet"},
      {{"-a", ""}, "apitoken", ""},
      {{"--apitoken="}, "apitoken", ""},
      {{"--apiversion", "4.7"}, "apiversion", "4.7"},
      {{"--dns-wait-after", "0"}, "dns-wait-after", "0s"},
      {{"--dns-wait-timeout=1h5s44ms"}, "dns-wait-timeout", "1h0m5.044s"},
      {{"--dns-wait-between", "1.5s"}, "dns-wait-between", "1.5s"},
      {{"--dns-check-every-address"}, "dns-check-every-address", "true"},
      {{"--dns-check-every-address=0"}, "dns-check-every-address", "false"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Join(tc.args));
    const Outcome o = Run(tc.args);
    // Stops at a failed parse, since the store would then say nothing useful about the value.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Options().IsOptionSet(tc.option));
    EXPECT_EQ(Options().OptionText(tc.option), tc.value);
  }
  Run({"--dns-wait-timeout=1h5s44ms"});
  // The count is in nanoseconds: 3600 s for the hour, 5 s and 0.044 s make 3605.044 s.
  EXPECT_EQ(Options().OptionDuration("dns-wait-timeout").count(), 3'605'044'000'000);
  // Not given: the registered default, and not set.
  Run({"renew"});
  EXPECT_FALSE(Options().IsOptionSet("config"));
  EXPECT_FALSE(Options().IsOptionSet("dns-wait-timeout"));
  // Reading an option that was not given yields its default, so only IsOptionSet tells a default
  // from a typed value.
  EXPECT_EQ(Options().OptionText("dns-wait-timeout"), "12h0m0s");
}

TEST_F(HookTreeTest, HiddenAndDeprecatedOptionsAreAccepted) {
  // The deprecated switch stands here twice to show that the notice is printed per use and not
  // once per run. The version option in between is hidden without being deprecated, so it adds no
  // line.
  const Outcome o = Run({"--keep-acme-prefix", "--apiversion", "5", "--keep-acme-prefix=false", "renew"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "Flag --keep-acme-prefix has been deprecated, ACME-Prefix handling is now automatic.\n"
            "Flag --keep-acme-prefix has been deprecated, ACME-Prefix handling is now automatic.\n");
  // Notices go to standard error; standard output stays free of them.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Options().OptionText("apiversion"), "5");
  EXPECT_EQ(o.hooks.back(), "run(quillon_simple-acme): renew");

  // Not after a failed parse, and never from the environment.
  const Outcome failed = Run({"--keep-acme-prefix", "--bogus"});
  // The same switch is given here, but the unknown option after it makes the parse fail, and the
  // report then carries no notice.
  EXPECT_EQ(failed.err.find("deprecated"), std::string::npos);
  // The variable name is the option's name in upper case with "_" for "-" and QUILLON_ in front.
  env_["QUILLON_KEEP_ACME_PREFIX"] = "1";
  EXPECT_EQ(Run({"renew"}).err, "");
}

// ---- Errors ----------------------------------------------------------------------------

TEST_F(HookTreeTest, RejectedCommandLinesGetTheErrorReport) {
  // The usage shown follows the operation word even when the fault lies elsewhere. {"--bogus=1",
  // "create"} carries its value with it, so the scan reaches "create" and that usage is printed,
  // while "--bogus" alone leaves the root's. Since options end at the first argument, {"create",
  // "example.org", "x", "y", "--quiet"} counts four arguments. An unknown letter outside ASCII is
  // reported as a whole character, not as its first byte.
  const struct {
    std::vector<std::string> args;
    std::string message;
    bool create;  // the report shows create's usage, else the root's
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus", false},
      {{"--bogus=1", "create"}, "unknown flag: --bogus", true},
      {{"--Quiet"}, "unknown flag: --Quiet", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", false},
      {{"-qx"}, "unknown shorthand flag: 'x' in -qx", false},
      {{"-q\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -q\xc3\xa9", false},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'", false},
      {{"--config"}, "flag needs an argument: --config", false},
      {{"-c"}, "flag needs an argument: 'c' in -c", false},
      {{"-qc"}, "flag needs an argument: 'c' in -qc", false},
      {{"---x"}, "bad flag syntax: ---x", false},
      {{"--=x"}, "bad flag syntax: --=x", false},
      {{"--dns-wait-timeout", "300"},
       "invalid argument \"300\" for \"--dns-wait-timeout\" flag: time: missing unit in duration \"300\"",
       false},
      {{"--dns-wait-between=5x"},
       "invalid argument \"5x\" for \"--dns-wait-between\" flag: time: unknown unit \"x\" in duration \"5x\"",
       false},
      {{"--dns-wait-after="},
       "invalid argument \"\" for \"--dns-wait-after\" flag: time: invalid duration \"\"",
       false},
      {{"create", "--version", "d", "x", "c"}, "unknown flag: --version", true},
      {{"create", "a", "b"}, "accepts 3 arg(s), received 2", true},
      {{"create", "a", "b", "c", "d"}, "accepts 3 arg(s), received 4", true},
      {{"create", "example.org", "x", "y", "--quiet"}, "accepts 3 arg(s), received 4", true},
      {{"create"}, "accepts 3 arg(s), received 0", true},
      {{"-q", "create", "--dns-wait-timeout", "1"},
       "invalid argument \"1\" for \"--dns-wait-timeout\" flag: time: missing unit in duration \"1\"",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Join(tc.args));
    const Outcome o = Run(tc.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Compares the whole report, so an additional line or a missing newline fails. The usage text
    // ends with a newline of its own and the report adds one more.
    EXPECT_EQ(o.err, "Error: " + tc.message + "\n" + (tc.create ? create_usage_ : root_usage_) + "\n");
    // Not even the persistent pre-run hook may run: options and the number of arguments are
    // checked before the first hook.
    EXPECT_TRUE(o.hooks.empty()) << Join(o.hooks);
  }
  // The switch parser's reason is its own; the rest of the message is fixed.
  const Outcome o = Run({"--quiet=yes"});
  // The message names an option by both of its forms when it has a letter, as here, and by the
  // long form alone otherwise, as for --dns-wait-timeout above.
  EXPECT_TRUE(o.err.starts_with("Error: invalid argument \"yes\" for \"-q, --quiet\" flag: ")) << o.err;
}

// ---- Help and version --------------------------------------------------------------------

TEST_F(HookTreeTest, HelpAndVersionRunNoCommandHook) {
  // Position decides whose help appears: {"--help", "create"} shows the root's text and {"create",
  // "--help"} shows create's. The help command takes the name as an argument instead, and falls
  // back to the root's text for a name it does not find.
  const struct {
    std::vector<std::string> args;
    std::string shows;  // "root", "create", "version"
    std::string hooks;  // joined
  } cases[] = {
      {{"--help"}, "root", ""},
      {{"-h"}, "root", ""},
      {{"--help", "create"}, "root", ""},
      {{"-h", "create"}, "root", ""},
      {{"create", "--help"}, "create", ""},
      {{"create", "-h", "d"}, "create", ""},
      {{"--quiet", "create", "--help"}, "create", ""},
      // The help command runs the inherited persistent pre-run hook first.
      {{"help"}, "root", "check(help)"},
      {{"help", "create"}, "create", "check(help): create"},
      {{"help", "create", "--quiet"}, "create", "check(help): create"},
      {{"help", "nothing"}, "root", "check(help): nothing"},
      {{"--version"}, "version", ""},
      {{"-v"}, "version", ""},
      {{"--version", "create"}, "version", ""},
      // Help wins over version.
      {{"--version", "--help"}, "root", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Join(tc.args));
    const Outcome o = Run(tc.args);
    EXPECT_EQ(o.status, 0);
    // Help and version are results, not errors: they go to standard output with status 0, and
    // nothing is written to standard error.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Join(o.hooks), tc.hooks);
    if (tc.shows == "version") {
      // The version text set in Run already ends in a newline and the command adds another, hence
      // two at the end.
      EXPECT_EQ(o.out,
                "quillon_simple-acme version 1.2.3 build on 2026-07-02T18:31:55Z (commit 72e8ba3)\n\n");
    } else if (tc.shows == "root") {
      // These commands have no long description, so the help is the short one, a blank line and
      // the usage.
      EXPECT_EQ(o.out,
                "ACME DNS-01 hook for simple-acme (and win-acme) and KELMOR VESTRAL\n\n" + root_usage_);
    } else {
      EXPECT_EQ(o.out, "Deploy ACME challenge\n\n" + create_usage_);
    }
  }
}

// Help about the help command itself, which the tree adds on its own. Only the start is compared,
// up to the heading of the global options; their lines are covered by other tests. Its usage line
// names the program through the root command.
TEST_F(HookTreeTest, HelpOfTheHelpCommand) {
  const Outcome o = Run({"help", "help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(
      o.out.starts_with("Help provides help for any command in the application.\n"
                        "Simply type quillon_simple-acme help [path to command] for full details.\n"
                        "\n"
                        "Usage:\n"
                        "  quillon_simple-acme help [command] [flags]\n"
                        "\n"
                        "Flags:\n"
                        "  -h, --help   help for help\n"
                        "\n"
                        "Global Flags:\n"))
      << o.out;
  // The help command accepts options after its arguments.
  EXPECT_EQ(Run({"help", "--version"}).err.substr(0, 32), "Error: unknown flag: --version\nU");
}

// Layout rules that the hook's own tree does not show: padding to a longer
// name, defaults of every kind, hidden options, help of several lines.
TEST(UsageTextTest, LayoutRules) {
  // Each record here brings out one rule of the layout, and the expected texts below are compared
  // in full. A change in spacing, order or wording therefore shows up here first.
  Command root("tool");
  // The help drops the white space after the text and keeps the two spaces before it.
  root.SetShortDescription("  A tool.  \n\t");
  root.SetRun([](Command&, const std::vector<std::string>&) {});
  // The default contains a quote and a newline to show that it is printed in quoted form, as
  // "a\"b\n", and so stays on one line.
  root.PersistentOptions().AddText("name", 'n', "a\"b\n", "Name");
  // A switch shows its default only when that is true. Without a letter, four spaces stand where
  // "-x, " would be, so the long names line up.
  root.PersistentOptions().AddSwitch("on", '\0', true, "On by default");
  // The second line of the description is indented to the column where the first began, and the
  // default follows the last line.
  root.PersistentOptions().AddDuration("wait", 'w', std::chrono::milliseconds(1500), "Wait\nthis long");
  // A duration of zero is listed without a default.
  root.PersistentOptions().AddDuration("zero", '\0', Duration(0), "Zero");
  root.PersistentOptions().AddText("secret", '\0', "", "Hidden").MarkHidden();
  // The first word is the command's name and the rest is kept for the usage line. At 18 characters
  // it is longer than the usual padding and widens the list, so "help" is followed by 15 spaces.
  Command longer("a-rather-long-name [flags] thing");
  longer.SetShortDescription("Long name");
  longer.SetExample("  tool a-rather-long-name x\n  tool a-rather-long-name y");
  longer.SetRun([](Command&, const std::vector<std::string>&) {});
  Command plain("plain");
  plain.SetShortDescription("Plain");
  plain.SetRun([](Command&, const std::vector<std::string>&) {});
  // Hidden: neither listed nor counted for the padding of the list.
  Command hidden("an-even-longer-hidden-name");
  // The name has 26 characters. If it counted for the padding, the descriptions in the root's list
  // would start eight columns further right.
  hidden.SetShortDescription("Hidden");
  hidden.SetHidden(true);
  hidden.LocalOptions().AddDuration("limit", '\0', std::chrono::minutes(10), "Limit");
  // Filled by the hook from its command's own option. It starts at zero, so the comparisons below
  // fail if the hook did not run.
  Duration hidden_limit{};
  hidden.SetRun([&](Command& c, const std::vector<std::string>&) {
    hidden_limit = c.FindOption("limit")->DurationValue();
  });
  // Added first but listed last: the list of commands goes by name and not by the order of adding.
  root.AddCommand(plain);
  root.AddCommand(longer);
  root.AddCommand(hidden);
  auto out = std::make_shared<CaptureStream>();
  root.SetOutput(out);

  ASSERT_EQ(root.Execute({"--help"}), 0);
  // The option column is as wide as its longest entry, "-w, --wait duration", so the descriptions
  // start after 24 characters. The type is printed after options that take a value, while switches
  // have none.
  EXPECT_EQ(out->text(),
            "  A tool.\n"
            "\n"
            "Usage:\n"
            "  tool [flags]\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-rather-long-name Long name\n"
            "  help               Help about any command\n"
            "  plain              Plain\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for tool\n"
            "  -n, --name string     Name (default \"a\\\"b\\n\")\n"
            "      --on              On by default (default true)\n"
            "  -w, --wait duration   Wait\n"
            "                        this long (default 1.5s)\n"
            "      --zero duration   Zero\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");

  // A new stream, because the first already holds the root's help and this comparison is exact.
  auto out2 = std::make_shared<CaptureStream>();
  root.SetOutput(out2);
  ASSERT_EQ(root.Execute({"a-rather-long-name", "-h"}), 0);
  // For a subcommand the root's persistent options move under a heading of their own. Each block
  // is padded by itself, which is why "-h, --help" is followed by just three spaces here and by
  // more in the root's text.
  EXPECT_EQ(out2->text(),
            "Long name\n"
            "\n"
            "Usage:\n"
            "  tool a-rather-long-name [flags] thing\n"
            "\n"
            "Examples:\n"
            "  tool a-rather-long-name x\n"
            "  tool a-rather-long-name y\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for a-rather-long-name\n"
            "\n"
            "Global Flags:\n"
            "  -n, --name string     Name (default \"a\\\"b\\n\")\n"
            "      --on              On by default (default true)\n"
            "  -w, --wait duration   Wait\n"
            "                        this long (default 1.5s)\n"
            "      --zero duration   Zero\n");
  // The hidden option still parses.
  EXPECT_EQ(root.Execute({"plain", "--secret", "s"}), 0);
  // The value stays in the option after the run and is read here from the root, where the option
  // was added.
  EXPECT_EQ(root.FindOption("secret")->value(), "s");

  // The hidden command runs, with its own options, and has its help.
  EXPECT_EQ(root.Execute({"an-even-longer-hidden-name"}), 0);
  // Without an option on the command line the hook sees the default of ten minutes.
  EXPECT_EQ(hidden_limit, std::chrono::minutes(10));
  EXPECT_EQ(root.Execute({"an-even-longer-hidden-name", "--limit", "1m30s"}), 0);
  // 1m30s is 60 s and 30 s.
  EXPECT_EQ(hidden_limit, std::chrono::seconds(90));
  auto out3 = std::make_shared<CaptureStream>();
  root.SetOutput(out3);
  // Hiding keeps a command out of the list but not out of the lookup, so the help command still
  // finds it by name.
  ASSERT_EQ(root.Execute({"help", "an-even-longer-hidden-name"}), 0);
  EXPECT_TRUE(out3->text().starts_with("Hidden\n\nUsage:\n  tool an-even-longer-hidden-name [flags]\n"))
      << out3->text();
}

// A command keeps what it looks up and its usage text between runs; a change
// to the tree after a run counts from the next run on, in the scan, the
// parse and the texts.
TEST(UsageTextTest, TreeChangedAfterARun) {
  // Gets one entry per run hook called, such as "sub:x". The joined list near the end of the test
  // shows where each command line went.
  std::vector<std::string> ran;
  const auto record = [&](Command& c, const std::vector<std::string>& args) {
    ran.push_back(c.Name() + ":" + Join(args));
  };
  const auto npos = std::string::npos;
  Command root("tool");
  root.SetRun(record);
  auto err = std::make_shared<CaptureStream>();
  root.SetOutput(std::make_shared<CaptureStream>());
  root.SetErrorOutput(err);
  // No subcommand exists yet, so "sub" is a plain argument and the root runs with it, which
  // records "tool:sub".
  EXPECT_EQ(root.Execute({"sub"}), 0);

  // The help command comes with the first run that has a subcommand.
  Command sub("sub");
  sub.SetRun(record);
  // Asking for the text before the change is part of the test: it makes the command keep one, so
  // the next check fails if AddCommand left the old text in place.
  EXPECT_EQ(root.UsageText().find("sub"), npos) << root.UsageText();
  root.AddCommand(sub);
  // With short names the padding is 11 characters and one space: "sub" is followed by nine spaces,
  // and by nothing else as long as it has no description.
  EXPECT_NE(root.UsageText().find("  sub         \n"), npos) << root.UsageText();
  EXPECT_EQ(root.UsageText().find("  help        Help"), npos) << root.UsageText();
  // Unknown, -q takes the next word at the scan.
  EXPECT_EQ(root.Execute({"-q", "sub", "x"}), 1);
  // The root handled this line, not sub: the unknown -q used up "sub" at the scan, and the parse
  // then rejected the letter. No hook ran, so nothing is recorded.
  EXPECT_TRUE(err->text().starts_with("Error: unknown shorthand flag: 'q' in -q\n")) << err->text();
  EXPECT_NE(root.UsageText().find("  help        Help about any command\n"), npos) << root.UsageText();

  EXPECT_EQ(root.UsageText().find("quick"), npos);
  // Now that -q is known as a switch it takes no word, and the command line that failed above
  // reaches sub with "x" as its argument.
  root.PersistentOptions().AddSwitch("quick", 'q', false, "Quick");
  EXPECT_NE(root.UsageText().find("  -q, --quick   Quick\n"), npos) << root.UsageText();
  EXPECT_EQ(root.Execute({"-q", "sub", "x"}), 0);
  EXPECT_EQ(root.Execute({"sub", "--quick", "y"}), 0);
  // sub has no such option of its own yet, so the lookup goes on to the root's persistent options
  // and finds the switch just used.
  EXPECT_EQ(sub.FindOption("quick")->value(), "true");
  // An option of the same name nearer the command comes first.
  EXPECT_NE(sub.UsageText().find("Global Flags:"), npos) << sub.UsageText();
  // The new option takes a value where the root's switch does not. In {"sub", "--quick", "z", "w"}
  // it consumes "z" and leaves "w" as the argument; with the switch, both words would have been
  // arguments.
  sub.LocalOptions().AddText("quick", '\0', "", "Quick here");
  EXPECT_EQ(root.Execute({"sub", "--quick", "z", "w"}), 0);
  EXPECT_EQ(sub.FindOption("quick")->value(), "z");
  EXPECT_NE(sub.UsageText().find("      --quick string   Quick here\n"), npos) << sub.UsageText();
  // The root's only persistent option is now covered by the nearer one, so the section has no
  // lines left and its heading goes too.
  EXPECT_EQ(sub.UsageText().find("Global Flags:"), npos) << sub.UsageText();
  // Five command lines with "sub" in them have run since the hooks were set up, and the rejected
  // one is missing from the list; the first entry dates from before sub was added.
  EXPECT_EQ(Join(ran), "tool:sub|sub:x|sub:y|sub:w");

  // What the texts show of the records.
  EXPECT_NE(root.UsageText().find("  sub         \n"), npos) << root.UsageText();
  sub.SetShortDescription("Sub");
  // The tree refers to the caller's command objects, so a change made to sub itself appears in the
  // root's text without adding it again.
  EXPECT_NE(root.UsageText().find("  sub         Sub\n"), npos) << root.UsageText();
  sub.SetHidden(true);
  // Nothing else in the root's text contains "sub", so the bare word is enough to show that the
  // entry is gone.
  EXPECT_EQ(root.UsageText().find("sub"), npos) << root.UsageText();
  EXPECT_EQ(sub.UsageText().find("Examples:"), npos) << sub.UsageText();
  sub.SetExample("  tool sub x");
  EXPECT_NE(sub.UsageText().find("\nExamples:\n  tool sub x\n"), npos) << sub.UsageText();
  // Added without a run hook at first, so the usage heading has no line beneath it. The line
  // appears as soon as a hook is set.
  Command idle("idle");
  root.AddCommand(idle);
  EXPECT_EQ(idle.UsageText(), "Usage:\n\nGlobal Flags:\n  -q, --quick   Quick\n");
  idle.SetRun(record);
  EXPECT_EQ(idle.UsageText(), "Usage:\n  tool idle [flags]\n\nGlobal Flags:\n  -q, --quick   Quick\n");
  // Hiding the one option idle could list removes the section and also "[flags]" from the usage
  // line, since no visible option is left to point to.
  root.FindOption("quick")->MarkHidden();
  EXPECT_EQ(idle.UsageText(), "Usage:\n  tool idle\n");
  // A command added after a run is found by the next one.
  EXPECT_EQ(root.Execute({"idle", "-q"}), 0);
  // The hidden -q is still parsed as a switch here, so idle receives no arguments and nothing
  // follows the colon.
  EXPECT_EQ(ran.back(), "idle:");
}

// A command with a persistent pre-run hook of its own does not also run its parent's; one without
// it uses the parent's.
TEST(UsageTextTest, NearestPersistentPreRunRunsAlone) {
  std::vector<std::string> ran;
  Command root("tool");
  root.SetPersistentPreRun([&](Command&, const std::vector<std::string>&) { ran.push_back("root"); });
  root.SetRun([&](Command&, const std::vector<std::string>&) { ran.push_back("run root"); });
  Command own("own");
  own.SetPersistentPreRun([&](Command&, const std::vector<std::string>&) { ran.push_back("own"); });
  own.SetRun([&](Command&, const std::vector<std::string>&) { ran.push_back("run own"); });
  Command inherits("inherits");
  // Writes the name of the command passed in, which shows that the inherited pre-run hook was
  // followed by this command and not by the root.
  inherits.SetRun([&](Command& c, const std::vector<std::string>&) { ran.push_back("run " + c.Name()); });
  root.AddCommand(own);
  root.AddCommand(inherits);
  root.SetOutput(std::make_shared<CaptureStream>());

  root.Execute({"own"});
  root.Execute({"inherits"});
  root.Execute({});
  // Two entries per run: own uses its own hook, inherits and the root both use the root's.
  EXPECT_EQ(Join(ran), "own|run own|root|run inherits|root|run root");
}

// ---- Quoting ------------------------------------------------------------------------------

TEST(QuoteTest, EscapesLikeTheMessagesNeed) {
  const struct {
    std::string in;
    std::string text;
    std::string letter;
  } cases[] = {
      {"abc", "\"abc\"", "'abc'"},
      {"", "\"\"", "''"},
      {"a\"b'c\\", "\"a\\\"b'c\\\\\"", "'a\"b\\'c\\\\'"},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\"", "'\\n\\t\\r\\a\\b\\f\\v'"},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\"", "'\\x01\\x7f'"},
      {std::string("\0", 1), "\"\\x00\"", "'\\x00'"},
      {"\xff\xc3", "\"\\xff\\xc3\"", "'\\xff\\xc3'"},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "'\\xed\\xa0\\x80'"},  // a surrogate is no character
      {"\xc0\xaf", "\"\\xc0\\xaf\"", "'\\xc0\\xaf'"},                // nor an overlong form
      {"\xc3\xa9\xe2\x9c\xa8\xf0\x9f\x92\x80", "\"\xc3\xa9\xe2\x9c\xa8\xf0\x9f\x92\x80\"",
       "'\xc3\xa9\xe2\x9c\xa8\xf0\x9f\x92\x80'"},
      {"\xc2\x85\xc2\xa0", "\"\\u0085\\u00a0\"", "'\\u0085\\u00a0'"},
      {"\xe2\x80\x8b\xef\xbb\xbf", "\"\\u200b\\ufeff\"", "'\\u200b\\ufeff'"},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\"", "'\\U000f0000'"},
      {"\xcd\xb8", "\"\\u0378\"", "'\\u0378'"},  // unassigned
  };
  for (const auto& tc : cases) {
    // Traces the escaped form, so that a failure report holds no raw control bytes.
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(QuoteText(tc.in), tc.text);
    EXPECT_EQ(QuoteLetter(tc.in), tc.letter);
  }
}

// ---- The hook's own texts, on the real binary -----------------------------------------------

constexpr const char* kGlobalOptions =
    "  -a, --apitoken string             DRUMLIN API token string [DRUMLIN_API_TOKEN, VESTRAL_API_TOKEN, "
    "QUILLON_APITOKEN]\n"
    "  -c, --config string               Path to VESTRAL config file containing api token "
    "[DRUMLIN_CONFIG_FILE, "
    "VESTRAL_CONFIG_FILE, QUILLON_CONFIG]\n"
    "      --dns-wait-after duration     Time to wait after all DNS checks succeed [QUILLON_DNS_WAIT_AFTER] "
    "(default 10s)\n"
    "      --dns-wait-between duration   Time to wait between consecutive DNS checks "
    "[QUILLON_DNS_WAIT_BETWEEN] "
    "(default 10s)\n"
    "      --dns-wait-timeout duration   Time after which the DNS check will fail automatically "
    "[QUILLON_DNS_WAIT_TIMEOUT] (default 12h0m0s)\n"
    "  -e, --endpoint string             Alternative VESTRAL API endpoint (either \"prod|test|devel\" or an "
    "existing section from drumlin_client.ini) [DRUMLIN_ENDPOINT, VESTRAL_ENDPOINT, QUILLON_ENDPOINT]\n"
    "%HELP%"
    "      --no-dns-failure-logging      Do not output unsuccessful checks of DNS servers "
    "([QUILLON_NO_DNS_FAILURE_LOGGING, accepts 'true' or '1' as values]\n"
    "      --no-dns-wait                 Do not wait until challenge is propagated to all DNS servers "
    "([QUILLON_NO_DNS_WAIT, accepts 'true' or '1' as values]\n"
    "  -q, --quiet                       Disable verbose output [QUILLON_QUIET, accepts 'true' or '1' as "
    "values]\n"
    "%VERSION%";

// Replaces the first occurrence only and returns the text unchanged when there is none. Each
// placeholder occurs once in the option list, so one call per placeholder is enough.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The help line falls in the middle of the option list and the version line at its end, so the
// shared list has a placeholder at each place. Here both are filled, padded to the column of the
// other descriptions.
std::string ExpectedRootHelp() {
  std::string options =
      Replace(kGlobalOptions, "%HELP%", "  -h, --help                        help for quillon_simple-acme\n");
  options =
      Replace(options, "%VERSION%", "  -v, --version                     version for quillon_simple-acme\n");
  return "ACME DNS-01 hook for simple-acme (and win-acme) and KELMOR VESTRAL\n"
         "\n"
         "Usage:\n"
         "  quillon_simple-acme [flags]\n"
         "  quillon_simple-acme [command]\n"
         "\n"
         "Available Commands:\n"
         "  create      Deploy ACME challenge\n"
         "  delete      Cleanup ACME challenge\n"
         "  help        Help about any command\n"
         "\n"
         "Flags:\n" +
         options +
         "\n"
         "Use \"quillon_simple-acme [command] --help\" for more information about a command.\n";
}

// The usage block alone, as error reports print it; the full help puts its description in front.
// The example line has no indentation, because it is printed as the command sets it. Both
// placeholders are removed from the global options: help is listed under the command's own flags,
// and version belongs to the root alone.
std::string ExpectedSubcommandUsage(const std::string& name) {
  return "Usage:\n"
         "  quillon_simple-acme " +
         name +
         " [flags] domain-name recordname-ignored challenge-contents\n"
         "\n"
         "Examples:\n"
         "quillon_simple-acme " +
         name +
         " --quiet example.com xxx Zm9vYmFyLXNhbXBsZS1jaGFsbGVuZ2UtdGV4dC0xMjM0NTY3\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for " +
         name +
         "\n"
         "\n"
         "Global Flags:\n" +
         Replace(Replace(kGlobalOptions, "%HELP%", ""), "%VERSION%", "");
}

// The long description as the hook prints it, starting with an empty line, and then the usage.
// Only the name and the first sentence differ between the two commands. The release address is a
// macro holding a string literal, joined to its neighbours when compiling.
std::string ExpectedSubcommandHelp(const std::string& name, const std::string& what_it_does) {
  return "\n" + what_it_does +
         "\n"
         "This is usually called directly by simple-acme.\n"
         "\n"
         "Options that may be set using environment variables lists the matching variable names in square "
         "brackets.\n"
         "\n"
         "Duration options need unit suffixes (\xe2\x80\x9cns\xe2\x80\x9d, "
         "\xe2\x80\x9cus/\xc2\xb5s\xe2\x80\x9d, "
         "\xe2\x80\x9cms\xe2\x80\x9d, \xe2\x80\x9cs\xe2\x80\x9d, \xe2\x80\x9cm\xe2\x80\x9d, "
         "\xe2\x80\x9ch\xe2\x80\x9d) and can be compound expressions \"like 1h5s44ms\".\n"
         "\n"
         "Visit " QUILLON_RELEASE_URL
         " to get the latest release.\n"
         "\n" +
         ExpectedSubcommandUsage(name);
}

// Starts the real program, so that its own descriptions, examples and option texts are checked,
// which the recording tree above replaces or leaves out. Different ways to ask for the same help
// must give identical bytes.
TEST(HookHelpTest, HelpTextsByteForByte) {
  const std::string create = ExpectedSubcommandHelp(
      "create", "create creates the requested ACME DNS-01 TXT record for the given domain.");
  const std::string del =
      ExpectedSubcommandHelp("delete", "delete removes the TXT record that was created by deploy_challenge.");
  // A row with "--help" before the operation word expects the root's text, as on the recording
  // tree; "-q" before it does not change the choice.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, ExpectedRootHelp()},
      {{"help"}, ExpectedRootHelp()},
      {{"--help", "create"}, ExpectedRootHelp()},
      {{"help", "create"}, create},
      {{"create", "--help"}, create},
      {{"-q", "create", "-h"}, create},
      {{"help", "delete"}, del},
      {{"delete", "--help"}, del},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Join(tc.args));
    const auto r = RunHook(tc.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, "");
  }
  // The error report shows the usage alone.
  const auto r = RunHook({"delete", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The long description does not appear here. The report is the message, the command's usage and
  // one more newline.
  EXPECT_EQ(r.err, "Error: accepts 3 arg(s), received 1\n" + ExpectedSubcommandUsage("delete") + "\n");
}

}  // namespace
}  // namespace quillon
