#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: packages already present are left alone, and apt is only
# asked when something is missing.
set -euo pipefail

packages=(
  # build; ccache serves repeated builds of the test suite
  build-essential cmake ninja-build pkg-config git ccache
  libcurl4-openssl-dev libssl-dev libnghttp2-dev nlohmann-json3-dev libexpected-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbenchmark-dev
  # tests and demo: namespaces, certificates, DNS and proxy peers
  iproute2 util-linux openssl ca-certificates curl knot knot-dnsutils dnsutils tinyproxy nghttp2-server
  # real ACME issuance
  pebble certbot unbound
  # benchmarks
  hyperfine
  # Windows build, tested under Wine
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 zip
  # release packages: the man page's text, the .deb and its check, the zip's check
  groff-base dpkg-dev lintian unzip
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
lists_updated=0
update_lists() {
  if [ $lists_updated = 0 ]; then $SUDO apt-get update -q; lists_updated=1; fi
}

# The fuzz targets need clang with its libFuzzer runtime (libclang-rt-NN-dev)
# and linker: the newest version the archive has all three of.
known() { grep -qxF "$1" <<<"$names"; }
newest_clang() {
  local v
  clang_version=""
  names=$(apt-cache pkgnames 2>/dev/null || true)
  for v in $(sed -n 's/^libclang-rt-\([0-9]*\)-dev$/\1/p' <<<"$names" | sort -n); do
    if known "clang-$v" && known "lld-$v"; then clang_version=$v; fi
  done
}
newest_clang
# Package lists that were never fetched know only what is installed.
if [ -z "$clang_version" ]; then update_lists && newest_clang; fi
if [ -n "$clang_version" ]; then
  packages+=("clang-$clang_version" "libclang-rt-$clang_version-dev" "lld-$clang_version")
else
  echo "install-deps: the package lists name no clang with libclang-rt and lld" >&2
fi
# scripts/test.sh checks the formatting with clang-format 14, the version the
# tree is formatted with. Package lists that were never fetched may not name
# it; a newer Debian may no longer have it, and then the format stage fails
# under CI, saying so.
if ! known clang-format-14 && [ $lists_updated = 0 ]; then update_lists && newest_clang; fi
if known clang-format-14; then
  packages+=(clang-format-14)
else
  echo "install-deps: the package lists name no clang-format-14, which the format check needs" >&2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
update_lists
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# Debian's knot, tinyproxy and unbound packages start system services; the tests run
# their own instances on loopback inside private namespaces.
for svc in knot tinyproxy unbound; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
