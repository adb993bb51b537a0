// Command tree, dispatch, option parser; the help and usage texts are laid
// out by cli_help.cpp.
#include "cli/cli.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "cli/cli_help.h"
#include "text/quoted_text.h"

namespace quillon {
namespace {

// The name of an option as the "invalid argument" message shows it.
std::string OptionLabel(const Option& o) {
  if (o.shorthand() != '\0') return std::string("-") + o.shorthand() + ", --" + o.name();
  return "--" + o.name();
}

// Appends the options of the set whose names the list does not hold yet.
// Names within one set are distinct, so only the options there before count.
void AddUnique(std::vector<Option*>& list, const OptionSet& set) {
  const auto before = static_cast<std::ptrdiff_t>(list.size());
  for (const auto& o : set.options()) {
    const bool present = std::any_of(list.begin(), list.begin() + before,
                                     [&](const Option* p) { return p->name() == o->name(); });
    if (!present) list.push_back(o.get());
  }
}

}  // namespace

// The options one command accepts, with the lookups of the parser and of
// the operation-word scan, so that neither walks the tree for each word it
// reads. They are its own (local, then persistent), then the persistent ones
// of its ancestors, nearest first, each long name once: the first in that
// order wins a name or a letter.
struct Command::OptionIndex {
  std::vector<Option*> options;  // in that order
  // Indexed by the letter's byte.
  std::array<Option*, 256> by_letter{};
  // The scan does not count --help and --version: whether some other option
  // with the letter is a switch, and whether the first other one takes a value.
  std::array<bool, 256> switch_letter_at_scan{};
  std::array<bool, 256> value_letter_at_scan{};

