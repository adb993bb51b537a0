#!/usr/bin/env bash
# Runs every benchmark and prints one table of figures, each measured
# against its reference side by side: the programs built from
# bench/*_bench.cpp, and the start-up time of quillon_simple-acme
# (`--version`) against that of `curl --version`.
#
#   bench/run-all.sh [build-dir]        (default: build)
#
# A benchmark program reports a figure by printing one line of the form
#   RESULT figure=<name> measured=<value> reference=<value> ratio=<number> [goal=<text>]
# (values may carry a unit, e.g. measured=1.2ms; a name has no blanks; a
# goal such as "ratio<=0.6" or "measured<=100us" is shown as it is).
# Its other output is not shown. A program that prints no RESULT line is
# shown whole after the table, and each of its lines that reads
# "... ratio[ what:] N.NNN ..." becomes a row of the table. A ratio below 1
# means quillon needs less than the reference.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/quillon_simple-acme" ]; then
  echo "run-all: $build/quillon_simple-acme not found; build first (cmake --build $build)" >&2
  exit 2
fi
hook=$(realpath "$build/quillon_simple-acme")
logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT
rows=()     # figure|measured|reference|ratio|goal|source
details=()  # programs whose output is shown after the table
failed=0

add_row() { rows+=("$1|$2|$3|$4|${6:--}|$5"); }

# ---- The benchmark programs ---------------------------------------------------
shopt -s nullglob
benches=("$build"/bench/*_bench)
for bench in "${benches[@]}"; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  log="$logdir/$name.log"
  echo "run-all: $name" >&2
  timeout "${QUILLON_BENCH_TIMEOUT:-600}" "$bench" >"$log" 2>&1
  rc=$?
  found=0
  while read -r line; do
    figure= measured= reference= ratio= goal=
    for kv in ${line#RESULT }; do
      case $kv in
        figure=*) figure=${kv#figure=} ;;
        measured=*) measured=${kv#measured=} ;;
        reference=*) reference=${kv#reference=} ;;
        ratio=*) ratio=${kv#ratio=} ;;
        goal=*) goal=${kv#goal=} ;;
      esac
    done
    add_row "${figure:-?}" "${measured:-?}" "${reference:-?}" "${ratio:-?}" "$name" "$goal"
    found=1
  done < <(grep '^RESULT ' "$log")
  # A program without RESULT lines: its own "ratio ..." lines become rows,
  # and its whole output is shown below the table.
  if [ $found -eq 0 ] && [ $rc -eq 0 ]; then
    ratio_re='^(.*ratio([^:]*:)?) +([0-9]+\.[0-9]+)(.*)$'
    while IFS= read -r line; do
      if [[ $line =~ $ratio_re ]]; then
        label="${BASH_REMATCH[1]}${BASH_REMATCH[4]}"
        label=$(echo "$label" | tr -s ' ' | sed 's/^ //; s/ $//')
        add_row "$label" "-" "-" "${BASH_REMATCH[3]}" "$name"
        found=1
      fi
    done <"$log"
    [ $found -eq 0 ] && add_row "$name" "(see below)" "-" "-" "$name"
    details+=("$name")
  fi
  if [ $rc -ne 0 ]; then
    add_row "$name" "exit $rc" "-" "FAILED" "$name"
    failed=1
    details+=("$name")
  fi
done
[ ${#benches[@]} -eq 0 ] && echo "run-all: no benchmark programs in $build/bench" >&2

# ---- Start-up: quillon_simple-acme --version against curl --version -----------
# Both print a version text and exit, so the figure is what a run costs
# before any work: loading, linking, option set-up.
startup() {
  local runs=${QUILLON_STARTUP_RUNS:-200}
  if ! command -v curl >/dev/null; then
    add_row "startup --version" "-" "curl missing" "SKIPPED" "run-all"
    return
  fi
  local hook_s curl_s
  if [ -z "${QUILLON_BENCH_NO_HYPERFINE:-}" ] && command -v hyperfine >/dev/null; then
    local csv="$logdir/startup.csv"
    if ! hyperfine -N --warmup 10 --runs "$runs" --export-csv "$csv" \
        "$hook --version" "curl --version" >"$logdir/startup.log" 2>&1; then
      cat "$logdir/startup.log" >&2
      add_row "startup --version" "hyperfine failed" "-" "FAILED" "hyperfine"
      failed=1
      return
    fi
    # Columns: command,mean,stddev,median,user,system,min,max (seconds).
    hook_s=$(awk -F, 'NR==2 {print $4}' "$csv")
    curl_s=$(awk -F, 'NR==3 {print $4}' "$csv")
    src="hyperfine, median of $runs"
  else
    local t0 t1 i
    t0=$(date +%s%N); for ((i = 0; i < runs; i++)); do "$hook" --version >/dev/null 2>&1; done; t1=$(date +%s%N)
    hook_s=$(awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN {print (b - a) / n / 1e9}')
    t0=$(date +%s%N); for ((i = 0; i < runs; i++)); do curl --version >/dev/null 2>&1; done; t1=$(date +%s%N)
    curl_s=$(awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN {print (b - a) / n / 1e9}')
    src="loop, mean of $runs"
  fi
  add_row "startup --version vs curl --version" \
    "$(awk -v s="$hook_s" 'BEGIN {printf "%.2fms", s * 1000}')" \
    "$(awk -v s="$curl_s" 'BEGIN {printf "%.2fms", s * 1000}')" \
    "$(awk -v a="$hook_s" -v b="$curl_s" 'BEGIN {printf "%.2f", a / b}')" "$src"
}
echo "run-all: start-up" >&2
startup

# ---- The table ------------------------------------------------------------------
{
  echo "figure|measured|reference|ratio|goal|source"
  printf '%s\n' "${rows[@]}"
} | column -t -s '|'
for name in "${details[@]}"; do
  echo
  echo "---- $name ----"
  cat "$logdir/$name.log"
done
exit $failed
