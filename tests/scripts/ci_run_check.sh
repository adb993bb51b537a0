#!/usr/bin/env bash
# Checks that .ci/run runs the suite with CI=true whatever the runner
# exports (nothing, or another value), so that under CI a test that skips
# fails: .ci/run is copied into a tree of its own whose scripts/test.sh
# only reports the value it sees.
#
#   tests/scripts/ci_run_check.sh SOURCE-DIR
set -u
source_dir=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/.ci" "$tree/scripts"
cp "$source_dir/.ci/run" "$tree/.ci/run"
printf '#!/usr/bin/env bash\necho "CI=${CI-unset}"\n' >"$tree/scripts/test.sh"
chmod +x "$tree/.ci/run" "$tree/scripts/test.sh"

for runner in "unset" "1" "false"; do
  if [ "$runner" = unset ]; then
    out=$(cd / && timeout 30 env -u CI "$tree/.ci/run" 2>&1)
  else
    out=$(cd / && timeout 30 env CI="$runner" "$tree/.ci/run" 2>&1)
  fi
  [ "$out" = "CI=true" ] || fail "with CI $runner the suite saw: $out"
done

if [ $failures -ne 0 ]; then exit 1; fi
echo ".ci/run sets CI=true"
