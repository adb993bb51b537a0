// Paths and files on Windows: cleaning and joining with volumes and both
// separators, opening files by UTF-8 names, and refusing what is no file.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <string>

#include "os/access_win32.h"
#include "os/files.h"
#include "os/text_win32.h"
#include "support/test_support.h"

namespace quillon {
namespace {

TEST(PathWin32Test, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a/b", "a\\b"},
      {"a\\\\b\\.\\c\\", "a\\b\\c"},
      {"a/../..", ".."},
      {"a/b/../../../c", "..\\c"},
      {"\\a\\..\\..\\b", "\\b"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\Users\\me\\..\\you\\.\\.config", "C:\\Users\\you\\.config"},
      {"C:x\\..\\y", "C:y"},
      {"C:x\\..", "C:."},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/x/../y", "\\\\server\\share\\y"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share\\"},
      // A cleaned relative path must not turn into a drive-relative one.
      {".\\c:x", ".\\c:x"},
      {"drumlin_client.ini", "drumlin_client.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(PathWin32Test, JoinPath) {
  EXPECT_EQ(JoinPath({"C:\\Users\\me", ".config", "drumlin_client.ini"}),
            "C:\\Users\\me\\.config\\drumlin_client.ini");
  EXPECT_EQ(JoinPath({"C:/Users/me/", "/.config"}), "C:\\Users\\me\\.config");
  EXPECT_EQ(JoinPath({"", "drumlin_client.ini"}), "drumlin_client.ini");
  EXPECT_EQ(JoinPath({"conf\\", "drumlin_client.ini"}), "conf\\drumlin_client.ini");
  // After a bare drive the next element stays relative to that drive.
  EXPECT_EQ(JoinPath({"C:", "x"}), "C:x");
  EXPECT_EQ(JoinPath({"C:", "\\x"}), "C:\\x");
  EXPECT_EQ(JoinPath({"\\\\server\\share", "f.ini"}), "\\\\server\\share\\f.ini");
  // Separate elements never make a share out of two separators.
  EXPECT_EQ(JoinPath({"\\", "\\server"}), "\\server");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a", "..", "..", "b"}), "..\\b");
}

TEST(FileWin32Test, OpensAndReadsByUTF8Name) {
  testing::TempDir dir;
  const std::string content(200000, 'x');
  const std::string path = dir.Write("caf\xC3\xA9 \xE2\x9C\xA8.ini", content);
  auto file = InputFile::Open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ((*file)->SizeHint(), std::optional<size_t>(content.size()));
  auto data = ReadAll(**file);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, content);
}

TEST(FileWin32Test, ReadsAFileThatAnotherProgramHasOpen) {
  testing::TempDir dir;
  const std::string path = dir.Write("drumlin_client.ini", "endpoint = prod\n");
  const HANDLE writer = CreateFileW(WideFromUTF8(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  auto file = InputFile::Open(path);
  CloseHandle(writer);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*ReadAll(**file), "endpoint = prod\n");
}

TEST(FileWin32Test, FailuresNameThePathAndTheReason) {
  testing::TempDir dir;
  const std::string missing = dir.path() + "\\missing.ini";
  auto file = InputFile::Open(missing);
  ASSERT_FALSE(file);
  const std::string prefix = "open " + missing + ": ";
  EXPECT_TRUE(file.error().message().starts_with(prefix)) << file.error().message();
  EXPECT_GT(file.error().message().size(), prefix.size());
  EXPECT_EQ(file.error().message().find('\n'), std::string::npos);

  // A folder is no credentials file: it fails on opening or on reading.
  auto folder = InputFile::Open(dir.path());
  if (folder) {
    auto data = ReadAll(**folder);
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().message().starts_with("read " + dir.path() + ": ")) << data.error().message();
  } else {
    EXPECT_TRUE(folder.error().message().starts_with("open " + dir.path() + ": "))
        << folder.error().message();
  }
}

// The server end of a named pipe that a client can connect to at once and
// that never sends a byte: a read from the client end waits for ever.
class SilentPipe {
 public:
  SilentPipe()
      : name_("\\\\.\\pipe\\quillon-test-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(counter_++)),
        h_(CreateNamedPipeW(WideFromUTF8(name_).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr)) {}
  ~SilentPipe() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  SilentPipe(const SilentPipe&) = delete;
  SilentPipe& operator=(const SilentPipe&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  const std::string& name() const { return name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
  HANDLE h_;
};

// As a FIFO or a device on POSIX systems: a console, NUL, a named pipe or
// a whole volume opens (or not) at once, and is refused before anything
// is read from it.
TEST(FileWin32Test, DevicesAndPipesAreNoFiles) {
  SilentPipe pipe;
  ASSERT_TRUE(pipe.ok()) << SystemErrorText(GetLastError());
  for (const std::string& path :
       {std::string("NUL"), std::string("nul"), pipe.name(), std::string("\\\\.\\C:"),
        std::string("\\\\?\\C:"), std::string("//./PhysicalDrive0")}) {
    SCOPED_TRACE(path);
    auto file = InputFile::Open(path);
    ASSERT_FALSE(file) << "opened";
    EXPECT_EQ(file.error().message(), "open " + path + ": not a regular file");
  }
  // The console, where there is one; otherwise CON does not open at all.
  auto console = InputFile::Open("CON");
  ASSERT_FALSE(console);
  EXPECT_TRUE(console.error().message().starts_with("open CON: ")) << console.error().message();
}

// Given a named pipe as its credentials file, the hook reports it as no
// file and goes on at once; it used to wait for the pipe's first byte.
TEST(FileWin32Test, HookRefusesANamedPipeAsCredentialsFile) {
  SilentPipe pipe;
  ASSERT_TRUE(pipe.ok()) << SystemErrorText(GetLastError());
  testing::RunOptions options;
  for (const char* name : {"QUILLON_APITOKEN", "DRUMLIN_API_TOKEN", "VESTRAL_API_TOKEN"})
    options.env[name] = std::nullopt;
  options.timeout = std::chrono::milliseconds(30000);
  const auto r = testing::RunHook({"--config", pipe.name(), "delete", "example.test", "x", "y"}, options);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("unable to open config file: " + pipe.name() + ", skipping: open " + pipe.name() +
                       ": not a regular file\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": unable to find a suitable config file\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// An access list from its SDDL text, for as long as the object lives.
class SddlDacl {
 public:
  explicit SddlDacl(const wchar_t* sddl) {
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr) != 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ok_ = ok_ && GetSecurityDescriptorDacl(sd_, &present, &dacl_, &defaulted) != 0 && present;
  }
  ~SddlDacl() { LocalFree(sd_); }
  SddlDacl(const SddlDacl&) = delete;
  SddlDacl& operator=(const SddlDacl&) = delete;
  bool ok() const { return ok_; }
  PACL get() const { return dacl_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PACL dacl_ = nullptr;
  bool ok_ = false;
};

// Which of Everyone (WD), Users (BU) and Authenticated Users (AU) an access
// list lets read, as the system checks an ordinary account: the first
// entry for one of them that mentions reading decides, a denial ends the
// list, and an entry only for new files in a folder does not count.
TEST(FileWin32Test, BroadGroupsThatMayReadByTheAccessList) {
  const struct {
    const wchar_t* dacl;  // in SDDL
    const char* groups;
  } cases[] = {
      {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      {L"D:P(A;;FA;;;SY)(A;;FR;;;WD)", "Everyone"},
      {L"D:P(A;;FA;;;SY)(A;;0x1;;;BU)(A;;GR;;;AU)", "Users, Authenticated Users"},
      {L"D:P(A;;GA;;;AU)(A;;FR;;;BU)(A;;FR;;;BU)", "Authenticated Users, Users"},
      {L"D:P(D;;FR;;;WD)(A;;FR;;;BU)", ""},
      {L"D:P(A;;FR;;;BU)(D;;FR;;;WD)(A;;FR;;;AU)", "Users"},
      {L"D:P(D;;FW;;;WD)(A;;FR;;;BU)", "Users"},
      {L"D:P(A;;FW;;;WD)(A;;FA;;;SY)", ""},
      {L"D:P(A;OIIO;FR;;;WD)(A;;FA;;;SY)", ""},
      {L"D:P", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(UTF8FromWide(c.dacl));
    const SddlDacl dacl(c.dacl);
    ASSERT_TRUE(dacl.ok());
    auto groups = BroadGroupsThatMayRead(dacl.get());
    ASSERT_TRUE(groups) << groups.error().message();
    EXPECT_EQ(*groups, c.groups);
  }
  EXPECT_EQ(BroadGroupsThatMayRead(nullptr).value(), "Everyone (the file has no access list)");
}

// A file whose access list cannot be read, and the command that restricts
// one. Wine keeps no access list of a file (it takes the list from the
// file's mode and ignores one that is set), so what a file's own list
// allows is checked with a real doctor run under Wine in
// scripts/wine-e2e.sh, by the file's mode.
TEST(FileWin32Test, OthersWhoMayReadFailsWithThePathAndTheAdviceNamesIt) {
  testing::TempDir dir;
  auto missing = OthersWhoMayRead(dir.path() + "\\none.ini");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("reading the access list of " + dir.path() + "\\none.ini: "))
      << missing.error().message();
  EXPECT_EQ(
      RestrictReadingAdvice("C:\\ProgramData\\quillon\\drumlin_client.ini"),
      "leave it to SYSTEM and the Administrators: icacls \"C:\\ProgramData\\quillon\\drumlin_client.ini\" "
      "/inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F /remove:g *S-1-1-0 *S-1-5-32-545 *S-1-5-11");
}

TEST(HomeDirectoryWin32Test, FallsBackToUserProfileAndDrivePath) {
  std::map<std::string, std::string> env = {
      {"USERPROFILE", "C:\\Users\\me"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home"}};
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(HomeDirectory(lookup), std::optional<std::string>("C:\\Users\\me"));
  env["USERPROFILE"] = "";
  EXPECT_EQ(HomeDirectory(lookup), std::optional<std::string>("D:\\home"));
  EXPECT_EQ(JoinPath({*HomeDirectory(lookup), ".config", "drumlin_client.ini"}),
            "D:\\home\\.config\\drumlin_client.ini");
}

}  // namespace
}  // namespace quillon
