# Sourced by the test scripts: what a check does when it cannot be made
# here (a tool is missing, a test cannot run). Run by hand it is skipped,
# with the reason; under CI (CI=true) it fails, with the reason, so that
# CI never passes by checking nothing.
#
#   quillon_skip WHO REASON    prints "WHO: skipped: REASON" and returns 0, or
#                              under CI=true "WHO: FAILED: REASON ..." and returns 1

quillon_skip() {
  local who=$1 reason=$2
  if [ "${CI:-}" = true ]; then
    echo "$who: FAILED: $reason (under CI=true nothing may be skipped)"
    return 1
  fi
  echo "$who: skipped: $reason"
  return 0
}
