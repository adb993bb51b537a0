// A test binary for tests/scripts/skip_rule_check.sh: one test that skips, one that
// passes. Not part of the suite's own tests; the script runs it.
#include <gtest/gtest.h>

TEST(SkipRuleCheck, Skips) { GTEST_SKIP() << "the reason of the check's skip"; }

TEST(SkipRuleCheck, Passes) { SUCCEED(); }
