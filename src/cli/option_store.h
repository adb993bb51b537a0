// The process-wide store of options. A query by long name (without regard
// to case) answers from, in this order: the command line, the automatic
// environment variable (prefix, "_", the name upper-cased with "-" as "_"),
// the explicitly bound environment variables in their order, the store
// default, and the option's registered default. Environment variables that
// are set but empty count as absent. Nothing writes the store after start-up,
// so any thread may read it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/duration.h"

namespace quillon {

enum class OptionKind { kText, kSwitch, kDuration };

// Reads a switch text: 1, t, T, TRUE, true, True are on; 0, f, F, FALSE,
// false, False are off; anything else is nullopt.
std::optional<bool> ParseSwitch(std::string_view text);

class OptionStore {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  OptionStore();  // reads the process environment
  explicit OptionStore(EnvLookup env);

  // Registration, done once at start-up. The registered default is the
  // option's default in its text form ("" for none, "false", "10s").
  void Bind(std::string_view name, OptionKind kind, std::string registered_default);
  void BindEnv(std::string_view name, std::vector<std::string> variables);
  void SetStoreDefault(std::string_view name, std::string value);
  // Switches on the automatic environment variable with this prefix.
  void SetEnvPrefix(std::string prefix);
  // The parser's report of an option given on the command line (the last
  // occurrence wins). Switch values are "true" or "false".
  void SetCommandLine(std::string_view name, std::string value);
  // Forgets every option and the prefix (tests only).
  void Reset();
  // Replaces the environment the store reads (tests only).
  void SetEnvironment(EnvLookup env);

  // The name of the automatic environment variable of an option.
  std::string AutomaticVariable(std::string_view name) const;

  bool IsOptionSet(std::string_view name) const;
  std::string OptionText(std::string_view name) const;
  bool OptionSwitch(std::string_view name) const;
  Duration OptionDuration(std::string_view name) const;

 private:
  struct Entry {
    OptionKind kind = OptionKind::kText;
    std::string registered_default;
    std::vector<std::string> env;
    std::optional<std::string> command_line;
    std::optional<std::string> store_default;
  };

  const Entry* Find(std::string_view name) const;
  Entry& FindOrAdd(std::string_view name);
  // Steps 1 to 4 of the resolution, with whether the value came from the
  // environment (environment texts convert leniently).
  std::optional<std::string> Resolve(std::string_view name, bool* from_env) const;

  EnvLookup env_;
  std::string prefix_;
  std::map<std::string, Entry> entries_;  // keyed by lower-case long name
};

// The store of this process.
OptionStore& Options();

}  // namespace quillon
