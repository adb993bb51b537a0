// The option store: which source wins, empty variables, and how
// environment texts read as switches and durations. The table cases run on
// the hook's real option table, bound as at start-up.
#include "cli/option_store.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "command_setup.h"

namespace quillon {
namespace {

using Env = std::map<std::string, std::string>;

OptionStore::EnvLookup LookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Binds the hook's options to the process store with the given environment,
// as the program does at start-up, and gives the options on the command
// line to the store.
class HookOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Options().Reset();
    Options().SetEnvironment(GetEnvironment);
  }

  void StartWith(const Env& env, const std::map<std::string, std::string>& command_line = {}) {
    Options().Reset();
    Options().SetEnvironment(LookupIn(env));
    root_ = std::make_unique<Command>("quillon_simple-acme");
    CommonGlobalFlags(*root_);
    CommonDNSWaitFlags(*root_);
    FinalizeOptionSetup(*root_);
    for (const auto& [name, value] : command_line) Options().SetCommandLine(name, value);
  }

  std::unique_ptr<Command> root_;
};

TEST_F(HookOptionsTest, CommandLineThenAutomaticThenBoundVariables) {
  const struct {
    Env env;
    std::optional<std::string> command_line;
    bool set;
    std::string text;
  } cases[] = {
      {{}, std::nullopt, false, ""},
      {{{"DRUMLIN_API_TOKEN", "d"}}, std::nullopt, true, "d"},
      {{{"VESTRAL_API_TOKEN", "v"}}, std::nullopt, true, "v"},
      {{{"DRUMLIN_API_TOKEN", "d"}, {"VESTRAL_API_TOKEN", "v"}}, std::nullopt, true, "d"},
      {{{"QUILLON_APITOKEN", ""}, {"DRUMLIN_API_TOKEN", "d"}}, std::nullopt, true, "d"},
      {{{"QUILLON_APITOKEN", "q"}, {"DRUMLIN_API_TOKEN", "d"}}, std::nullopt, true, "q"},
      {{{"QUILLON_APITOKEN", "q"}, {"DRUMLIN_API_TOKEN", "d"}, {"VESTRAL_API_TOKEN", "v"}}, "c", true, "c"},
      // Given empty on the command line: set, and empty.
      {{{"QUILLON_APITOKEN", "q"}}, "", true, ""},
      // Empty variables count as absent.
      {{{"QUILLON_APITOKEN", ""}, {"DRUMLIN_API_TOKEN", ""}, {"VESTRAL_API_TOKEN", ""}},
       std::nullopt,
       false,
       ""},
      // Texts are not trimmed.
      {{{"QUILLON_APITOKEN", " q "}}, std::nullopt, true, " q "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.env) + " / " + tc.command_line.value_or("(none)"));
    std::map<std::string, std::string> cl;
    if (tc.command_line) cl["apitoken"] = *tc.command_line;
    StartWith(tc.env, cl);
    EXPECT_EQ(Options().IsOptionSet("apitoken"), tc.set);
    EXPECT_EQ(Options().OptionText("apitoken"), tc.text);
    EXPECT_EQ(Options().OptionText("APITOKEN"), tc.text);  // names match without regard to case
  }
}

