#!/usr/bin/env bash
# Runs a command in a private network namespace: only loopback, up, with
# /etc/resolv.conf and /etc/hosts replaced by writable files of its own.
# Works as root and for users with unprivileged user namespaces. Where no
# namespace can be made, the command runs as it is with QUILLON_NO_NETNS set,
# and tests that need the namespace skip with that reason.
set -u
if [ "${QUILLON_IN_NETNS:-}" = 1 ]; then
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
if unshare -rmn true 2>/dev/null; then
  QUILLON_IN_NETNS=1 exec unshare -rmn "$0" "$@"
fi
QUILLON_NO_NETNS="unshare -rmn is not available here (no user or network namespaces)" exec "$@"
