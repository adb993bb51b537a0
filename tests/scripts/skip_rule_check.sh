#!/usr/bin/env bash
# Checks the rule of the tests' main on a binary with a test that skips:
# run by hand it skips and the binary passes; under CI=true it fails, the
# skip's reason in its output, and the passing test still passes.
#
#   tests/scripts/skip_rule_check.sh SKIP-RULE-CHECK-BINARY
set -u
binary=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rc=0
out=$(env -u CI "$binary" --gtest_color=no 2>&1) || rc=$?
[ $rc -eq 0 ] || fail "by hand the binary failed (exit $rc)"
grep -q '^\[  SKIPPED \] SkipRuleCheck.Skips' <<<"$out" || fail "by hand the test did not skip"
grep -q 'the reason of the check.s skip' <<<"$out" || fail "by hand the skip does not say why"

rc=0
out=$(CI=true "$binary" --gtest_color=no 2>&1) || rc=$?
[ $rc -ne 0 ] || fail "under CI=true the binary passed"
grep -q '^\[  FAILED  \] SkipRuleCheck.Skips' <<<"$out" || fail "under CI=true the skipping test did not fail"
grep -q '^\[  SKIPPED \]' <<<"$out" && fail "under CI=true a test still shows as skipped"
grep -q 'the test skipped, which it may not under CI=true: the reason of the check.s skip' <<<"$out" ||
  fail "under CI=true the failure does not give the skip's reason"
grep -q '^\[       OK \] SkipRuleCheck.Passes' <<<"$out" || fail "under CI=true the passing test did not pass"

if [ $failures -ne 0 ]; then
  printf '%s\n' "last output:" "$out"
  exit 1
fi
echo "skipped by hand, failed under CI=true with the skip's reason"
