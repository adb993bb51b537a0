// Command tree, dispatch, option parser; the help and usage texts are laid
// out by cli_help.cpp.
#include "platform/cli.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "platform/cli_help.h"
#include "platform/quoted_text.h"

namespace quillon {
namespace {

// The name of an option as the "invalid argument" message shows it.
std::string OptionLabel(const Option& o) {
  if (o.shorthand() != '\0') return std::string("-") + o.shorthand() + ", --" + o.name();
  return "--" + o.name();
}

void AddUnique(std::vector<Option*>& list, const OptionSet& set) {
  for (const auto& o : set.options()) {
    const bool present =
        std::any_of(list.begin(), list.end(), [&](const Option* p) { return p->name() == o->name(); });
    if (!present) list.push_back(o.get());
  }
}

}  // namespace

std::string QuoteText(std::string_view text) { return QuotedText(text); }

std::string QuoteLetter(std::string_view letter) { return QuotedText(letter, '\''); }

// ---- Option -------------------------------------------------------------------

Option::Option(std::string name, char shorthand, OptionKind kind, std::string default_text, std::string help)
    : name_(std::move(name)),
      shorthand_(shorthand),
      kind_(kind),
      default_text_(std::move(default_text)),
      help_(std::move(help)),
      value_(default_text_) {}

void Option::MarkDeprecated(std::string notice) {
  deprecated_ = std::move(notice);
  hidden_ = true;
}

Status Option::Set(std::string_view text) {
  switch (kind_) {
    case OptionKind::kText:
      value_ = std::string(text);
      break;
    case OptionKind::kSwitch: {
      const auto on = ParseSwitch(text);
      if (!on) return Fail("not a switch value (use true, false, 1 or 0)");
      value_ = *on ? "true" : "false";
      break;
    }
    case OptionKind::kDuration: {
      auto d = ParseDuration(text);
      if (!d) return Fail(d.error());
      value_ = FormatDuration(*d);
      break;
    }
  }
  changed_ = true;
  return {};
}

Duration Option::DurationValue() const {
  if (kind_ != OptionKind::kDuration) return Duration(0);
  // The value is the compact form of a parsed duration, which parses back.
  auto d = ParseDuration(value_);
  return d ? *d : Duration(0);
}

void Option::Reset() {
  changed_ = false;
  value_ = default_text_;
}

// ---- OptionSet ----------------------------------------------------------------

Option& OptionSet::Add(std::unique_ptr<Option> option) {
  for (const auto& o : options_) {
    if (o->name() == option->name() ||
        (option->shorthand() != '\0' && o->shorthand() == option->shorthand())) {
      throw std::logic_error("option registered twice: " + option->name());
    }
  }
  option->persistent_ = persistent_;
  options_.push_back(std::move(option));
  return *options_.back();
}

Option& OptionSet::AddText(std::string name, char shorthand, std::string default_value, std::string help) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, OptionKind::kText, std::move(default_value),
                                      std::move(help)));
}

Option& OptionSet::AddSwitch(std::string name, char shorthand, bool default_value, std::string help) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, OptionKind::kSwitch,
                                      default_value ? "true" : "false", std::move(help)));
}

Option& OptionSet::AddDuration(std::string name, char shorthand, Duration default_value, std::string help) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, OptionKind::kDuration,
                                      FormatDuration(default_value), std::move(help)));
}

Option* OptionSet::Lookup(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name() == name) return o.get();
  }
  return nullptr;
}

// ---- Command: record and tree ---------------------------------------------------

Command::Command(std::string usage_line) : usage_(std::move(usage_line)) {}
Command::~Command() = default;

