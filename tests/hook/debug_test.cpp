// The progress printer and the fatal log: line format, one write per line,
// no formatting when disabled, lines that never mix across threads.
#include "debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stream.h"

namespace quillon {
namespace {

using ::quillon::testing::CaptureStream;

// Groups 1 to 3 are month, day and hour, so the message is group 4; a new group before it shifts
// the index MessageOf uses. The dot does not match a line break, so text of two lines fails as a
// whole.
const std::regex kLine(
    R"(quillon \d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-6]\d (.*)\n)");

// The message of one progress line, after checking its header.
std::string MessageOf(const std::string& line) {
  std::smatch m;
  // Returns a marker holding the line instead of asserting, so the caller's comparison fails and
  // shows what was printed.
  if (!std::regex_match(line, m, kLine)) return "<bad line: " + line + ">";
  return m[4].str();
}

TEST(PrinterTest, OneLinePerCallInOneWrite) {
  const struct {
    std::string format;
    std::string message;
  } cases[] = {
      {"plain", "plain"},
      {"ends with a break\n", "ends with a break"},  // no second one
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format);
    auto stream = std::make_shared<CaptureStream>();
    MakeDebugFunc(true, stream)(tc.format);
    // A header and message sent as two writes would give the same text here, but lines of other
    // threads could come between them.
    EXPECT_EQ(stream->writes(), 1);
    EXPECT_EQ(MessageOf(stream->text()), tc.message);
  }
}

TEST(PrinterTest, FormatsTextsNumbersErrorsAndDurations) {
  auto stream = std::make_shared<CaptureStream>();
  const DebugPrintfFunc print = MakeDebugFunc(true, stream);
  // The text of the Error holds a %s of its own, which must come out as it is: arguments are not
  // scanned for formats again. 1500 ms prints as 1.5s, and %d takes both an int and an int64_t.
  print("\xe2\x9c\xa8 [%s] %d of %d after %s: %s, 100%%", std::string("a.example."), 3, int64_t{-4},
        std::chrono::milliseconds(1500), Error("it failed: %s"));
  // A format with too few arguments prints a marker in the place of the missing one.
  print("%s and %s", "one");
  print.Verbatim("100% %s done");  // a finished message is never a format
  std::istringstream lines(stream->text());
  std::string line;
  // getline drops the line break that kLine requires, so the loop puts it back before calling
  // MessageOf.
  std::vector<std::string> messages;
  while (std::getline(lines, line)) messages.push_back(MessageOf(line + "\n"));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "\xe2\x9c\xa8 [a.example.] 3 of -4 after 1.5s: it failed: %s, 100%");
  EXPECT_EQ(messages[1], "one and %!s(MISSING)");
  EXPECT_EQ(messages[2], "100% %s done");
}

// Counts how often it is turned into text.
struct Counted {
  // A pointer, so that the const conversion can count, and so that copies of the argument still
  // add to the test's own counter.
  int* conversions;
  operator std::string_view() const {  // NOLINT(google-explicit-constructor)
    ++*conversions;
    return "x";
  }
};

TEST(PrinterTest, DisabledPrinterDoesNotFormat) {
  auto stream = std::make_shared<CaptureStream>();
  int conversions = 0;
  const DebugPrintfFunc quiet = MakeDebugFunc(false, stream);
  quiet("%s", Counted{&conversions});
  quiet.Verbatim("text");
  DebugPrintVersion(quiet, "1.0");
  EXPECT_EQ(conversions, 0);
  EXPECT_EQ(stream->writes(), 0);
  DebugPrintfFunc{}("never");  // a default printer prints nothing either

  // The counterpart to the zero above: the same argument on an enabled printer is converted
  // exactly once, which shows that the counter works.
  MakeDebugFunc(true, stream)("%s", Counted{&conversions});
  EXPECT_EQ(conversions, 1);
}

