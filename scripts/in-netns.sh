#!/usr/bin/env bash
# Runs a command in a private network namespace: only loopback, up, with
# /etc/resolv.conf and /etc/hosts replaced by writable files of its own.
# QUILLON_NO_ROUTES=1 tells the command that no address outside loopback
# has a route (for the Windows tests under Wine, which cannot see the
# namespace). Works as root and for users with unprivileged user
# namespaces. Where no namespace can be made, the command runs as it is
# with QUILLON_NO_NETNS set to the reason, and tests that need the
# namespace skip with it, or fail with it in CI (CI=true) and under
# scripts/test.sh (QUILLON_REQUIRE_NETNS=1).
set -u
if [ "${QUILLON_IN_NETNS:-}" = 1 ]; then
  export QUILLON_NO_ROUTES=1
  ip link set lo up
  dir=$(mktemp -d)
  : > "$dir/resolv.conf"
  printf '127.0.0.1 localhost\n::1 localhost\n' > "$dir/hosts"
  mount --bind "$dir/resolv.conf" /etc/resolv.conf
  mount --bind "$dir/hosts" /etc/hosts
  "$@"
  rc=$?
  rm -rf "$dir"
  exit $rc
fi
if ! command -v unshare >/dev/null; then
  why="unshare (util-linux) is not installed"
elif why=$(unshare -rmn true 2>&1); then
  QUILLON_IN_NETNS=1 exec unshare -rmn "$0" "$@"
else
  # As where user namespaces are switched off, under Docker's default
  # seccomp profile, or under AppArmor's rule for unprivileged ones.
  why="unshare -rmn failed here (no user or network namespaces): ${why:-no message}"
  why=${why//$'\n'/; }
fi
QUILLON_NO_NETNS=$why exec "$@"
