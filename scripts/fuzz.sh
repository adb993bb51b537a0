#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UBSan in build/fuzz, and runs each of them for a bounded time on a copy
# of its seed corpus (fuzz/corpus/NAME), so the corpus in the repository does
# not grow. Fails when any target crashes, leaks, breaks a property, runs out
# of memory or exceeds the per-input time limit; the input that did it is
# kept in build/fuzz/artifacts/NAME/.
#
#   scripts/fuzz.sh                    every target, 60 s each
#   scripts/fuzz.sh --seconds 3600     a long run: one hour per target
#   scripts/fuzz.sh --jobs 4 ...       up to four targets at once
#   scripts/fuzz.sh ini_fuzz ...       chosen targets only
#   scripts/fuzz.sh --keep ...         keep the grown corpora (their path is printed)
#
# The compiler is the newest clang++-NN whose libFuzzer runtime
# (libclang-rt-NN-dev) is installed, or QUILLON_CLANG (say clang++-19).
#
# To feed new finds back, minimise a grown corpus into the seed corpus by hand:
#   build/fuzz/fuzz/NAME_fuzz -merge=1 fuzz/corpus/NAME GROWN_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60
jobs=1
keep=0
chosen=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) chosen+=("${1%_fuzz}_fuzz"); shift ;;
  esac
done
case $seconds in ''|*[!0-9]*) echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2 ;; esac
case $jobs in ''|*[!0-9]*|0) echo "fuzz.sh: --jobs needs a positive number" >&2; exit 2 ;; esac

has_libfuzzer() {
  local dir
  dir=$("$1" -print-resource-dir 2>/dev/null) || return 1
  [ -n "$(find "$dir/lib" -name 'libclang_rt.fuzzer*.a' 2>/dev/null | head -1)" ]
}
if [ -n "${QUILLON_CLANG:-}" ]; then
  cxx=$QUILLON_CLANG
  command -v "$cxx" >/dev/null || { echo "fuzz.sh: QUILLON_CLANG=$cxx not found" >&2; exit 1; }
else
  cxx=""
  for v in $(compgen -c clang++- | sed -n 's/^clang++-\([0-9][0-9]*\)$/\1/p' | sort -rnu); do
    if has_libfuzzer "clang++-$v"; then cxx=clang++-$v; break; fi
  done
  if [ -z "$cxx" ]; then
    echo "fuzz.sh: no clang++-NN with its libFuzzer runtime (libclang-rt-NN-dev) is installed;" \
      "scripts/install-deps.sh installs one, QUILLON_CLANG names another" >&2
    exit 1
  fi
fi

targets=()
if [ ${#chosen[@]} -gt 0 ]; then
  for t in "${chosen[@]}"; do
    [ -f "fuzz/$t.cpp" ] || { echo "fuzz.sh: no target fuzz/$t.cpp" >&2; exit 2; }
    targets+=("$t")
  done
else
  for f in fuzz/*_fuzz.cpp; do [ -e "$f" ] && targets+=("$(basename "$f" .cpp)"); done
fi
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz.sh: no fuzz targets"; exit 0; fi

build=$root/build/fuzz
mkdir -p "$build"
# A build folder made with another clang starts again.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")" "$build/CMakeCache.txt"; then
  rm -rf "$build"
  mkdir -p "$build"
fi
echo "== building ${targets[*]} in build/fuzz with $cxx"
source "$root/scripts/build-options.sh"
quillon_set_cmake_options "$root"
CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_FUZZ=ON -DQUILLON_SANITIZE=address,undefined \
  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_STANDIN=OFF -DQUILLON_BUILD_BENCH=OFF \
  "${quillon_cmake_options[@]}" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "${QUILLON_JOBS:-4}" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-fuzz.XXXXXX")
if [ $keep = 0 ]; then trap 'rm -rf "$work"' EXIT; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target: a copy of its seeds, then libFuzzer with its limits. The
# result line goes to $work/NAME.result.
run_one() {
  local t=$1 name=${1%_fuzz}
  local corpus=$work/corpus/$name artifacts=$build/artifacts/$name log=$work/$t.log
  mkdir -p "$corpus" "$artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1
              -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  local rc=0
  # The outer limit only guards against a fuzzer that stops honouring its own.
  timeout --kill-after=30 $((seconds + 120)) "$build/fuzz/$t" "${args[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  local units
  units=$(find "$corpus" -type f | wc -l)
  if [ $rc = 0 ]; then
    printf '%-18s ok      %12s executions in %ss, corpus %s inputs\n' "$t" "${execs:-?}" "$seconds" "$units" \
      >"$work/$t.result"
  else
    printf '%-18s FAILED  %12s executions (exit %s); log %s, inputs in %s\n' "$t" "${execs:-?}" "$rc" \
      "$build/artifacts/$t.log" "$artifacts" >"$work/$t.result"
    cp "$log" "$build/artifacts/$t.log"
    grep -E 'ERROR: |SUMMARY: |property broken|Test unit written' "$log" | head -20 >&2 || true
  fi
}

echo "== fuzzing ${#targets[@]} target(s) for ${seconds}s each, up to $jobs at once"
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait || true

failed=0
echo "== results"
for t in "${targets[@]}"; do
  if [ -f "$work/$t.result" ]; then cat "$work/$t.result"; else echo "$t: no result"; failed=1; fi
  grep -q ' FAILED ' "$work/$t.result" 2>/dev/null && failed=1
done
if [ $keep = 1 ]; then echo "grown corpora kept in $work/corpus"; fi
if [ $failed != 0 ]; then echo "fuzz.sh: FAILED"; exit 1; fi
echo "fuzz.sh: all targets passed"