  // A dozen or so options: a look at each length beats sorting them.
  Option* ByName(std::string_view name) const {
    for (Option* o : options) {
      if (o->name() == name) return o;
    }
    return nullptr;
  }
  bool SwitchAtScan(std::string_view name) const {
    const Option* o = ByName(name);
    return o != nullptr && !o->builtin_ && o->kind() == OptionKind::kSwitch;
  }
};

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

void Option::MarkHidden() {
  hidden_ = true;
  if (owner_ != nullptr) owner_->TreeChanged();
}

void Option::MarkDeprecated(std::string notice) {
  deprecated_ = std::move(notice);
  MarkHidden();
}

Option& Option::BindTo(OptionStore& store) {
  store.Bind(name_, kind_, default_text_);
  bound_ = true;
  return *this;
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
  option->owner_ = owner_;
  options_.push_back(std::move(option));
  owner_->TreeChanged();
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
  TreeChanged();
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

const Command::OptionIndex& Command::Index() {
  if (index_) return *index_;
  auto index = std::make_unique<OptionIndex>();
  std::vector<Option*>& all = index->options;
  AddUnique(all, local_options_);
  AddUnique(all, persistent_options_);
  for (Command* p = parent_; p != nullptr; p = p->parent_) AddUnique(all, p->persistent_options_);
  std::array<bool, 256> seen_at_scan{};
  for (Option* o : all) {
    if (o->shorthand() == '\0') continue;
    const auto c = static_cast<unsigned char>(o->shorthand());
    if (index->by_letter[c] == nullptr) index->by_letter[c] = o;
    if (o->builtin_) continue;
    if (o->kind() == OptionKind::kSwitch) index->switch_letter_at_scan[c] = true;
    if (!seen_at_scan[c]) index->value_letter_at_scan[c] = o->kind() != OptionKind::kSwitch;
    seen_at_scan[c] = true;
  }
  index_ = std::move(index);
  return *index_;
}

void Command::TreeChanged() { Root().ForgetDerived(); }

void Command::ForgetDerived() {
  index_.reset();
  usage_text_.reset();
  for (Command* c : commands_) c->ForgetDerived();
  if (help_command_) help_command_->ForgetDerived();
}

Option* Command::FindOption(std::string_view name) { return Index().ByName(name); }

void Command::BindOptions(OptionStore& store) {
  for (const auto& o : persistent_options_.options()) o->BindTo(store);
  store_ = &store;
}

void Command::ResetOptions() {
  for (Option* o : Index().options) o->Reset();
}

void Command::AddBuiltinOptions() {
  // Both decided before either is added, which drops the index; --help takes
  // neither the name nor the letter of --version.
  const OptionIndex& index = Index();
  const bool add_help = index.ByName("help") == nullptr;
  const char help_letter = index.by_letter['h'] != nullptr ? '\0' : 'h';
  const bool add_version = !version_.empty() && index.ByName("version") == nullptr;
  const char version_letter = index.by_letter['v'] != nullptr ? '\0' : 'v';
  if (add_help) local_options_.AddSwitch("help", help_letter, false, "help for " + Name()).builtin_ = true;
  if (add_version) {
    local_options_.AddSwitch("version", version_letter, false, "version for " + Name()).builtin_ = true;
  }
}

// ---- Dispatch ------------------------------------------------------------------------

// Whether the scan takes the word after this one as its value: a long
// option, or a two-character short option, without "=" and not a switch;
// or a group such as -qc whose letters before the last are switches and
// whose last letter takes a value, which the parse gives the next word. At
// the time of the scan the parser's own --help and --version are not counted
// among the switches, so they take the following word with them.
bool Command::TakesValueAtScan(std::string_view s) {
  if (s.size() < 2 || s[0] != '-' || s.find('=') != std::string_view::npos) return false;
  const OptionIndex& index = Index();
  const auto letter = [](char c) { return static_cast<unsigned char>(c); };
  if (s[1] == '-') return !index.SwitchAtScan(s.substr(2));
  if (s.size() == 2) return !index.switch_letter_at_scan[letter(s[1])];
  const std::string_view group = s.substr(1);
  for (size_t i = 0; i + 1 < group.size(); ++i) {
    if (!index.switch_letter_at_scan[letter(group[i])]) return false;
  }
  return index.value_letter_at_scan[letter(group.back())];
}

size_t Command::OperationWordAt(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i];
    if (s == "--") break;
    if (TakesValueAtScan(s)) {
      ++i;  // its value
    } else if (!s.empty() && s[0] != '-') {
      return i;
    }
  }
  return words.size();
}

Command* Command::FindChild(std::string_view name) const {
  for (Command* c : commands_) {
    if (c->Name() == name) return c;
  }
  if (help_command_ && help_command_->Name() == name) return help_command_.get();
  return nullptr;
}

Command* Command::Descend(std::vector<std::string>& words) {
  const size_t at = OperationWordAt(words);
  if (at == words.size()) return this;
  Command* next = FindChild(words[at]);
  if (next == nullptr) return this;
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(at));
  return next->Descend(words);
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  Command* command = Descend(words);
  return {command, std::move(words)};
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
  TreeChanged();
}

// ---- Parsing ------------------------------------------------------------------------

struct Command::ParseResult {
  std::vector<std::string> args;
  std::string notices;  // deprecation notices, written once the parse succeeded
};

std::optional<std::string> Command::Parse(const std::vector<std::string>& words, ParseResult& result) {
  const OptionIndex& index = Index();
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
      Option* option = index.ByName(name);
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
      Option* option = index.by_letter[static_cast<unsigned char>(rest.front())];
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
  std::vector<std::string> words = args;
  Command* command = Descend(words);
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
    for (const Option* o : Index().options) {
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

const std::string& Command::UsageText() {
  if (usage_text_) return *usage_text_;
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
  // The index holds each name once, the nearest option first.
  for (const Option* o : Index().options) {
    (o->owner_ == this ? parts.own_options : parts.inherited_options)
        .push_back({o->name(), o->shorthand(), o->kind(), o->default_text(), o->help(), o->hidden()});
  }
  usage_text_ = RenderUsage(parts);
  return *usage_text_;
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
