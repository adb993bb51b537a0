#include "cli/cli_help.h"

#include <algorithm>

#include "text/quoted_text.h"
#include "text/utf8.h"

namespace quillon {
namespace {

constexpr size_t kMinNamePadding = 11;

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

bool IsZeroDefault(const OptionHelp& o) {
  switch (o.kind) {
    case OptionKind::kText:
      return o.default_text.empty();
    case OptionKind::kSwitch:
      return o.default_text == "false";
    case OptionKind::kDuration:
      return o.default_text == "0s";
  }
  return true;
}

std::vector<const OptionHelp*> Pointers(const std::vector<OptionHelp>& options) {
  std::vector<const OptionHelp*> out;
  out.reserve(options.size());
  for (const OptionHelp& o : options) out.push_back(&o);
  return out;
}

// The option list of a usage text: sorted by long name, hidden options left
// out, help texts in a column three blanks after the longest left part.
std::string FormatOptionList(std::vector<const OptionHelp*> options) {
  std::erase_if(options, [](const OptionHelp* o) { return o->hidden; });
  std::sort(options.begin(), options.end(),
            [](const OptionHelp* a, const OptionHelp* b) { return a->name < b->name; });
  std::vector<std::string> lefts;
  size_t longest = 0;
  for (const OptionHelp* o : options) {
    std::string left =
        o->shorthand != '\0' ? std::string("  -") + o->shorthand + ", --" + o->name : "      --" + o->name;
    if (o->kind == OptionKind::kText) left += " string";
    if (o->kind == OptionKind::kDuration) left += " duration";
    longest = std::max(longest, left.size());
    lefts.push_back(std::move(left));
  }
  const std::string continuation = "\n" + std::string(longest + 3, ' ');
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionHelp& o = *options[i];
    out += lefts[i];
    out.append(longest + 3 - lefts[i].size(), ' ');
    // A help text of several lines continues in the help column.
    for (char c : o.help) {
      if (c == '\n') {
        out += continuation;
      } else {
        out += c;
      }
    }
    if (!IsZeroDefault(o)) {
      out += " (default ";
      out += o.kind == OptionKind::kText ? QuotedText(o.default_text) : o.default_text;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  char32_t r = 0;
  const size_t width = DecodeUTF8(s, &r);
  if (width == 0) return {-1, 1};
  return {static_cast<int32_t>(r), width};
}

std::string RenderUsage(const UsageParts& parts) {
  std::vector<std::pair<std::string, std::string>> listed = parts.commands;
  size_t padding = kMinNamePadding;
  for (const auto& c : listed) padding = std::max(padding, RuneCount(c.first));
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto visible = [](const OptionHelp& o) { return !o.hidden; };
  const bool has_visible_options =
      std::any_of(parts.own_options.begin(), parts.own_options.end(), visible) ||
      std::any_of(parts.inherited_options.begin(), parts.inherited_options.end(), visible);

  std::string u = "Usage:";
  if (parts.usage_line) {
    std::string line = *parts.usage_line;
    if (has_visible_options && line.find("[flags]") == std::string::npos) line += " [flags]";
    u += "\n  " + line;
  }
  if (parts.has_subcommands) u += "\n  " + parts.command_path + " [command]";
  if (!parts.example.empty()) u += "\n\nExamples:\n" + parts.example;
  if (parts.has_subcommands) {
    u += "\n\nAvailable Commands:";
    for (const auto& [name, short_description] : listed) {
      u += "\n  " + name + std::string(padding - RuneCount(name), ' ') + " " + short_description;
    }
  }
  const std::string own = FormatOptionList(Pointers(parts.own_options));
  if (!own.empty()) u.append("\n\nFlags:\n").append(TrimUnicodeSpaceRight(own));
  const std::string inherited = FormatOptionList(Pointers(parts.inherited_options));
  if (!inherited.empty()) u.append("\n\nGlobal Flags:\n").append(TrimUnicodeSpaceRight(inherited));
  if (parts.has_subcommands) {
    u += "\n\nUse \"" + parts.command_path + " [command] --help\" for more information about a command.";
  }
  u += "\n";
  return u;
}

std::string RenderHelp(std::string_view description, std::string_view usage) {
  std::string h;
  if (!description.empty()) h.append(TrimUnicodeSpaceRight(description)).append("\n\n");
  h += usage;
  return h;
}

}  // namespace quillon
