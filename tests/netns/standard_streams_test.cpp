// Started with a standard descriptor closed, the program puts the null
// device in its place before it opens anything. Where the null device
// cannot be opened (here a read-only file mounted over it, in a mount
// namespace of the run's own), the gap would go to the next file or
// socket: the run ends at once with a line that says why, on whichever of
// standard error and standard output is open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace quillon {
namespace {

TEST(StandardStreamsTest, ClosedStreamWithoutANullDeviceEndsTheRun) {
  QUILLON_REQUIRE_NETNS();
  const std::string why =
      " is closed, and /dev/null cannot be opened in its place (" + std::string(std::strerror(EROFS)) + ")\n";
  const std::string start = "quillon_simple-acme: cannot start: ";
  const struct {
    const char* closing;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"0<&-", 1, "", start + "standard input" + why},
      {"1>&-", 1, "", start + "standard output" + why},
      {"2>&-", 1, start + "standard error" + why, ""},
      {"0<&- 2>&-", 1, start + "standard input" + why, ""},
      // Nothing closed: the null device is not needed.
      {"", 0, "quillon_simple-acme version ", ""},
  };
  testing::TempDir dir;
  const std::string file = dir.Write("not-a-null-device", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing);
    const std::string script =
        "mount --bind \"$0\" /dev/null && mount -o remount,ro,bind /dev/null && exec \"$@\" " +
        std::string(c.closing);
    const auto r = testing::Run(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, file, QUILLON_HOOK_BINARY, "--version"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_THAT(r.out, ::testing::StartsWith(c.out));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace quillon
