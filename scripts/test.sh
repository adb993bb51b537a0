#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs the dependencies,
# checks the formatting, then builds and runs every test in a plain build,
# under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the fuzz targets for a bounded time, the Windows build
# with its tests under Wine, and the release set, built twice in two folders
# and compared byte for byte.
#
# Here warnings are errors, for g++ and clang alike, and a test that needs
# a private network namespace and cannot have one fails instead of
# skipping. A stage fails when it could not do its job: no test selected,
# and under CI (CI=true, as .ci/run has it) a tool it needs missing or a
# test that skipped (scripts/skip-rule.sh); run by hand, those skip and
# say why. Each stage runs under a time limit; one that runs out is ended
# with everything it started, and the suite goes on with the next stage.
# Compilations go through ccache where it is installed.
#
#   scripts/test.sh                                 every stage
#   QUILLON_STAGES="plain asan" scripts/test.sh     chosen stages only
#
# Environment: QUILLON_JOBS (parallel jobs, default: the number of cores),
# QUILLON_FUZZ_SECONDS (time for each fuzz target, default 60),
# QUILLON_STAGE_SECONDS (one time limit for every stage instead of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUILLON_JOBS:-$(nproc)}
all_stages="format plain asan tsan fuzz windows package"
stages=${QUILLON_STAGES:-$all_stages}

# The time limits, in seconds: about three times what a stage takes on two
# cores with empty caches (four to five minutes), and all of them together
# well inside CI's 90 minutes. The fuzz stage's grows with the fuzzing time.
fuzz_seconds=${QUILLON_FUZZ_SECONDS:-60}
fuzz_rounds=$((($(find fuzz -maxdepth 1 -name '*_fuzz.cpp' | wc -l) + jobs - 1) / jobs))
declare -A limit=([format]=120 [plain]=900 [asan]=900 [tsan]=900 [fuzz]=$((420 + fuzz_rounds * fuzz_seconds))
                  [windows]=900 [package]=1000)

export QUILLON_WERROR=ON QUILLON_REQUIRE_NETNS=1
source scripts/build-options.sh
source scripts/skip-rule.sh
quillon_set_cmake_options "$root"

configure_and_build() {  # dir, cmake args..., then -- and the targets (default all)
  local dir=$1 args=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  if [ $# -gt 0 ]; then shift; targets=(--target "$@"); fi
  mkdir -p "$(dirname "$dir")"
  cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "${quillon_cmake_options[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

# A run that selects no test fails.
run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@"
}

# ---- The stages -------------------------------------------------------------

# Formatting differs between clang-format's major versions; the tree is
# formatted with 14 (scripts/install-deps.sh installs it), and with any
# other version the check would only report noise.
format() {
  local cf=""
  if command -v clang-format-14 >/dev/null; then
    cf=clang-format-14
  elif command -v clang-format >/dev/null && clang-format --version | grep -q 'version 14\.'; then
    cf=clang-format
  fi
  if [ -z "$cf" ]; then
    quillon_skip format "clang-format 14 is not installed (found: $(compgen -c clang-format |
      grep -x 'clang-format\(-[0-9]*\)\?' | sort -u | tr '\n' ' ')); other major versions format the tree differently"
    return
  fi
  if [ ! -e .git ]; then quillon_skip format "not a git checkout, so no list of tracked files"; return; fi
  local files
  files=$(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp' | wc -l)
  if [ "$files" -eq 0 ]; then echo "format: FAILED: git lists no C++ files"; return 1; fi
  if git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp' | xargs -0 "$cf" --dry-run -Werror >build/format.log 2>&1; then
    echo "$files files formatted as .clang-format says ($cf)"
    return 0
  fi
  head -60 build/format.log
  echo "not formatted as .clang-format says ($cf --dry-run -Werror):"
  sed -n 's/^\([^: ]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/  \1/p' build/format.log | sort -u
  echo "(\`$cf -i FILE\` formats a file)"
  return 1
}

# The tests are built whatever an earlier configuration of the folder said
# (scripts/wine-e2e.sh configures build/plain without them when it is
# missing).
plain() {
  configure_and_build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=ON \
    -DQUILLON_BUILD_BENCH=OFF
  run_ctest build/plain
}

