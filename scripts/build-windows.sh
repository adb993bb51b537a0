#!/usr/bin/env bash
# Cross-builds the Windows executable and the unit tests with MinGW-w64 into
# build/windows, and optionally runs the tests under Wine and packages the
# executable.
#
#   scripts/build-windows.sh            build only
#   scripts/build-windows.sh --test     build, then run the unit tests under wine64 (in a private
#                                       network namespace, scripts/in-netns.sh), the console tests
#                                       under a terminal, and the end-to-end run
#                                       (scripts/wine-e2e.sh; QUILLON_WINE_E2E=0: not)
#   scripts/build-windows.sh --package  build, then make build/windows/quillon_simple-acme-<version>-windows-x64.zip:
#                                       the program, README.md, LICENSE.txt, the man page as text
#                                       (quillon_simple-acme.1.txt) and drumlin_client.ini.sample
#                                       at the top of the zip, the guide's pages in docs/ beside
#                                       them, in name order, all dated with SOURCE_DATE_EPOCH
#                                       (default: the commit's time)
#   --no-tests                          build the program alone (not with --test)
#   --build-dir DIR                     build in DIR instead of build/windows
#
# Environment: QUILLON_JOBS (parallel build jobs, default 4),
# QUILLON_BUILD_TYPE (default RelWithDebInfo), QUILLON_WINE_BOOT_SECONDS (time
# limit for preparing the Wine prefix, default 180), QUILLON_WINE_CACHE
# (where the booted prefix is kept, default ~/.cache/quillon), and those of
# scripts/build-options.sh. Under CI (CI=true) a part of --test that cannot
# run fails the run (scripts/skip-rule.sh); by hand it is skipped with the
# reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
jobs=${QUILLON_JOBS:-4}
build_type=${QUILLON_BUILD_TYPE:-RelWithDebInfo}

run_tests=0
package=0
build_tests=ON
while [ $# -gt 0 ]; do
  case $1 in
    --test) run_tests=1 ;;
    --package) package=1 ;;
    --no-tests) build_tests=OFF ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "build-windows: --build-dir needs a folder" >&2; exit 2; }
      mkdir -p "$2"
      build=$(cd "$2" && pwd)
      shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "build-windows: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $run_tests = 1 ] && [ $build_tests = OFF ]; then
  echo "build-windows: --test needs the tests that --no-tests leaves out" >&2
  exit 2
fi

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "build-windows: x86_64-w64-mingw32-g++-posix not found (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

source "$root/scripts/build-options.sh"
source "$root/scripts/skip-rule.sh"
source "$root/scripts/wine-prefix.sh"
quillon_set_cmake_options "$root"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" -DQUILLON_BUILD_TESTS=$build_tests "${quillon_cmake_options[@]}" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs"

# The tests' own copy of the booted Wine prefix; no display is needed.
prepare_wine() {
  wine=$(quillon_find_wine) || { echo "build-windows: wine64 not found (Debian package wine64)" >&2; return 1; }
  export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  quillon_wine_prefix "$wine" "$WINEPREFIX" "$build/wineboot.log"
}

stop_wineserver() {
  local server
  server=$(quillon_find_wineserver) || return 0
  if [ -n "${WINEPREFIX:-}" ]; then
    WINEPREFIX=$WINEPREFIX "$server" -k 2>/dev/null || true
    WINEPREFIX=$WINEPREFIX timeout 30 "$server" -w 2>/dev/null || true
  fi
}

status=0
if [ $run_tests -eq 1 ]; then
  prepare_wine
  trap 'stop_wineserver; rm -rf "$WINEPREFIX"' EXIT
  # The hook's own tests set what they need; the build machine's settings
  # must not leak into the Windows programs. They run in a namespace with
  # loopback alone, where addresses without a route can be tried. Wine's
  # server makes the sockets, so it is started in there: none may be left
  # running for the prefix outside.
  stop_wineserver
  (cd "$build" && env -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy \
     "$root/scripts/in-netns.sh" ctest --output-on-failure --no-tests=error --timeout 900) || status=1
  stop_wineserver
  # The console tests need a console, which Wine gives a program that runs
  # on a terminal: script(1) provides one.
  if ! command -v script >/dev/null; then
    quillon_skip build-windows "console tests: script(1) from util-linux not found" || status=1
  else
    echo "build-windows: console tests under a terminal"
    if ! QUILLON_REQUIRE_CONSOLE=1 timeout --kill-after=10 120 script -qec \
         "$(printf '%q' "$wine") $(printf '%q' "$build/tests/quillon_tests.exe") --gtest_filter='ConsoleWin32Test.*' --gtest_color=no" \
         /dev/null </dev/null >"$build/console-tests.log" 2>&1; then
      tr -d '\r' <"$build/console-tests.log" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' >&2
      echo "build-windows: console tests FAILED" >&2
      status=1
    else
      echo "build-windows: console tests passed"
    fi
  fi
  stop_wineserver
  # scripts/wine-e2e.sh builds the Linux stand-in and program in
  # build/plain where they are missing.
  if [ "${QUILLON_WINE_E2E:-1}" = 0 ]; then
    quillon_skip build-windows "end-to-end run: QUILLON_WINE_E2E=0" || status=1
  else
    "$root/scripts/wine-e2e.sh" "$root/build/plain" || status=1
  fi
fi

# The zip holds its files at the top, so that it unpacks into the folder
# chosen for it, and the guide's pages in docs/ beside the README, where its
# links (docs/NAME.md) find them. Every member is dated with
# SOURCE_DATE_EPOCH, in UTC (zip keeps local times), with the same mode and
# in name order (by path, docs/… among the others), and without folder
# entries (-D) or the extra fields for owners and exact times (-X): two
# builds of one commit give the same zip.
if [ $package -eq 1 ]; then
  version=$(sed -n 's/^QUILLON_RELEASE_VERSION:STRING=//p' "$build/CMakeCache.txt")
  manpage=$build/man/quillon_simple-acme.1.txt
  if [ ! -f "$manpage" ]; then
    echo "build-windows: $manpage is missing: the man page's text needs groff (Debian package groff-base)" >&2
    exit 1
  fi
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(cmake -DSRC="$root" -P "$root/cmake/source_date.cmake")
  fi
  stage=$build/package
  rm -rf "$stage"
  mkdir -p "$stage"
  x86_64-w64-mingw32-strip -o "$stage/quillon_simple-acme.exe" "$build/quillon_simple-acme.exe"
  cp "$root/README.md" "$stage/README.md"
  cp "$root/packaging/copyright" "$stage/LICENSE.txt"
  cp "$manpage" "$stage/quillon_simple-acme.1.txt"
  cp "$root/packaging/drumlin_client.ini.sample" "$stage/drumlin_client.ini.sample"
  mkdir "$stage/docs"
  cp "$root"/docs/*.md "$stage/docs/"
  find "$stage" -type f -exec chmod 0644 {} +
  chmod 0755 "$stage/quillon_simple-acme.exe"
  find "$stage" -exec env TZ=UTC touch -d "@$SOURCE_DATE_EPOCH" {} +
  zip_path=$build/quillon_simple-acme-$version-windows-x64.zip
  rm -f "$zip_path"
  (cd "$stage" && find . -type f | sed 's#^\./##' | LC_ALL=C sort | TZ=UTC zip -q -X -D -9 "$zip_path" -@)
  echo "build-windows: packaged $zip_path"
fi
exit $status
