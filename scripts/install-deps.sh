#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: packages already present are left alone, and apt is only
# asked when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev lld-14
  libcurl4-openssl-dev libssl-dev libnghttp2-dev nlohmann-json3-dev libexpected-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbenchmark-dev
  # tests and demo: namespaces, certificates, DNS and proxy peers
  iproute2 util-linux openssl curl knot knot-dnsutils dnsutils tinyproxy nghttp2-server
  # real ACME issuance
  pebble certbot unbound
  # benchmarks
  hyperfine
  # Windows build, tested under Wine
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 zip
)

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

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# Debian's knot, tinyproxy and unbound packages start system services; the tests run
# their own instances on loopback inside private namespaces.
for svc in knot tinyproxy unbound; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
