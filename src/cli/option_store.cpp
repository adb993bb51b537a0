/*
 * Keeps the texts from each source of an option apart and chooses among them only when a query
 * comes, so calls for different sources may come in any order and the environment is looked up
 * anew on a query that gets that far. The queries share Resolve, which covers every source except
 * the registered default; the value queries add that one themselves. Conversion follows the
 * choice, so a winning text that does not parse gives false or zero and does not fall through to
 * the next source. The store has no lock, so registration must be finished before other threads
 * read.
 */
#include "cli/option_store.h"

#include "os/process.h"
#include "text/ascii.h"

namespace quillon {
namespace {

std::optional<std::string> NonEmpty(const OptionStore::EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<bool> ParseSwitch(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

OptionStore::OptionStore() : OptionStore(GetEnvironment) {}
OptionStore::OptionStore(EnvLookup env) : env_(std::move(env)) {}

// An entry is created on first mention, so variables or values can be stored before Bind is called
// for the name. Find lowers the name in the same way, and both must agree.
OptionStore::Entry& OptionStore::FindOrAdd(std::string_view name) { return entries_[AsciiLower(name)]; }

const OptionStore::Entry* OptionStore::Find(std::string_view name) const {
  auto it = entries_.find(AsciiLower(name));
  return it == entries_.end() ? nullptr : &it->second;
}

void OptionStore::Bind(std::string_view name, OptionKind kind, std::string registered_default) {
  Entry& e = FindOrAdd(name);
  e.kind = kind;
  e.registered_default = std::move(registered_default);
}

void OptionStore::BindEnv(std::string_view name, std::vector<std::string> variables) {
  Entry& e = FindOrAdd(name);
  // A further call appends, so its variables rank behind those bound earlier.
  for (auto& v : variables) e.env.push_back(std::move(v));
}

void OptionStore::SetStoreDefault(std::string_view name, std::string value) {
  FindOrAdd(name).store_default = std::move(value);
}

void OptionStore::SetEnvPrefix(std::string prefix) { prefix_ = std::move(prefix); }

void OptionStore::SetCommandLine(std::string_view name, std::string value) {
  FindOrAdd(name).command_line = std::move(value);
}

void OptionStore::SetEnvironment(EnvLookup env) { env_ = std::move(env); }

// The environment lookup stays in place, including one set through SetEnvironment.
void OptionStore::Reset() {
  entries_.clear();
  prefix_.clear();
}

std::string OptionStore::AutomaticVariable(std::string_view name) const {
  // With the prefix "quillon", "dns-wait-after" becomes "QUILLON_DNS_WAIT_AFTER".
  std::string v = prefix_ + "_" + std::string(name);
  for (char& c : v) {
    c = c == '-' ? '_' : AsciiUpper(c);
  }
  return v;
}

std::optional<std::string> OptionStore::Resolve(std::string_view name, bool* from_env) const {
  *from_env = false;
  const Entry* e = Find(name);
  if (e != nullptr && e->command_line) return e->command_line;
  *from_env = true;
  if (!prefix_.empty()) {
    // This lookup needs no entry, so even a name that was never registered can be answered from
    // the environment.
    if (auto v = NonEmpty(env_, AutomaticVariable(AsciiLower(name)))) return v;
  }
  if (e != nullptr) {
    for (const auto& var : e->env) {
      if (auto v = NonEmpty(env_, var)) return v;
    }
  }
  *from_env = false;
  if (e != nullptr && e->store_default) return e->store_default;
  // The registered default is left to the callers. That is why IsOptionSet is false for an option
  // that has only that default, but true for one with a store default.
  return std::nullopt;
}

bool OptionStore::IsOptionSet(std::string_view name) const {
  bool from_env = false;
  return Resolve(name, &from_env).has_value();
}

std::string OptionStore::OptionText(std::string_view name) const {
  bool from_env = false;
  if (auto v = Resolve(name, &from_env)) return *v;
  const Entry* e = Find(name);
  return e != nullptr ? e->registered_default : std::string();
}

bool OptionStore::OptionSwitch(std::string_view name) const {
  return ParseSwitch(OptionText(name)).value_or(false);
}

Duration OptionStore::OptionDuration(std::string_view name) const {
  bool from_env = false;
  std::string text;
  if (auto v = Resolve(name, &from_env)) {
    text = *v;
  } else if (const Entry* e = Find(name)) {
    text = e->registered_default;
  }
  if (text.empty()) return Duration(0);
  // A text without any unit letter is a count of nanoseconds.
  if (text.find_first_of("nsumh") == std::string::npos && text.find("\u00b5") == std::string::npos) {
    text += "ns";
  }
  auto d = ParseDuration(text);
  // A text that does not parse counts as zero, which CheckTimeoutValues then rejects for the two
  // durations it checks.
  return d ? *d : Duration(0);
}

OptionStore& Options() {
  static OptionStore store;
  return store;
}

}  // namespace quillon
