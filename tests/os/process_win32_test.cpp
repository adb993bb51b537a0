// Process services and text conversion on Windows, and the test helpers
// that start programs there.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "os/args_win32.h"
#include "os/process.h"
#include "os/text_win32.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::RunOptions;

// "✨ »x«" in UTF-8 and UTF-16.
constexpr char kUTF8[] = "\xE2\x9C\xA8 \xC2\xBBx\xC2\xAB \xF0\x9F\x92\x80";
constexpr wchar_t kWide[] = L"\u2728 \u00BBx\u00AB \U0001F480";

TEST(TextWin32Test, ConvertsBothWays) {
  EXPECT_EQ(WideFromUTF8(kUTF8), std::wstring(kWide));
  EXPECT_EQ(UTF8FromWide(kWide), std::string(kUTF8));
  EXPECT_EQ(WideFromUTF8(""), L"");
  EXPECT_EQ(UTF8FromWide(L""), "");
  // Broken input turns into replacement characters, never into nothing.
  EXPECT_EQ(WideFromUTF8("a\xFF"
                         "b"),
            L"a\uFFFDb");
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_EQ(UTF8FromWide(lone),
            "a\xEF\xBF\xBD"
            "b");
  // Embedded NUL bytes are kept.
  EXPECT_EQ(WideFromUTF8(std::string_view("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(TextWin32Test, SystemErrorTextHasNoLineBreak) {
  const std::string text = SystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.back(), '\r');
}

TEST(ArgumentsWin32Test, ConvertsEveryArgument) {
  std::wstring a0 = L"C:\\x\\quillon_simple-acme.exe";
  std::wstring a1 = L"create";
  std::wstring a2 = kWide;
  std::wstring a3;
  wchar_t* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  EXPECT_EQ(ArgumentsFromWide(4, argv),
            (std::vector<std::string>{"C:\\x\\quillon_simple-acme.exe", "create", kUTF8, ""}));
  EXPECT_TRUE(ArgumentsFromWide(0, nullptr).empty());
}

TEST(ProcessWin32Test, EnvironmentTellsMissingFromEmpty) {
  const std::wstring name = L"QUILLON_PROCESS_TEST_VAR";
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(GetEnvironment("QUILLON_PROCESS_TEST_VAR"), std::nullopt);

  SetEnvironmentVariableW(name.c_str(), L"");
  EXPECT_EQ(GetEnvironment("QUILLON_PROCESS_TEST_VAR"), std::optional<std::string>(""));

  SetEnvironmentVariableW(name.c_str(), kWide);
  EXPECT_EQ(GetEnvironment("QUILLON_PROCESS_TEST_VAR"), std::optional<std::string>(kUTF8));
  // Names are case-insensitive on Windows.
  EXPECT_EQ(GetEnvironment("quillon_process_test_var"), std::optional<std::string>(kUTF8));

  // Longer than the first buffer.
  const std::wstring long_value(5000, L'x');
  SetEnvironmentVariableW(name.c_str(), long_value.c_str());
  EXPECT_EQ(GetEnvironment("QUILLON_PROCESS_TEST_VAR"), std::optional<std::string>(std::string(5000, 'x')));
  SetEnvironmentVariableW(name.c_str(), nullptr);

  EXPECT_EQ(GetEnvironment(""), std::nullopt);
  EXPECT_EQ(GetEnvironment("A=B"), std::nullopt);
}

TEST(ProcessWin32Test, ExecutablePathIsTheTestBinary) {
  const auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_GE(path->size(), 3u);
  EXPECT_EQ((*path)[1], ':') << *path;
  EXPECT_TRUE(path->ends_with("\\quillon_tests.exe")) << *path;
}

// The hook's output into a pipe is the UTF-8 bytes, unchanged by the
// console's code page.
TEST(ProcessWin32Test, PipedOutputIsUTF8) {
  const auto r = testing::RunHook({"renew", "x", "y", "z"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\xE2\x9C\xA8 Running hook quillon_simple-acme.exe, version "), std::string::npos)
      << r.out;
}

TEST(ProcessWin32Test, ArgumentsReachTheHookAsUTF8) {
  const auto r = testing::RunHook({"renew\xC2\xBB\xC3\xA9 \xF0\x9F\x92\x80", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("\xF0\x9F\x91\x8E operation \xC2\xBBrenew\xC2\xBB\xC3\xA9 \xF0\x9F\x92\x80\xC2\xAB is not "
                 "implemented in this plugin"),
      std::string::npos)
      << r.out;
}

// The time stamps are the system's local time, whatever a TZ variable of
// the environment says: the C runtime would follow a TZ it can parse (here
// one five and a half hours east of the system's zone) and read every other
// one as UTC.
TEST(ProcessWin32Test, TimeStampsAreTheSystemsLocalTime) {
  const auto stamp = [](const SYSTEMTIME& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return std::string(buf);
  };
  for (const char* tz : {"QQQ-5:30", "Europe/Berlin"}) {
    SCOPED_TRACE(tz);
    RunOptions options;
    options.env["TZ"] = tz;
    SYSTEMTIME before{};
    GetLocalTime(&before);
    const auto r = testing::RunHook({"renew"}, options);
    SYSTEMTIME after{};
    GetLocalTime(&after);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 27u) << r.out;
    const std::string got = r.out.substr(8, 19);  // after "quillon "
    // Stamps of one format compare as texts in time order.
    EXPECT_GE(got, stamp(before)) << r.out;
    EXPECT_LE(got, stamp(after)) << r.out;
  }
}

// A standard handle value that the process never got (a parent named a
// handle in STARTUPINFO without letting the child inherit it) is free, and
// the next file or socket the program opens may be given it. Once the
// standard streams are prepared, the stream is on NUL, and its output lands
// in no handle opened later; a valid standard handle is left as it is.
TEST(ProcessWin32Test, StandardStreamWithAStaleHandleNeverWritesIntoAnotherHandle) {
  testing::TempDir dir;
  const auto open = [&dir](const std::string& name) {
    return CreateFileW(WideFromUTF8(dir.Write(name, "")).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  const HANDLE stale = open("closed");
  ASSERT_NE(stale, INVALID_HANDLE_VALUE);
  CloseHandle(stale);

  const HANDLE saved_err = GetStdHandle(STD_ERROR_HANDLE);
  const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, stale);
  EXPECT_TRUE(PrepareStandardStreams("quillon_tests"));
  const HANDLE prepared = GetStdHandle(STD_ERROR_HANDLE);
  const DWORD prepared_type = GetFileType(prepared);
  // Freed handle values are handed out again soon: without the NUL handle
  // in its place, one of these would get the stale value.
  std::vector<HANDLE> opened;
  for (int i = 0; i < 64; ++i) {
    const HANDLE h = open("later" + std::to_string(i));
    if (h == INVALID_HANDLE_VALUE) break;
    opened.push_back(h);
  }
  StandardError()->Write("a progress line\n");
  SetStdHandle(STD_ERROR_HANDLE, saved_err);
  for (const HANDLE h : opened) CloseHandle(h);
  if (prepared != nullptr) CloseHandle(prepared);

  EXPECT_EQ(prepared_type, static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), saved_out);
  ASSERT_EQ(opened.size(), 64u);
  for (size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(testing::ReadFile(dir.path() + "\\later" + std::to_string(i)), "") << i;
  }
}

// Started by a double click, the hook explains itself and waits before its
// window closes. The parent here is a copy of the test binary named
// explorer.exe that only starts the hook.
TEST(ProcessWin32Test, StartFromTheFileManagerIsRefused) {
  testing::TempDir dir;
  const auto self = ExecutablePath();
  ASSERT_TRUE(self);
  const std::string explorer = dir.path() + "\\explorer.exe";
  ASSERT_TRUE(CopyFileW(WideFromUTF8(*self).c_str(), WideFromUTF8(explorer).c_str(), FALSE));
  std::wstring hook = WideFromUTF8(QUILLON_HOOK_BINARY);
  if (hook.starts_with(L"/")) hook = L"Z:" + hook;
  std::replace(hook.begin(), hook.end(), L'/', L'\\');
  RunOptions options;
  options.env["QUILLON_TEST_LAUNCH"] = UTF8FromWide(L"\"" + hook + L"\" create example.org x y");
  options.timeout = std::chrono::milliseconds(30000);
  const auto r = testing::Run({explorer}, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(4900));
}

// Writing to a console goes through WriteConsoleW: the characters on the
// screen are the text's, whatever the console's output code page. These
// tests need the test binary to run in a console; scripts/build-windows.sh
// runs them a second time under a terminal (Wine's console then works
// without a display) with QUILLON_REQUIRE_CONSOLE set.
class ConsoleWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console_ == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console_, &info)) {
      if (GetEnvironment("QUILLON_REQUIRE_CONSOLE")) FAIL() << "no usable console";
      GTEST_SKIP() << "no usable console (scripts/build-windows.sh --test runs these under a terminal)";
    }
    saved_cp_ = GetConsoleOutputCP();
    // A code page that has none of the characters written below.
    SetConsoleOutputCP(437);
    SetConsoleCursorPosition(console_, COORD{0, 0});
  }
  void TearDown() override {
    if (saved_cp_ != 0) SetConsoleOutputCP(saved_cp_);
    if (console_ != INVALID_HANDLE_VALUE) CloseHandle(console_);
  }
  std::wstring Screen(DWORD chars) {
    std::wstring text(chars, L'\0');
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(console_, text.data(), chars, COORD{0, 0}, &read)) return L"";
    text.resize(read);
    return text;
  }

  HANDLE console_ = INVALID_HANDLE_VALUE;
  UINT saved_cp_ = 0;
};

