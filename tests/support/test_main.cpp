// The main of every test binary: GoogleTest's own, with one rule more.
// Under CI (CI=true) a test that skips fails, with the reason it gave: what
// could not be checked there is not checked, and CI must not pass without
// it. Run by hand, a skip stays a skip and says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Turns a skipped test into a failed one as it ends, before GoogleTest's
// printer reports it (end events reach the listeners last added first).
class SkipFailsUnderCi : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.skipped()) continue;
      ADD_FAILURE_AT(part.file_name() != nullptr ? part.file_name() : "(unknown)", part.line_number())
          << "the test skipped, which it may not under CI=true: " << part.message();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (UnderCi()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsUnderCi);
  return RUN_ALL_TESTS();
}
