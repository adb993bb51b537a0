#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs the dependencies, then
# builds and runs the tests in a plain build, under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the
# fuzz targets for a bounded time, and the Windows build under Wine where
# MinGW-w64 and Wine are installed.
#
#   scripts/test.sh            everything
#   QUILLON_STAGES="plain asan" scripts/test.sh   chosen stages only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUILLON_JOBS:-$(nproc)}
stages=${QUILLON_STAGES:-"plain asan tsan fuzz windows"}

bash scripts/install-deps.sh

configure_and_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

failed=()
stage() {  # name, function
  echo "==== stage $1 ===="
  if "$2"; then echo "==== stage $1: passed ===="; else echo "==== stage $1: FAILED ===="; failed+=("$1"); fi
}

plain() {
  mkdir -p build
  configure_and_build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo && run_ctest build/plain
}

asan() {
  mkdir -p build
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=address,undefined \
      -DQUILLON_BUILD_BENCH=OFF &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build/asan
}

tsan() {
  # The threaded code: the propagation wait and the printer shared by its
  # workers, and the tests that exercise them.
  mkdir -p build
  configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=thread \
      -DQUILLON_BUILD_BENCH=OFF &&
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan-suppressions.txt \
    run_ctest build/tsan
}

fuzz() {
  if [ ! -x scripts/fuzz.sh ]; then echo "no fuzz targets yet"; return 0; fi
  scripts/fuzz.sh --seconds "${QUILLON_FUZZ_SECONDS:-60}"
}

windows() {
  if [ ! -x scripts/build-windows.sh ]; then echo "no Windows build yet"; return 0; fi
  # Debian's wine64 package puts the loader in /usr/lib/wine; the wine
  # package adds wrappers in PATH.
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
     { ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ] && ! command -v wine >/dev/null; }; then
    echo "skipped: MinGW-w64 or Wine is not installed"; return 0
  fi
  QUILLON_JOBS=$jobs scripts/build-windows.sh --test --package
}

for s in $stages; do stage "$s" "$s"; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed: $stages"
