// cli/: commands, option parser and store, help, durations; on text/, os/; knows nothing of VESTRAL or hook.
//
// A tree of commands with their options: the dispatch of a command line onto
// one command, the option parser, the help, usage and version texts and the
// error report. The rules are those the hook's users know from its earlier
// releases, kept to the byte, quirks included (the scan for the operation
// word: Command::TakesValueAtScan). Option values from the command line go
// to an OptionStore, over the environment; output goes to the root's two
// streams, so a whole command line can run in-process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "cli/option_store.h"
#include "os/process.h"
#include "text/error.h"

namespace quillon {

class Command;

// A text between double quotes, with quotes, backslashes, control and other
// unprintable characters escaped, and invalid UTF-8 bytes as \xHH.
std::string QuoteText(std::string_view text);
// One character (the UTF-8 sequence of one letter) between single quotes,
// escaped the same way.
std::string QuoteLetter(std::string_view letter);

class Option {
 public:
  Option(std::string name, char shorthand, OptionKind kind, std::string default_text, std::string help);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // '\0' when it has none
  OptionKind kind() const { return kind_; }
  // The default in text form: the text itself, "true"/"false", or the
  // compact form of a duration.
  const std::string& default_text() const { return default_text_; }
  const std::string& help() const { return help_; }
  bool hidden() const { return hidden_; }
  // The notice of a deprecated option; empty when it is not deprecated.
  const std::string& deprecation_notice() const { return deprecated_; }
  bool persistent() const { return persistent_; }

  // Whether the option was given on the command line, and its value in text
  // form (as for default_text), the default when it was not given.
  bool changed() const { return changed_; }
  const std::string& value() const { return value_; }
  bool SwitchValue() const { return value_ == "true"; }
  // The value of a duration option; zero for other kinds.
  Duration DurationValue() const;

  void MarkHidden();
  // A deprecated option is also hidden; giving it prints the notice.
  void MarkDeprecated(std::string notice);
  // Registers the option with the store, which from then on answers for it
  // (command line, environment, defaults) and hears of it when it is given
  // on the command line: what BindOptions does for the persistent options,
  // for one option of a command's own.
  Option& BindTo(OptionStore& store);
  // Whether the store answers for the option.
  bool bound() const { return bound_; }

  // Takes a value given on the command line. The error is the reason text
  // of the value's parser.
  Status Set(std::string_view text);
  // Back to the default, as before any parse.
  void Reset();

 private:
  friend class Command;
  friend class OptionSet;

  std::string name_;
  char shorthand_;
  OptionKind kind_;
  std::string default_text_;
  std::string help_;
  bool hidden_ = false;
  std::string deprecated_;
  bool persistent_ = false;
  Command* owner_ = nullptr;  // the command it is registered on
  bool builtin_ = false;      // --help and --version, added by the parser
  bool bound_ = false;        // reported to the option store when given
  bool changed_ = false;
  std::string value_;
};

// The options registered on one command, in the order of registration.
class OptionSet {
 public:
  OptionSet(Command& owner, bool persistent) : owner_(&owner), persistent_(persistent) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // shorthand '\0' for none. A name or shorthand registered twice on one
  // command is a programming error (std::logic_error).
  Option& AddText(std::string name, char shorthand, std::string default_value, std::string help);
  Option& AddSwitch(std::string name, char shorthand, bool default_value, std::string help);
  Option& AddDuration(std::string name, char shorthand, Duration default_value, std::string help);

  Option* Lookup(std::string_view name) const;
  const std::vector<std::unique_ptr<Option>>& options() const { return options_; }

 private:
  Option& Add(std::unique_ptr<Option> option);

  Command* owner_;  // told of every option added
  bool persistent_;
  std::vector<std::unique_ptr<Option>> options_;
};

class Command {
 public:
  // Hooks get the command that runs and its arguments.
  using Hook = std::function<void(Command& command, const std::vector<std::string>& args)>;
  // Checks the arguments of a command; returns the error message, if any.
  using ArgRule = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