std::string Command::Name() const { return usage_.substr(0, usage_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

void Command::AddCommand(Command& child) {
  if (&child == this) throw std::logic_error("a command cannot be its own subcommand");
  child.parent_ = this;
  commands_.push_back(&child);
}

Command& Command::Root() { return parent_ != nullptr ? parent_->Root() : *this; }
const Command& Command::Root() const { return parent_ != nullptr ? parent_->Root() : *this; }

std::shared_ptr<OutputStream> Command::Out() const {
  const Command& root = Root();
  return root.out_ ? root.out_ : StandardOutput();
}

std::shared_ptr<OutputStream> Command::Err() const {
  const Command& root = Root();
  return root.err_ ? root.err_ : StandardError();
}

// ---- Options of a command ---------------------------------------------------------

std::vector<Option*> Command::OwnOptions() {
  std::vector<Option*> list;
  AddUnique(list, local_options_);
  AddUnique(list, persistent_options_);
  return list;
}

std::vector<Option*> Command::InheritedOptions() {
  std::vector<Option*> own = OwnOptions();
  std::vector<Option*> list = own;
  for (Command* p = parent_; p != nullptr; p = p->parent_) AddUnique(list, p->persistent_options_);
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(own.size()));
  return list;
}

std::vector<Option*> Command::AllOptions() {
  std::vector<Option*> list = OwnOptions();
  for (Command* p = parent_; p != nullptr; p = p->parent_) AddUnique(list, p->persistent_options_);
  return list;
}

Option* Command::FindOption(std::string_view name) {
  for (Option* o : AllOptions()) {
    if (o->name() == name) return o;
  }
  return nullptr;
}

void Command::BindOptions(OptionStore& store) {
  for (const auto& o : persistent_options_.options()) {
    store.Bind(o->name(), o->kind(), o->default_text());
    o->bound_ = true;
  }
  store_ = &store;
}

void Command::ResetOptions() {
  for (Option* o : AllOptions()) o->Reset();
}

void Command::AddBuiltinOptions() {
  const auto shorthand_taken = [&](char c) {
    for (Option* o : AllOptions()) {
      if (o->shorthand() == c) return true;
    }
    return false;
  };
  if (FindOption("help") == nullptr) {
    const char s = shorthand_taken('h') ? '\0' : 'h';
    local_options_.AddSwitch("help", s, false, "help for " + Name()).builtin_ = true;
  }
  if (!version_.empty() && FindOption("version") == nullptr) {
    const char s = shorthand_taken('v') ? '\0' : 'v';
    local_options_.AddSwitch("version", s, false, "version for " + Name()).builtin_ = true;
  }
}

// ---- Dispatch ------------------------------------------------------------------------

// At the time of the scan the parser's own --help and --version are not
// counted among the switches, so they take the following word with them.
bool Command::IsSwitchAtScan(std::string_view name, bool shorthand) {
  for (const Option* o : AllOptions()) {
    if (o->builtin_ || o->kind() != OptionKind::kSwitch) continue;
    if (shorthand ? (o->shorthand() != '\0' && name.size() == 1 && o->shorthand() == name[0])
                  : o->name() == name) {
      return true;
    }
  }
  return false;
}

// An option other than the parser's own whose letter is c and which takes
// a value (text or duration).
bool Command::TakesValueByShorthandAtScan(char c) {
  for (const Option* o : AllOptions()) {
    if (!o->builtin_ && o->shorthand() != '\0' && o->shorthand() == c) {
      return o->kind() != OptionKind::kSwitch;
    }
  }
  return false;
}

// Whether the scan takes the word after this one as its value: a long
// option, or a two-character short option, without "=" and not a switch;
// or a group such as -qc whose letters before the last are switches and
// whose last letter takes a value, which the parse gives the next word.
bool Command::TakesValueAtScan(std::string_view s) {
  if (s.find('=') != std::string_view::npos) return false;
  if (s.starts_with("--")) return !IsSwitchAtScan(s.substr(2), false);
  if (s.size() < 2 || s[0] != '-') return false;
  if (s.size() == 2) return !IsSwitchAtScan(s.substr(1), true);
  const std::string_view group = s.substr(1);
  for (size_t i = 0; i + 1 < group.size(); ++i) {
    if (!IsSwitchAtScan(group.substr(i, 1), true)) return false;
  }
  return TakesValueByShorthandAtScan(group.back());
}

// The words of a command line that are neither options nor option values.
std::vector<std::string> Command::StripOptions(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (TakesValueAtScan(s)) {
      ++i;  // its value
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// The line without the first occurrence of the word outside option values.
std::vector<std::string> Command::ArgsWithout(const std::vector<std::string>& args, const std::string& word) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (TakesValueAtScan(s)) {
      ++pos;
    } else if (!s.starts_with("-") && s == word) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* Command::FindChild(std::string_view name) const {
  for (Command* c : commands_) {
    if (c->Name() == name) return c;
  }
  if (help_command_ && help_command_->Name() == name) return help_command_.get();
  return nullptr;
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  const std::vector<std::string> words = StripOptions(args);
  if (words.empty()) return {this, args};
  Command* next = FindChild(words.front());
  if (next == nullptr) return {this, args};
  return next->Find(ArgsWithout(args, words.front()));
}

void Command::AddHelpCommand() {
  if (help_command_ || commands_.empty() || FindChild("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]");
  help->SetShortDescription("Help about any command");
  help->SetLongDescription("Help provides help for any command in the application.\nSimply type " + Name() +
                           " help [path to command] for full details.");
  help->SetRun([](Command& command, const std::vector<std::string>& args) {
    // A word that names no command leaves the root's help.
    Command* target = command.Root().Find(args).first;
    target->AddBuiltinOptions();
    command.Out()->Write(target->HelpText());
  });
  help->parent_ = this;
  help_command_ = std::move(help);
}

// ---- Parsing ------------------------------------------------------------------------

struct Command::ParseResult {
  std::vector<std::string> args;
  std::string notices;  // deprecation notices, written once the parse succeeded
};

std::optional<std::string> Command::Parse(const std::vector<std::string>& words, ParseResult& result) {
  const std::vector<Option*> options = AllOptions();
  const auto by_name = [&](std::string_view name) -> Option* {
    for (Option* o : options) {
      if (o->name() == name) return o;
    }
    return nullptr;
  };
  const auto by_shorthand = [&](char c) -> Option* {
    for (Option* o : options) {
      if (o->shorthand() != '\0' && o->shorthand() == c) return o;
    }
    return nullptr;
  };
  const auto set = [&](Option& option, std::string_view value) -> std::optional<std::string> {
    if (auto st = option.Set(value); !st) {
      return "invalid argument " + QuoteText(value) + " for " + QuoteText(OptionLabel(option)) +
             " flag: " + st.error().message();
    }
    if (!option.deprecation_notice().empty()) {
      result.notices +=
          "Flag --" + option.name() + " has been deprecated, " + option.deprecation_notice() + "\n";
    }
    return std::nullopt;
  };

  size_t i = 0;
  while (i < words.size()) {
    const std::string& s = words[i++];
    if (s.size() < 2 || s[0] != '-') {
      // An argument; "" and a lone "-" included.
      result.args.push_back(s);
      if (!interspersed_) {
        result.args.insert(result.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
        return std::nullopt;
      }
      continue;
    }
    if (s == "--") {
      result.args.insert(result.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      return std::nullopt;
    }
    if (s[1] == '-') {
      const std::string_view body = std::string_view(s).substr(2);
      if (body.front() == '-' || body.front() == '=') return "bad flag syntax: " + s;
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Option* option = by_name(name);
      if (option == nullptr) return "unknown flag: --" + std::string(name);
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (option->kind() == OptionKind::kSwitch) {
        value = "true";
      } else if (i < words.size()) {
        value = words[i++];
      } else {
        return "flag needs an argument: " + s;
      }
      if (auto err = set(*option, value)) return err;
      continue;
    }
    // A group of short options: switches, then at most one option that
    // takes the rest of the group or the next word as its value.
    const std::string_view group = std::string_view(s).substr(1);
    std::string_view rest = group;
    while (!rest.empty()) {
      Option* option = by_shorthand(rest.front());
      if (option == nullptr) {
        return "unknown shorthand flag: " + QuoteLetter(rest.substr(0, DecodeRune(rest).second)) + " in -" +
               std::string(group);
      }
      std::string value;
      if (rest.size() > 2 && rest[1] == '=') {
        value = std::string(rest.substr(2));
        rest = {};
      } else if (option->kind() == OptionKind::kSwitch) {
        value = "true";
        rest.remove_prefix(1);
      } else if (rest.size() > 1) {
        value = std::string(rest.substr(1));
        rest = {};
      } else if (i < words.size()) {
        value = words[i++];
        rest = {};
      } else {
        return "flag needs an argument: " + QuoteLetter(rest.substr(0, 1)) + " in -" + std::string(group);
      }
      if (auto err = set(*option, value)) return err;
    }
  }
  return std::nullopt;
}

// ---- Running --------------------------------------------------------------------------

int Command::Execute(const std::vector<std::string>& args) {
  AddHelpCommand();
  auto [command, words] = Find(args);
  return command->ExecuteHere(words);
}

int Command::ReportError(const std::string& message) {
  Err()->Write("Error: " + message + "\n" + UsageText() + "\n");
  return 1;
}

int Command::ExecuteHere(const std::vector<std::string>& words) {
  AddBuiltinOptions();
  ResetOptions();
  ParseResult parsed;
  if (auto err = Parse(words, parsed)) return ReportError(*err);
  if (!parsed.notices.empty()) Err()->Write(parsed.notices);

  if (OptionStore* store = Root().store_) {
    for (const Option* o : AllOptions()) {
      if (o->bound_ && o->changed()) store->SetCommandLine(o->name(), o->value());
    }
  }

  if (const Option* help = FindOption("help"); help != nullptr && help->SwitchValue()) {
    Out()->Write(HelpText());
    return 0;
  }
  if (!version_.empty()) {
    if (const Option* version = local_options_.Lookup("version");
        version != nullptr && version->SwitchValue()) {
      Out()->Write(Name() + " version " + version_ + "\n");
      return 0;
    }
  }
  if (!run_) {
    Out()->Write(HelpText());
    return 0;
  }
  if (args_rule_) {
    if (auto err = args_rule_(parsed.args)) return ReportError(*err);
  }
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run_) {
      p->persistent_pre_run_(*this, parsed.args);
      break;
    }
  }
  if (pre_run_) pre_run_(*this, parsed.args);
  run_(*this, parsed.args);
  return 0;
}

// ---- Help and usage ---------------------------------------------------------------------

std::string Command::UsageText() {
  UsageParts parts;
  if (run_) parts.usage_line = parent_ != nullptr ? parent_->CommandPath() + " " + usage_ : usage_;
  parts.command_path = CommandPath();
  parts.example = example_;
  for (const Command* c : commands_) {
    if (c->hidden_) continue;
    if (c->run_ || !c->commands_.empty()) parts.has_subcommands = true;
    parts.commands.emplace_back(c->Name(), c->short_);
  }
  if (help_command_) parts.commands.emplace_back(help_command_->Name(), help_command_->short_);
  parts.own_options = OwnOptions();
  parts.inherited_options = InheritedOptions();
  return RenderUsage(parts);
}

std::string Command::HelpText() {
  return RenderHelp(long_.empty() ? short_ : long_, run_ || !commands_.empty() ? UsageText() : "");
}

// ---- Argument rules -------------------------------------------------------------------------

Command::ArgRule ExactArgs(int count) {
  return [count](const std::vector<std::string>& args) -> std::optional<std::string> {
    if (args.size() == static_cast<size_t>(count)) return std::nullopt;
    return "accepts " + std::to_string(count) + " arg(s), received " + std::to_string(args.size());
  };
}

Command::ArgRule ArbitraryArgs() {
  return [](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace quillon