asan() {
  configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=address,undefined \
    -DQUILLON_BUILD_TESTS=ON -DQUILLON_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build/asan
}

# Every test: which of them start threads, directly or in a unit they use,
# is not kept in a list that could miss one.
tsan() {
  configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=thread \
    -DQUILLON_BUILD_TESTS=ON -DQUILLON_BUILD_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan-suppressions.txt \
    run_ctest build/tsan
}

fuzz() {
  if ! compgen -G 'fuzz/*_fuzz.cpp' >/dev/null; then quillon_skip fuzz "no fuzz targets in fuzz/"; return; fi
  QUILLON_JOBS=$jobs scripts/fuzz.sh --seconds "$fuzz_seconds" --jobs "$jobs"
}

windows() {
  # Debian's wine64 package puts the loader in /usr/lib/wine; the wine
  # package adds wrappers in PATH.
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
     { ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ] && ! command -v wine >/dev/null; }; then
    quillon_skip windows "MinGW-w64 or Wine is not installed (scripts/install-deps.sh installs both)"
    return
  fi
  QUILLON_JOBS=$jobs scripts/build-windows.sh --test
}

# The release set (scripts/package.sh), checked, and built a second time
# from a clone in another folder to compare the two byte for byte. Both
# builds compile without ccache, which would hand the second one the
# first one's objects.
package() {
  QUILLON_JOBS=$jobs scripts/package.sh --check build/release
}

# One stage on its own, as run_stage starts it.
if [ "${1:-}" = --stage ]; then
  mkdir -p build
  "$2"
  exit
fi

# ---- Running the stages -------------------------------------------------------

# Every process of a stage carries QUILLON_STAGE_TAG in its environment,
# also those that leave the stage's process group (nested time limits,
# terminals, the Wine server), so none outlives the stage.
end_leftovers() {  # tag, stage
  local pids
  pids=$(grep -lzxF "QUILLON_STAGE_TAG=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx "$$" || true)
  if [ -n "$pids" ]; then
    echo "stage $2: ending what it left running: $(ps -o comm= -p "$(echo $pids | tr ' ' ,)" | sort | uniq -c |
      awk '{printf "%s%s (%s)", sep, $2, $1; sep=", "}')"
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
}

stage_pid=""
stage_tag=""
interrupted() {
  if [ -n "$stage_pid" ]; then kill -TERM "$stage_pid" 2>/dev/null || true; wait "$stage_pid" 2>/dev/null || true; fi
  if [ -n "$stage_tag" ]; then end_leftovers "$stage_tag" interrupted; fi
  exit 130
}
trap interrupted INT TERM

failed=()
times=()
run_stage() {  # name
  local name=$1 seconds rc=0 start took
  case " $all_stages " in *" $name "*) ;; *) echo "test.sh: unknown stage $name (stages: $all_stages)"; exit 2 ;; esac
  seconds=${QUILLON_STAGE_SECONDS:-${limit[$name]}}
  stage_tag="quillon-$$-$name"
  echo "==== stage $name (time limit $seconds s) ===="
  start=$SECONDS
  # timeout runs the stage in a process group of its own and ends the whole
  # group when the time is up.
  QUILLON_STAGE_TAG=$stage_tag timeout --kill-after=30 "$seconds" bash "$root/scripts/test.sh" --stage "$name" \
    </dev/null &
  stage_pid=$!
  wait "$stage_pid" || rc=$?
  stage_pid=""
  took=$((SECONDS - start))
  end_leftovers "$stage_tag" "$name"
  times+=("$name $took s")
  if [ $rc -eq 124 ] || { [ $rc -eq 137 ] && [ $took -ge "$seconds" ]; }; then
    echo "stage $name: timed out after $seconds s"
    echo "==== stage $name: FAILED (timed out) ===="
    failed+=("$name")
  elif [ $rc -eq 0 ]; then
    echo "==== stage $name: passed in $took s ===="
  else
    echo "==== stage $name: FAILED (exit $rc) after $took s ===="
    failed+=("$name")
  fi
}

bash scripts/install-deps.sh
mkdir -p build
suite_start=$SECONDS
for s in $stages; do run_stage "$s"; done

summary=$(printf '%s, ' "${times[@]}")
echo "stage times: ${summary%, }; all stages $((SECONDS - suite_start)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed: $stages"
