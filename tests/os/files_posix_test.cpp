// Files and paths: lexical cleaning and joining, the home directory rule,
// and reading a file to its end.
#include <gtest/gtest.h>

#include <map>

#include "os/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/test_support.h"

namespace quillon {
namespace {

// The POSIX rules; the Windows ones are tested with their implementation.
#ifndef _WIN32
TEST(FilesTest, CleanPath) {
  // None of these paths is created first, so the results rest on the text alone. A ".." cancels
  // the name before it: in "a/../.." the first removes "a" and the second, with nothing left to
  // cancel, stays. At the root there is nothing above, so "/../a" loses it. A relative path that
  // cancels out entirely becomes ".", not an empty string.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"../../a", "../../a"},
      {"/", "/"},
      {"//a//", "/a"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/c/../../d", "a/d"},
      {"abc/./../def", "def"},
      {"100%s/x", "100%s/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FilesTest, JoinPath) {
  EXPECT_EQ(JoinPath({"/home/u/", ".config", "drumlin_client.ini"}), "/home/u/.config/drumlin_client.ini");
  EXPECT_EQ(JoinPath({"", "drumlin_client.ini"}), "drumlin_client.ini");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  // An earlier element that looks like a file name is still treated as a folder.
  EXPECT_EQ(JoinPath({"dir/file.ini", "drumlin_client.ini"}), "dir/file.ini/drumlin_client.ini");
  // The joined text is cleaned as a whole, so a ".." in one element reaches into the one before:
  // "a/b/../c" ends as "a/c".
  EXPECT_EQ(JoinPath({"a/b", "../c"}), "a/c");
  // Unlike CleanPath, which turns "" into ".", joining nothing but empty elements stays empty.
  EXPECT_EQ(JoinPath({"", ""}), "");
}
#endif

TEST(FilesTest, HomeDirectory) {
  using Vars = std::map<std::string, std::string>;
  // HOME wins over USERPROFILE, and that over HOMEDRIVE and HOMEPATH joined. A variable set to ""
  // counts as unset, and half of the drive pair gives no result.
  const struct {
    Vars vars;
    std::optional<std::string> want;
  } cases[] = {
      {{{"HOME", "/h"}, {"USERPROFILE", "/p"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}}, "/h"},
      {{{"HOME", ""}, {"USERPROFILE", "/p"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}}, "/p"},
      {{{"HOME", ""}, {"USERPROFILE", ""}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}}, "C:\\u"},
      {{{"HOMEDRIVE", "C:"}}, std::nullopt},
      {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", ""}}, std::nullopt},
      {{{"HOMEPATH", "\\u"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The lookup reads the row's map, so the variables of the machine running the test play no
    // part.
    auto env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(HomeDirectory(env), c.want);
  }
}

TEST(FilesTest, ReadsFilesToTheEndAndReportsFailures) {
  testing::TempDir dir;
  // Larger than any first read, so the buffer has to grow.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // A zero byte in the middle shows that the content is carried by length; code that stopped at a
  // terminator would return 12345 bytes.
  big[12345] = '\0';
  const std::string path = dir.Write("big", big);
  auto file = InputFile::Open(path);
  ASSERT_TRUE(file) << file.error().message();
  auto bytes = ReadAll(**file);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, big);

  // An empty file is a success with no bytes, distinct from a failed read.
  auto empty = InputFile::Open(dir.Write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(ReadAll(**empty).value(), "");

  auto missing = InputFile::Open(dir.path() + "/none");
  ASSERT_FALSE(missing);
#ifndef _WIN32
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none: no such file or directory");
#endif

#ifndef _WIN32
  // A folder opens, and fails at the first read.
  auto folder = InputFile::Open(dir.path());
  ASSERT_TRUE(folder);
  auto read = ReadAll(**folder);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + dir.path() + ": is a directory");
#endif
}

#ifndef _WIN32
// Who else may read a file, by its mode, and the command that leaves it to
// its owner, quoted for a shell where the path needs it.
TEST(FilesTest, OthersWhoMayReadByTheMode) {
  testing::TempDir dir;
  const std::string path = dir.Write("drumlin_client.ini", "");
  const struct {
    mode_t mode;
    const char* others;
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0620, ""},  // writing alone reads no token
      {0640, "its group (mode 640)"},
      {0604, "other users (mode 604)"},
      {0644, "its group and other users (mode 644)"},
      {0755, "its group and other users (mode 755)"},
  };
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0640 appears as 416.
    SCOPED_TRACE(c.mode);
    // chmod sets the mode exactly, whereas a mode given at creation would be narrowed by the
    // umask.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto others = OthersWhoMayRead(path);
    ASSERT_TRUE(others) << others.error().message();
    EXPECT_EQ(*others, c.others);
  }
  auto missing = OthersWhoMayRead(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir.path() + "/none: no such file or directory");

  const std::string advice = "leave it to its owner alone: chmod 600 ";
  EXPECT_EQ(RestrictReadingAdvice("/root/.config/drumlin_client.ini"),
            advice + "/root/.config/drumlin_client.ini");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again.
  EXPECT_EQ(RestrictReadingAdvice("/srv/my files/it's.ini"), advice + "'/srv/my files/it'\\''s.ini'");
  // Without the "./" chmod would take the leading dash for an option.
  EXPECT_EQ(RestrictReadingAdvice("-x.ini"), advice + "./-x.ini");
  EXPECT_EQ(RestrictReadingAdvice("a;rm -rf ~"), advice + "'a;rm -rf ~'");
}
#endif

}  // namespace
}  // namespace quillon