TEST(PrinterTest, VersionLineNamesTheExecutable) {
  auto stream = std::make_shared<CaptureStream>();
  // The name comes from the running program, so renaming the test executable changes the line
  // expected here.
  DebugPrintVersion(MakeDebugFunc(true, stream), "0.10.0");
#ifdef _WIN32
  EXPECT_EQ(MessageOf(stream->text()), "\xe2\x9c\xa8 Running hook quillon_tests.exe, version 0.10.0");
#else
  EXPECT_EQ(MessageOf(stream->text()), "\xe2\x9c\xa8 Running hook quillon_tests, version 0.10.0");
#endif
  // Outside the #ifdef on purpose: backslash and slash paths are both cut on every platform.
  EXPECT_EQ(ExecutableNameFromPath("C:\\Program Files\\hook\\quillon_simple-acme.exe"),
            "quillon_simple-acme.exe");
  EXPECT_EQ(ExecutableNameFromPath("/usr/local/bin/quillon_simple-acme"), "quillon_simple-acme");
  EXPECT_EQ(ExecutableNameFromPath("bare"), "bare");
}

// Where each kind of line of create and delete goes, for the four settings
// of split-output and quiet: failures and warnings to the error stream of
// a split printer, the rest to its output stream; a quiet printer writes
// nothing anywhere.
TEST(PrinterTest, SplitPrinterSendsFailuresAndWarningsToTheErrorStream) {
  // The first character alone decides, with or without a variation selector after it. The config
  // file message reports a problem but carries no sign, so it counts as ordinary output.
  const struct {
    std::string message;
    bool failure_or_warning;
  } lines[] = {
      {"\xe2\x9c\xa8 Running hook quillon_simple-acme, version 0.10.0", false},
      {"\xf0\x9f\x9a\x80 VESTRAL client created (baseURI: \xc2\xbbh\xc2\xab, apiVersion: \xc2\xbb"
       "4.2\xc2\xab)",
       false},
      {"unable to open config file: x, skipping: open x: No such file or directory", false},
      {"\xe2\x84\xb9\xef\xb8\x8f [_acme-challenge.a.] No CNAME for challenge FQDN found.", false},
      {"\xf0\x9f\x94\xa7\xef\xb8\x8f [_acme-challenge.a.] Challenge is NOT yet available on ns1.a.", false},
      {"\xe2\x9c\x85 [_acme-challenge.a.] Challenge is available on ns1.a. (after 503ms)", false},
      {"\xf0\x9f\x91\x8d [_acme-challenge.a.] Nameserver checks are done", false},
      {"\xf0\x9f\x92\x80 [_acme-challenge.a.] DNS check on nameserver \xc2\xbbns2.a.\xc2\xab timed out after "
       "5s",
       true},
      {"\xe2\x9a\xa0\xef\xb8\x8f [_acme-challenge.a.] Address 192.0.2.1 of ns1.a. cannot be reached", true},
      {"\xe2\x9a\xa0 without the variation selector", true},
      // Only the first character counts.
      {"\xe2\x9c\xa8 a step that mentions \xf0\x9f\x92\x80 later", false},
      {"", false},
  };
  for (const bool split : {false, true}) {
    for (const bool quiet : {false, true}) {
      for (const auto& line : lines) {
        SCOPED_TRACE(std::string(split ? "split " : "") + (quiet ? "quiet " : "") + line.message);
        auto out = std::make_shared<CaptureStream>();
        auto err = std::make_shared<CaptureStream>();
        // The unsplit printer gets err as its only stream, so ordinary lines are expected there
        // too.
        const DebugPrintfFunc print =
            split ? MakeSplitDebugFunc(!quiet, out, err) : MakeDebugFunc(!quiet, err);
        print.Verbatim(line.message);
        // At most one of the two is true: a line goes to one stream, or to none when quiet.
        const bool to_err = !quiet && (!split || line.failure_or_warning);
        const bool to_out = !quiet && split && !line.failure_or_warning;
        EXPECT_EQ(err->writes(), to_err ? 1 : 0);
        EXPECT_EQ(out->writes(), to_out ? 1 : 0);
        // Empty text is handled first, as MessageOf would turn it into its bad line marker. For
        // the empty message both sides are "" either way, so only the write counts above show that
        // its line was printed.
        EXPECT_EQ(err->text().empty() ? "" : MessageOf(err->text()), to_err ? line.message : "");
        EXPECT_EQ(out->text().empty() ? "" : MessageOf(out->text()), to_out ? line.message : "");
      }
    }
  }
}

