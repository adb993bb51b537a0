#!/usr/bin/env bash
# Builds the release packages: the .deb and the .tar.gz of the program, and
# the source tarball. Then proves that the source tarball builds on its own,
# without git: the program built from it reports "commit unknown".
#
#   scripts/package.sh [build-dir]      (default build/package)
#
# The packages end up in the build folder. They hold the RelWithDebInfo
# build that the tests run (-O2), stripped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build/package}
jobs=${QUILLON_JOBS:-4}

# The source tree must pull in the packaging rules itself; until it does,
# they are added from outside for this build.
extra=()
if ! grep -q 'cmake/packaging.cmake' CMakeLists.txt; then
  extra=(-DCMAKE_PROJECT_INCLUDE="$root/cmake/packaging.cmake")
fi

mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF \
  -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_STANDIN=OFF "${extra[@]}" >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"
(cd "$dir" && cpack && cpack --config CPackSourceConfig.cmake)

src_tgz=$(ls "$dir"/*-src.tar.gz)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar xzf "$src_tgz" -C "$work"
tree=$(echo "$work"/*/)
if [ -e "$tree/.git" ]; then
  echo "package: the source tarball contains .git" >&2
  exit 1
fi
extra=()
if ! grep -q 'cmake/packaging.cmake' "$tree/CMakeLists.txt"; then
  extra=(-DCMAKE_PROJECT_INCLUDE="$tree/cmake/packaging.cmake")
fi
cmake -S "$tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF \
  -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_STANDIN=OFF "${extra[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
if ! grep -q 'kCommitId = "unknown"' "$work/build/generated/build_info.cpp"; then
  echo "package: a build from the source tarball does not report commit unknown" >&2
  cat "$work/build/generated/build_info.cpp" >&2
  exit 1
fi
version=$("$work/build/quillon_simple-acme" --version 2>&1 | head -1 || true)
if grep -q '(commit ' <<<"$version" && ! grep -q '(commit unknown)' <<<"$version"; then
  echo "package: the program built from the source tarball names a commit: $version" >&2
  exit 1
fi
echo "package: from the source tarball: $version"

echo "package: built"
ls -1 "$dir"/*.deb "$dir"/*.tar.gz
