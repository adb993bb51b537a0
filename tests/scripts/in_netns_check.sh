#!/usr/bin/env bash
# Runs netns tests through scripts/in-netns.sh where no namespace can be
# made (an unshare that always fails comes first in PATH): by hand they
# skip with unshare's reason; with CI=true or QUILLON_REQUIRE_NETNS=1 they
# fail, and say why.
#
#   tests/scripts/in_netns_check.sh IN-NETNS-SCRIPT NETNS-TEST-BINARY GTEST-FILTER
set -u
in_netns=$1 binary=$2 filter=$3

shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$shim/unshare"
chmod +x "$shim/unshare"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the tests with the variables given (CI and QUILLON_REQUIRE_NETNS
# are unset first); sets out and rc.
run() {
  rc=0
  out=$(env -u CI -u QUILLON_REQUIRE_NETNS PATH="$shim:$PATH" "$@" \
        "$in_netns" "$binary" --gtest_filter="$filter" --gtest_color=no 2>&1) || rc=$?
  if ! grep -q '^\[ RUN      \]' <<<"$out"; then fail "$* ran no test for the filter $filter"; fi
}

run
if [ $rc -ne 0 ] || ! grep -q '^\[  SKIPPED \]' <<<"$out"; then
  fail "without CI=true or QUILLON_REQUIRE_NETNS=1 the tests did not skip (exit $rc)"
fi
if ! grep -q 'skipped: unshare -rmn failed here .*Operation not permitted' <<<"$out"; then
  fail "the skip does not give unshare's reason"
fi

for setting in CI=true QUILLON_REQUIRE_NETNS=1; do
  run "$setting"
  if [ $rc -eq 0 ]; then fail "with $setting the tests passed"; fi
  if grep -q '^\[  SKIPPED \]' <<<"$out"; then fail "with $setting a test skipped"; fi
  if ! grep -q 'this test needs a private network namespace and has none: unshare -rmn failed here' <<<"$out"; then
    fail "with $setting the failure does not say why"
  fi
done

if [ $failures -ne 0 ]; then
  printf '%s\n' "last output:" "$out"
  exit 1
fi
echo "skipped by hand, failed with CI=true and with QUILLON_REQUIRE_NETNS=1, each with unshare's reason"
