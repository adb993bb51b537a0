// Layout of the command-line layer's help and usage texts. A command
// gathers what its text shows; these functions lay it out, knowing nothing
// of the command tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/option_store.h"

namespace quillon {

// An option as a usage text lists it.
struct OptionHelp {
  std::string name;
  char shorthand = '\0';  // '\0' when it has none
  OptionKind kind = OptionKind::kText;
  std::string default_text;
  std::string help;
  bool hidden = false;
};

// What the usage text of one command shows.
struct UsageParts {
  std::optional<std::string> usage_line;  // path and usage of a command that runs
  std::string command_path;
  std::string example;
  // Whether a subcommand runs or has subcommands of its own: only then are
  // the commands listed.
  bool has_subcommands = false;
  std::vector<std::pair<std::string, std::string>> commands;  // name, short description
  std::vector<OptionHelp> own_options;
  std::vector<OptionHelp> inherited_options;
};

// The usage text in its fixed layout: usage lines, examples, the commands
// sorted by name, then the command's own and its inherited options.
std::string RenderUsage(const UsageParts& parts);
// The description without trailing white space and a blank line, when there
// is a description, then the usage text.
std::string RenderHelp(std::string_view description, std::string_view usage);

// One UTF-8 sequence at the start of s: the code point and its length, or
// -1 and length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s);

}  // namespace quillon