TEST_F(ConsoleWin32Test, StreamWritesCharacters) {
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, console_);
  StandardOutput()->Write("\xC2\xBBq\xC2\xAB \xC3\xA9 \xE2\x9C\xA8|");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_EQ(Screen(8), L"\u00BBq\u00AB \u00E9 \u2728|");
}

TEST_F(ConsoleWin32Test, HookWritesItsLineToTheConsole) {
  // The hook inherits this console and its standard handles: no pipes, no
  // redirection.
  std::wstring hook = WideFromUTF8(QUILLON_HOOK_BINARY);
  if (hook.starts_with(L"/")) hook = L"Z:" + hook;  // a build machine's path, seen through Wine
  std::replace(hook.begin(), hook.end(), L'/', L'\\');
  std::wstring line = L"\"" + hook + L"\" renew";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << SystemErrorText(GetLastError());
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_NE(Screen(400).find(L"\u2728 Running hook quillon_simple-acme.exe"), std::wstring::npos)
      << UTF8FromWide(Screen(400));
}

TEST(RunWin32Test, PassesArgumentsEnvironmentAndFolder) {
  testing::TempDir dir;
  // cmd.exe echoes its command line as the program received it.
  const std::string cmd = "C:\\windows\\system32\\cmd.exe";
  RunOptions options;
  options.env["QUILLON_RUN_TEST"] = "value with spaces";
  options.env["PATHEXT"] = std::nullopt;
  options.cwd = dir.path();
  const auto r = testing::Run({cmd, "/d", "/c", "echo %QUILLON_RUN_TEST%&cd&echo [%PATHEXT%]"}, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("value with spaces"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(dir.path()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[%PATHEXT%]"), std::string::npos) << r.out;

  const auto exit = testing::Run({cmd, "/d", "/c", "exit 42"});
  EXPECT_EQ(exit.status, 42);
}

TEST(RunWin32Test, TimeLimitEndsTheProgram) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  const auto r = testing::Run({"C:\\windows\\system32\\ping.exe", "-n", "60", "127.0.0.1"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(15000));
}

TEST(RunWin32Test, TempDirWritesAndReadsFiles) {
  std::string path;
  {
    testing::TempDir dir;
    path = dir.Write("sub\\f\xC3\xA9.txt", "a\r\nb\0c");
    EXPECT_EQ(testing::ReadFile(path), std::string("a\r\nb"));
  }
  EXPECT_EQ(GetFileAttributesW(WideFromUTF8(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace quillon