// The doctor's closing line counts the ⚠️ lines: those its copies wrote
// count, a silenced copy's and a disabled printer's do not.
TEST(PrinterTest, CountsTheWarningsItsCopiesWrote) {
  auto stream = std::make_shared<CaptureStream>();
  const DebugPrintfFunc print = MakeSplitDebugFunc(true, stream, stream);
  // The copy shares this flag, so setting it later silences a copy that already exists, while
  // print goes on writing.
  auto silenced = std::make_shared<std::atomic<bool>>(false);
  const DebugPrintfFunc copy = print.SilencedBy(silenced);
  print("\xe2\x9a\xa0\xef\xb8\x8f with the variation selector");
  copy("\xe2\x9a\xa0 without it, from a copy");
  print("\xf0\x9f\x92\x80 a failure");
  print("\xe2\x9c\xa8 a step that mentions \xe2\x9a\xa0 later");
  *silenced = true;
  copy("\xe2\x9a\xa0 silenced");
  // One warning from print and one from the copy; the failure, the sign in mid-line and the
  // silenced line add nothing. Both printers report the same total, whichever of them wrote.
  EXPECT_EQ(print.WarningsWritten(), 2);
  EXPECT_EQ(copy.WarningsWritten(), 2);

  const DebugPrintfFunc quiet = MakeDebugFunc(false, stream);
  quiet("\xe2\x9a\xa0 not written");
  EXPECT_EQ(quiet.WarningsWritten(), 0);
  EXPECT_EQ(DebugPrintfFunc{}.WarningsWritten(), 0);
}

// Several threads share one printer: every line arrives whole, and each
// thread's lines keep their order.
TEST(PrinterTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  auto stream = std::make_shared<CaptureStream>();
  const DebugPrintfFunc print = MakeDebugFunc(true, stream);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the printer, so the copies must keep lines whole
    // between them, not just calls on one object.
    threads.emplace_back([print, t] {
      // Length and letter both depend on the thread (64 a's for thread 0, 176 h's for thread 7),
      // so a piece of another thread's line shows up in the comparison below.
      const std::string filler(64 + t * 16, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) print("%d %d %s", t, i, filler);
    });
  }
  // The stream is read only after all writers have finished.
  for (auto& th : threads) th.join();

  // The line number expected next from each thread. Order between threads is left open.
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(stream->text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream message(MessageOf(line + "\n"));
    int t = -1;
    int i = -1;
    std::string filler;
    message >> t >> i >> filler;
    // Must stop the test before t is used as an index. A message that does not start with a number
    // sets t to 0 and passes here, but leaves i at -1, which the next check reports.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
    EXPECT_EQ(filler, std::string(64 + t * 16, static_cast<char>('a' + t))) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // 8 * 200 = 1600 lines and as many writes: a lost line fails the count, and a line written in
  // pieces fails this one.
  EXPECT_EQ(stream->writes(), kThreads * kLines);
}

TEST(FatalLogDeathTest, OneLineThenStatusOne) {
  // In this style the child process runs the test again from its start instead of only forking, so
  // ConfigureFatalLog takes effect in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigureFatalLog();
  // std::regex: GoogleTest's own regular expressions on Windows know no
  // character classes.
  auto whole_line = [](const char* message) {
    // Matches the whole error output, not a part of it, so a second line or any extra text fails.
    // The source line number is left open, but the file name is fixed: renaming this file breaks
    // the pattern.
    return ::testing::Matcher<const std::string&>(::testing::Truly([message](const std::string& text) {
      return std::regex_match(
          text, std::regex(std::string(R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] debug_test\.cpp:[0-9]+: )") +
                           message + "\n"));
    }));
  };
  EXPECT_EXIT(QUILLON_FATALF("boom %s %d", "here", 7), ::testing::ExitedWithCode(1),
              whole_line("boom here 7"));
  // The message brings its own line break, and the log must not add another.
  EXPECT_EXIT(QUILLON_FATAL_ERROR(Error("ends with a break\n")), ::testing::ExitedWithCode(1),
              whole_line("ends with a break"));
}

}  // namespace
}  // namespace quillon