TEST_F(HookOptionsTest, EveryOptionHasItsVariables) {
  const struct {
    std::string option;
    std::vector<std::string> variables;  // first found wins
  } cases[] = {
      {"config", {"QUILLON_CONFIG", "DRUMLIN_CONFIG_FILE", "VESTRAL_CONFIG_FILE"}},
      {"apiversion", {"QUILLON_APIVERSION", "DRUMLIN_API_VERSION", "VESTRAL_API_VERSION"}},
      {"apitoken", {"QUILLON_APITOKEN", "DRUMLIN_API_TOKEN", "VESTRAL_API_TOKEN"}},
      {"endpoint", {"QUILLON_ENDPOINT", "DRUMLIN_ENDPOINT", "VESTRAL_ENDPOINT"}},
      {"quiet", {"QUILLON_QUIET"}},
      {"keep-acme-prefix", {"QUILLON_KEEP_ACME_PREFIX"}},
      {"no-dns-wait", {"QUILLON_NO_DNS_WAIT"}},
      {"no-dns-failure-logging", {"QUILLON_NO_DNS_FAILURE_LOGGING"}},
      {"dns-wait-timeout", {"QUILLON_DNS_WAIT_TIMEOUT"}},
      {"dns-wait-between", {"QUILLON_DNS_WAIT_BETWEEN"}},
      {"dns-wait-after", {"QUILLON_DNS_WAIT_AFTER"}},
      {"dns-check-every-address", {"QUILLON_DNS_CHECK_EVERY_ADDRESS"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.option);
    // Each variable, with all the later ones set too, wins over them.
    for (size_t i = 0; i < tc.variables.size(); ++i) {
      Env env;
      for (size_t j = i; j < tc.variables.size(); ++j) env[tc.variables[j]] = std::to_string(j) + "s";
      StartWith(env);
      EXPECT_EQ(Options().OptionText(tc.option), std::to_string(i) + "s") << tc.variables[i];
    }
    StartWith({});
    EXPECT_EQ(root_->FindOption(tc.option)->name(), tc.option);
  }
  EXPECT_EQ(Options().AutomaticVariable("dns-wait-timeout"), "QUILLON_DNS_WAIT_TIMEOUT");
}

TEST_F(HookOptionsTest, DefaultsAndStoreDefault) {
  StartWith({});
  EXPECT_EQ(Options().OptionText("apiversion"), "4.2");
  EXPECT_TRUE(Options().IsOptionSet("apiversion"));         // the store default counts
  EXPECT_FALSE(Options().IsOptionSet("dns-wait-timeout"));  // a registered default does not
  EXPECT_EQ(Options().OptionDuration("dns-wait-timeout"), std::chrono::hours(12));
  EXPECT_EQ(Options().OptionDuration("dns-wait-between"), std::chrono::seconds(10));
  EXPECT_EQ(Options().OptionDuration("dns-wait-after"), std::chrono::seconds(10));
  EXPECT_FALSE(Options().OptionSwitch("quiet"));
  EXPECT_EQ(Options().OptionText("config"), "");
  StartWith({{"QUILLON_APIVERSION", "4.9"}});
  EXPECT_EQ(Options().OptionText("apiversion"), "4.9");
  // An option nobody registered has no value.
  EXPECT_FALSE(Options().IsOptionSet("no-such-option"));
  EXPECT_EQ(Options().OptionText("no-such-option"), "");
}

TEST(OptionStoreTest, SwitchTextsFromTheEnvironment) {
  const struct {
    std::string text;
    bool on;
  } cases[] = {
      {"1", true},    {"t", true},   {"T", true},     {"TRUE", true},   {"true", true},    {"True", true},
      {"0", false},   {"f", false},  {"F", false},    {"FALSE", false}, {"false", false},  {"False", false},
      {"yes", false}, {"on", false}, {"tRUE", false}, {" 1", false},    {"true\n", false}, {"2", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    OptionStore store(LookupIn({{"QUILLON_QUIET", tc.text}}));
    store.Bind("quiet", OptionKind::kSwitch, "false");
    store.SetEnvPrefix("quillon");
    EXPECT_EQ(store.OptionSwitch("quiet"), tc.on);
  }
}

TEST(OptionStoreTest, DurationTextsFromTheEnvironment) {
  using std::chrono::nanoseconds;
  const struct {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"300", 300},  // no unit letter: nanoseconds
      {"-3", -3},
      {"0", 0},
      {"5S", 0},  // no unit letter, and "5Sns" does not parse
      {"1m30s", 90'000'000'000},
      {"1h5s44ms", 3'605'044'000'000},
      {"2\xc2\xb5s", 2000},
      {"10 s", 0},  // does not parse: zero, without a message
      {"ms", 0},
      {"9999999999h", 0},    // out of range
      {"", 10'000'000'000},  // empty is absent: the default
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    OptionStore store(LookupIn({{"QUILLON_DNS_WAIT_BETWEEN", tc.text}}));
    store.Bind("dns-wait-between", OptionKind::kDuration, "10s");
    store.SetEnvPrefix("quillon");
    EXPECT_EQ(store.OptionDuration("dns-wait-between"), nanoseconds(tc.ns));
  }
}

TEST(OptionStoreTest, NoPrefixNoAutomaticVariable) {
  OptionStore store(LookupIn({{"_CONFIG", "x"}, {"QUILLON_CONFIG", "y"}}));
  store.Bind("config", OptionKind::kText, "");
  EXPECT_FALSE(store.IsOptionSet("config"));
  store.SetEnvPrefix("quillon");
  EXPECT_EQ(store.OptionText("config"), "y");
}

}  // namespace
}  // namespace quillon
