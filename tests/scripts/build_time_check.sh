#!/usr/bin/env bash
# The moment a build stands for (cmake/source_date.cmake), as the build
# writes it into --version's build time (cmake/build_info.cmake) and the
# man page's date (cmake/manpage.cmake): SOURCE_DATE_EPOCH when set, else
# the commit's time in a git checkout, else the present; a value that is no
# number of seconds stops the build.
#
#   tests/scripts/build_time_check.sh SOURCE_DIR
set -u
src=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs both scripts for the tree $1 with the environment that follows;
# sets build_time (from build_info.cpp) and page_date (the man page's).
generate() {  # tree, env assignments...
  local tree=$1
  shift
  rm -f "$work/build_info.cpp" "$work/page.1"
  build_time="" page_date=""
  env -u SOURCE_DATE_EPOCH "$@" cmake -DSRC="$tree" -DOUT="$work/build_info.cpp" -DVERSION=9.9.9 \
    -P "$src/cmake/build_info.cmake" >"$work/log" 2>&1 || return 1
  env -u SOURCE_DATE_EPOCH "$@" cmake -DSRC="$tree" -DOUT="$work/page.1" -DVERSION=9.9.9 \
    -P "$src/cmake/manpage.cmake" >>"$work/log" 2>&1 || return 1
  build_time=$(sed -n 's/^const char\* const kBuildTime = "\(.*\)";$/\1/p' "$work/build_info.cpp")
  page_date=$(sed -n 's/^\.TH [^ ]* 1 "\([^"]*\)".*/\1/p' "$work/page.1")
}

# The man page's template is taken from the tree given, so a tree without
# git is a copy of the two files it needs.
plain_tree=$work/no-git
mkdir -p "$plain_tree/man"
cp "$src/man/options.md" "$src/man/quillon_simple-acme.1.in" "$plain_tree/man/"

for epoch in 0 1782151915; do
  want=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
  for tree in "$src" "$plain_tree"; do
    if ! generate "$tree" SOURCE_DATE_EPOCH=$epoch; then
      fail "SOURCE_DATE_EPOCH=$epoch: $(cat "$work/log")"
      continue
    fi
    [ "$build_time" = "$want" ] || fail "SOURCE_DATE_EPOCH=$epoch in $tree: build time $build_time, not $want"
    [ "$page_date" = "${want%%T*}" ] || fail "SOURCE_DATE_EPOCH=$epoch in $tree: page dated $page_date"
  done
done

# An empty SOURCE_DATE_EPOCH counts as not set.
if git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  want=$(date -u -d "@$(git -C "$src" log -1 --format=%ct)" +%Y-%m-%dT%H:%M:%SZ)
  for setting in "" SOURCE_DATE_EPOCH=; do
    if generate "$src" $setting; then
      [ "$build_time" = "$want" ] || fail "in the git checkout ($setting): build time $build_time, not the commit's $want"
      [ "$page_date" = "${want%%T*}" ] || fail "in the git checkout: page dated $page_date, not ${want%%T*}"
    else
      fail "in the git checkout: $(cat "$work/log")"
    fi
  done
else
  echo "build_time_check: $src is no git checkout; the commit's time is not checked"
fi

before=$(date -u +%s)
if generate "$plain_tree"; then
  after=$(date -u +%s)
  got=$(date -u -d "$build_time" +%s 2>/dev/null || echo -1)
  { [ "$got" -ge "$before" ] && [ "$got" -le "$after" ]; } ||
    fail "without git or SOURCE_DATE_EPOCH: build time $build_time is not the present"
else
  fail "without git or SOURCE_DATE_EPOCH: $(cat "$work/log")"
fi

for bad in yesterday 12s -5; do
  if generate "$src" SOURCE_DATE_EPOCH=$bad; then
    fail "SOURCE_DATE_EPOCH=$bad was taken (build time $build_time)"
  elif ! grep -q "SOURCE_DATE_EPOCH is not a number of seconds: $bad" "$work/log"; then
    fail "SOURCE_DATE_EPOCH=$bad: not the expected error: $(cat "$work/log")"
  fi
done

[ $failures -eq 0 ] || exit 1
echo "build time and page date follow SOURCE_DATE_EPOCH, the commit and the clock"
