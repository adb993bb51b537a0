// The man page and the option tables it is made of (man/options.md) against
// the program itself: every option with its letter, value, default, the
// environment variables it reads in their order, and whether --help shows
// it; the README's table, line for line; and the page as built, which must
// name every option and variable and carry the commands' usage lines and
// descriptions from the program's help, dated as --version is.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "cli/cli.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "doctor/doctor.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::quillon::testing::ReadFile;
using ::quillon::testing::RunHook;
using ::quillon::testing::RunOptions;
using ::quillon::testing::RunResult;

// One row of an options table, its cells taken apart.
struct Row {
  std::string line;  // as written
  char shorthand = '\0';
  std::string name;  // long name, without "--"
  bool takes_value = false;
  std::string mark;  // "", "hidden" or "deprecated"
  std::vector<std::string> variables;
  std::string default_cell;  // "none", "empty", "off", "`10s`" or ""
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the first table after the line `heading` (header rows
// included), up to the first line that is no table row.
std::vector<std::string> TableAfter(const std::string& text, const std::string& heading) {
  const std::vector<std::string> lines = Lines(text);
  std::vector<std::string> table;
  size_t i = 0;
  while (i < lines.size() && lines[i] != heading) ++i;
  while (i < lines.size() && !lines[i].starts_with("|")) ++i;
  for (; i < lines.size() && lines[i].starts_with("|"); ++i) table.push_back(lines[i]);
  return table;
}

// Parses the rows of a table; a row of another form is a failure.
std::vector<Row> ParseRows(const std::vector<std::string>& table) {
  static const std::regex row_form(R"(\| (.*?) \|(?: (.*?))? \|(?: (.*?))? \| (.*) \|)");
  static const std::regex option_form(
      R"((?:`-(\w)`, )?`--([a-z0-9-]+)( [A-Z]+)?`(?: \((hidden|deprecated)\))?)");
  static const std::regex variable_form(R"(`([A-Z0-9_]+)`)");
  static const std::regex default_form(R"(none|empty|off|`[^`]+`|)");
  std::vector<Row> rows;
  for (size_t i = 2; i < table.size(); ++i) {  // after the header and its rule
    const std::string& line = table[i];
    SCOPED_TRACE(line);
    std::smatch m;
    if (!std::regex_match(line, m, row_form)) {
      ADD_FAILURE() << "not a row of four cells";
      continue;
    }
    Row row;
    row.line = line;
    const std::string option = m[1], variables = m[2], default_cell = m[3];
    std::smatch o;
    if (!std::regex_match(option, o, option_form)) {
      ADD_FAILURE() << "the option is not written as `-x`, `--name WORD` (hidden)";
      continue;
    }
    row.shorthand = o[1].matched ? o[1].str()[0] : '\0';
    row.name = o[2];
    row.takes_value = o[3].matched;
    row.mark = o[4];
    std::string rebuilt;
    for (std::sregex_iterator it(variables.begin(), variables.end(), variable_form), end; it != end; ++it) {
      row.variables.push_back((*it)[1]);
      rebuilt += (rebuilt.empty() ? "`" : ", `") + (*it)[1].str() + "`";
    }
    EXPECT_EQ(rebuilt, variables) << "the variables are not written as `A`, `B`";
    EXPECT_TRUE(std::regex_match(default_cell, default_form)) << "default " << default_cell;
    row.default_cell = default_cell;
    rows.push_back(row);
  }
  return rows;
}

// The default as the table writes it, from the option's own.
std::string DefaultCell(const Option& option) {
  if (option.kind() == OptionKind::kSwitch) return option.default_text() == "false" ? "off" : "on";
  if (option.default_text().empty()) return "none or empty";
  return "`" + option.default_text() + "`";
}

// The environment variables an option reads, in the order they are asked
// for: with none of them set, the store asks each in turn (a variable both
// automatic and bound is asked twice and counts once).
std::vector<std::string> VariablesRead(const std::string& name) {
  std::vector<std::string> asked;
  Options().SetEnvironment([&asked](const std::string& variable) -> std::optional<std::string> {
    if (std::find(asked.begin(), asked.end(), variable) == asked.end()) asked.push_back(variable);
    return std::nullopt;
  });
  (void)Options().IsOptionSet(name);
  Options().SetEnvironment(GetEnvironment);
  return asked;
}

// An option line of a help text, as --help lays it out.
struct HelpOption {
  char shorthand = '\0';
  bool takes_value = false;
  std::string default_text;  // from "(default …)", or ""
};

// The options of one section ("Flags:" or "Global Flags:") of a help text.
std::map<std::string, HelpOption> HelpSection(const std::string& help, const std::string& section) {
  static const std::regex line_form(R"(  (?:-(\w), )? *--([a-z0-9-]+)(?: (string|duration))?  +(.*))");
  static const std::regex default_form(R"(\(default ([^)]+)\)$)");
  std::map<std::string, HelpOption> options;
  bool inside = false;
  for (const std::string& line : Lines(help)) {
    if (line == section) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    std::smatch m;
    if (!std::regex_match(line, m, line_form)) break;
    HelpOption option;
    option.shorthand = m[1].matched ? m[1].str()[0] : '\0';
    option.takes_value = m[3].matched;
    const std::string text = m[4];
    std::smatch d;
    if (std::regex_search(text, d, default_form)) option.default_text = d[1];
    options[m[2]] = option;
  }
  return options;
}

std::vector<std::string> UsageLines(const std::string& help) {
  std::vector<std::string> usage;
  bool inside = false;
  for (const std::string& line : Lines(help)) {
    if (line == "Usage:") {
      inside = true;
    } else if (inside && line.starts_with("  ")) {
      usage.push_back(line.substr(2));
    } else if (inside) {
      break;
    }
  }
  return usage;
}

// Runs of white space as one blank, and the hyphen and minus signs groff
// may set as "-".
std::string Flatten(std::string text) {
  for (const char* sign : {"\xe2\x80\x90", "\xe2\x88\x92"}) {
    for (size_t at; (at = text.find(sign)) != std::string::npos;) text.replace(at, 3, "-");
  }
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Whether the text holds the word (or words) on its own: after a blank and
// before a blank or punctuation.
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(" " + word); at != std::string::npos; at = text.find(" " + word, at + 1)) {
    const size_t after = at + 1 + word.size();
    if (after == text.size() || std::string_view(" ,.;:)").find(text[after]) != std::string_view::npos)
      return true;
  }
  return false;
}

class ManPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    options_md_ = new std::string(ReadFile(std::string(QUILLON_SOURCE_DIR) + "/man/options.md"));
  }
  static void TearDownTestSuite() {
    delete options_md_;
    options_md_ = nullptr;
  }

  void TearDown() override {
    Options().Reset();
    Options().SetEnvironment(GetEnvironment);
  }

  static std::vector<std::string> CommonTable() {
    return TableAfter(*options_md_, "## Options of every command");
  }
  static std::vector<std::string> DoctorTable() { return TableAfter(*options_md_, "## Options of doctor"); }

  RunResult Help(const std::vector<std::string>& args) {
    RunOptions options;
    options.clear_env = true;
    RunResult r = RunHook(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  static std::string* options_md_;
};

std::string* ManPageTest::options_md_ = nullptr;

// The tables against the options as the program registers them, hidden
// ones included: the same names, letters, values, defaults, marks and
// variables. --help and --version are the parser's own; the help test below
// holds them to the help.
TEST_F(ManPageTest, TablesAreTheProgramsOptions) {
  Command root("quillon_simple-acme");
  CommonGlobalFlags(root);
  CommonDNSWaitFlags(root);
  FinalizeOptionSetup(root);
  const std::unique_ptr<Command> doctor =
      NewDoctorCommand("quillon_simple-acme", QUILLON_RELEASE_VERSION, {});

  const struct {
    std::string table;
    std::vector<std::string> lines;
    const OptionSet* options;
    bool reads_environment;
  } tables[] = {
      {"every command", CommonTable(), &root.PersistentOptions(), true},
      {"doctor", DoctorTable(), &doctor->LocalOptions(), false},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE("the table of " + t.table);
    std::set<std::string> documented;
    for (const Row& row : ParseRows(t.lines)) {
      SCOPED_TRACE(row.line);
      documented.insert(row.name);
      if (row.name == "help" || row.name == "version") continue;
      const Option* option = t.options->Lookup(row.name);
      if (option == nullptr) {
        ADD_FAILURE() << "the program has no option --" << row.name;
        continue;
      }
      EXPECT_EQ(row.shorthand, option->shorthand());
      EXPECT_EQ(row.takes_value, option->kind() != OptionKind::kSwitch);
      const std::string mark =
          !option->deprecation_notice().empty() ? "deprecated" : (option->hidden() ? "hidden" : "");
      EXPECT_EQ(row.mark, mark);
      const std::string default_cell = DefaultCell(*option);
      if (default_cell == "none or empty") {
        EXPECT_TRUE(row.default_cell == "none" || row.default_cell == "empty") << row.default_cell;
      } else {
        EXPECT_EQ(row.default_cell, default_cell);
      }
      // The doctor's own options read the environment when the store answers for them.
      EXPECT_EQ(row.variables, t.reads_environment || option->bound() ? VariablesRead(row.name)
                                                                      : std::vector<std::string>{});
    }
    for (const auto& option : t.options->options()) {
      EXPECT_TRUE(documented.count(option->name())) << "--" << option->name() << " is not in the table";
    }
  }
}

// What --help shows is exactly the rows that are neither hidden nor
// deprecated, with the same letters, values and defaults.
TEST_F(ManPageTest, HelpShowsTheVisibleRows) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> table;
    std::vector<std::string> extra;  // rows the help shows beyond the table
  } cases[] = {
      {{"--help"}, CommonTable(), {}},
      {{"doctor", "--help"}, DoctorTable(), {"help"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    const std::map<std::string, HelpOption> shown = HelpSection(Help(tc.args).out, "Flags:");
    std::set<std::string> visible(tc.extra.begin(), tc.extra.end());
    for (const Row& row : ParseRows(tc.table)) {
      SCOPED_TRACE(row.line);
      if (!row.mark.empty()) {
        EXPECT_FALSE(shown.count(row.name)) << "--help shows it";
        continue;
      }
      visible.insert(row.name);
      const auto it = shown.find(row.name);
      if (it == shown.end()) {
        ADD_FAILURE() << "--help does not show it";
        continue;
      }
      EXPECT_EQ(it->second.shorthand, row.shorthand);
      EXPECT_EQ(it->second.takes_value, row.takes_value);
      const std::string expected_default =
          row.default_cell.starts_with("`") ? row.default_cell.substr(1, row.default_cell.size() - 2) : "";
      EXPECT_EQ(it->second.default_text, expected_default);
    }
    for (const auto& [name, option] : shown)
      EXPECT_TRUE(visible.count(name)) << "--" << name << " is not in the table";
  }
}

TEST_F(ManPageTest, ReadmeHasTheTableOfEveryCommand) {
  const std::string readme = ReadFile(std::string(QUILLON_SOURCE_DIR) + "/README.md");
  const std::vector<std::string> table = CommonTable();
  ASSERT_GT(table.size(), 2u);
  EXPECT_EQ(TableAfter(readme, "## Options"), table)
      << "the table under \"## Options\" in README.md is not the first table of man/options.md";
}

// The page as the build wrote it and groff set it.
TEST_F(ManPageTest, PageNamesEveryOptionAndCarriesTheHelp) {
  const std::string page_path = ::quillon::testing::kManPagePath;
  const std::string source = ReadFile(page_path);
  ASSERT_FALSE(source.empty()) << page_path;
  const std::string text_path = page_path + ".txt";
  const std::string text = ReadFile(text_path);
  if (text.empty())
    GTEST_SKIP() << "skipped: no " << text_path << ": groff (Debian package groff-base) is missing";
  const std::string page = Flatten(text);

  for (const auto& table : {CommonTable(), DoctorTable()}) {
    for (const Row& row : ParseRows(table)) {
      SCOPED_TRACE(row.line);
      std::string option = "--" + row.name;
      if (row.shorthand != '\0') option = std::string("-") + row.shorthand + ", " + option;
      EXPECT_TRUE(HasWord(page, option)) << option;
      for (const std::string& variable : row.variables) EXPECT_TRUE(HasWord(page, variable)) << variable;
    }
  }

  // The usage lines and the short descriptions, as the help gives them.
  for (const std::string command : {"create", "delete", "doctor"}) {
    for (const std::string& usage : UsageLines(Help({command, "--help"}).out)) {
      EXPECT_TRUE(HasWord(page, usage)) << usage;
    }
  }
  static const std::regex command_line(R"(  ([a-z]+) +(.+))");
  std::vector<std::string> descriptions;
  bool listed = false;
  for (const std::string& line : Lines(Help({"--help"}).out)) {
    std::smatch m;
    if (line == "Available Commands:") {
      listed = true;
    } else if (listed && std::regex_match(line, m, command_line)) {
      descriptions.push_back(m[1].str() + " " + m[2].str());
    } else if (listed) {
      break;
    }
  }
  EXPECT_EQ(descriptions.size(), 3u);
  const std::unique_ptr<Command> doctor =
      NewDoctorCommand("quillon_simple-acme", QUILLON_RELEASE_VERSION, {});
  descriptions.push_back("doctor " + doctor->short_description());
  for (const std::string& description : descriptions) {
    // "create Deploy ACME challenge" reads as "create domain-name … Deploy ACME challenge".
    const std::string name = description.substr(0, description.find(' '));
    const std::string what = description.substr(name.size() + 1);
    const size_t entry = page.find(" " + name + " ", page.find(" COMMANDS "));
    ASSERT_NE(entry, std::string::npos) << name;
    EXPECT_NE(page.find(" " + what, entry), std::string::npos) << description;
  }

  // Dated as the program's build time, with the program's version.
  static const std::regex th(
      R"re(\.TH QUILLON_SIMPLE-ACME 1 "(\d{4}-\d\d-\d\d)" "quillon_simple-acme ([^"]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(source, m, th)) << source.substr(0, 400);
  const std::string version = Help({"--version"}).out;
  EXPECT_EQ(m[2].str(), QUILLON_RELEASE_VERSION);
  EXPECT_TRUE(version.starts_with("quillon_simple-acme version " QUILLON_RELEASE_VERSION " build on " +
                                  m[1].str() + "T"))
      << version << " / page of " << m[1];
}

}  // namespace
}  // namespace quillon