  // The usage line's first word is the command's name.
  explicit Command(std::string usage_line);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- The record ----
  void SetShortDescription(std::string text) {
    short_ = std::move(text);
    TreeChanged();
  }
  void SetLongDescription(std::string text) { long_ = std::move(text); }
  void SetExample(std::string text) {
    example_ = std::move(text);
    TreeChanged();
  }
  // The text --version prints after "NAME version "; the root alone gets
  // --version/-v, and only when this is set.
  void SetVersion(std::string text) { version_ = std::move(text); }
  void SetArgs(ArgRule rule) { args_rule_ = std::move(rule); }
  // Runs before the pre-run hook; a command without one uses its nearest
  // ancestor's.
  void SetPersistentPreRun(Hook hook) { persistent_pre_run_ = std::move(hook); }
  void SetPreRun(Hook hook) { pre_run_ = std::move(hook); }
  void SetRun(Hook hook) {
    run_ = std::move(hook);
    TreeChanged();
  }
  // With false, options end at the first argument: every later word is an
  // argument even when it begins with "-".
  void SetInterspersed(bool interspersed) { interspersed_ = interspersed; }
  // A hidden command runs and has its help, but the parent's "Available
  // Commands" list leaves it out.
  void SetHidden(bool hidden) {
    hidden_ = hidden;
    TreeChanged();
  }

  const std::string& usage_line() const { return usage_; }
  const std::string& short_description() const { return short_; }
  const std::string& long_description() const { return long_; }
  const std::string& version() const { return version_; }
  std::string Name() const;
  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;

  // ---- The tree ----
  // The child is not owned and must outlive this command.
  void AddCommand(Command& child);
  const std::vector<Command*>& commands() const { return commands_; }
  Command* parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;

  // ---- Options ----
  // Persistent options are inherited by every command below this one.
  OptionSet& PersistentOptions() { return persistent_options_; }
  OptionSet& LocalOptions() { return local_options_; }
  // An option this command accepts: its own, then those inherited.
  Option* FindOption(std::string_view name);
  // Registers every persistent option of this command with the store, and
  // from then on reports the options given on the command line to it.
  void BindOptions(OptionStore& store);

  // ---- Output ----
  // Set on the root; every command writes to the root's streams.
  void SetOutput(std::shared_ptr<OutputStream> out) { out_ = std::move(out); }
  void SetErrorOutput(std::shared_ptr<OutputStream> err) { err_ = std::move(err); }
  std::shared_ptr<OutputStream> Out() const;
  std::shared_ptr<OutputStream> Err() const;

  // The usage text (ends with a line break), laid out once and kept until
  // the tree changes, and the full help text.
  const std::string& UsageText();
  std::string HelpText();

  // ---- Running ----
  // Runs a command line (without the program's name) on the tree of this
  // root: picks the command by the operation word, parses its options,
  // shows help or version output when asked, applies the argument rule and
  // runs the hooks. Returns 0, or 1 after an error report on the error
  // stream. Hooks may end the process themselves.
  int Execute(const std::vector<std::string>& args);

  // The command a command line names, and the words left for it.
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);

 private:
  friend class Option;
  friend class OptionSet;
  struct ParseResult;
  struct OptionIndex;

  // The options this command parses and their lookups, built on first use.
  // The reference holds until the tree changes.
  const OptionIndex& Index();
  // Told of every change that the index or a usage text shows: a record's
  // short description, example, run hook or visibility, an option added or
  // hidden, a command added. Every command in the tree then drops its index
  // and usage text, since inherited options and the lists of subcommands
  // reach across commands.
  void TreeChanged();
  void ForgetDerived();  // this command's and those of the commands below
  bool TakesValueAtScan(std::string_view word);
  // Where the operation word stands: the first word that is neither an
  // option nor an option's value; words.size() when there is none.
  size_t OperationWordAt(const std::vector<std::string>& words);
  // Takes the operation words off the line, down to the command they name.
  Command* Descend(std::vector<std::string>& words);
  Command* FindChild(std::string_view name) const;

  void AddHelpCommand();
  void AddBuiltinOptions();
  void ResetOptions();
  std::optional<std::string> Parse(const std::vector<std::string>& words, ParseResult& result);
  int ExecuteHere(const std::vector<std::string>& words);
  int ReportError(const std::string& message);

  std::string usage_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::string version_;
  ArgRule args_rule_;
  Hook persistent_pre_run_;
  Hook pre_run_;
  Hook run_;
  bool interspersed_ = true;
  bool hidden_ = false;

  Command* parent_ = nullptr;
  std::vector<Command*> commands_;
  std::unique_ptr<Command> help_command_;

  OptionSet persistent_options_{*this, true};
  OptionSet local_options_{*this, false};
  std::unique_ptr<OptionIndex> index_;
  std::optional<std::string> usage_text_;
  OptionStore* store_ = nullptr;

  std::shared_ptr<OutputStream> out_;
  std::shared_ptr<OutputStream> err_;
};

// Argument rules.
Command::ArgRule ExactArgs(int count);
Command::ArgRule ArbitraryArgs();

}  // namespace quillon
