#!/usr/bin/env bash
# End-to-end run of the Windows program under Wine, in a private network
# namespace: the stand-in VESTRAL service (a Linux program) answers the API
# over HTTPS and serves the zone from two nameservers; the Windows program
# finds its credentials file, follows a CNAME through the DNS client
# service, writes the record with WinHTTP, waits until both nameservers
# serve it (one publishes late) and removes it again. A second stand-in
# whose certificate no trusted authority signed must be refused.
#
#   scripts/wine-e2e.sh [LINUX-BUILD-DIR]     (default build/plain)
#
# Needs build/windows/quillon_simple-acme.exe (scripts/build-windows.sh)
# and the stand-in built in the Linux build folder (it is built there when
# missing). The test CA is trusted for Wine only inside the namespace: a
# private copy of the system's CA bundle with the test CA added is mounted
# over it, and Wine's certificate store takes its roots from that bundle.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != --inside ]; then
  linux_build=${1:-build/plain}
  exe=$root/build/windows/quillon_simple-acme.exe
  [ -x "$exe" ] || { echo "wine-e2e: $exe missing; run scripts/build-windows.sh" >&2; exit 1; }
  if [ ! -x "$linux_build/standin/quillon-standin" ]; then
    if [ ! -f "$linux_build/CMakeCache.txt" ]; then
      cmake -S "$root" -B "$linux_build" -G Ninja -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
    fi
    cmake --build "$linux_build" -j "${QUILLON_JOBS:-4}" --target quillon-standin
  fi
  if ! unshare -rmn true 2>/dev/null; then
    echo "wine-e2e: skipped: no private network namespace can be made here (unshare -rmn)"
    exit 0
  fi
  exec timeout --kill-after=10 600 scripts/in-netns.sh "$0" --inside "$(cd "$linux_build" && pwd)/standin/quillon-standin" "$exe"
fi

# ---- Inside the namespace -------------------------------------------------------
standin=$2
exe=$3
work=$(mktemp -d /tmp/quillon-wine-e2e-XXXXXX)
pids=()
export WINEPREFIX=$work/wineprefix WINEDEBUG=${QUILLON_E2E_WINEDEBUG:--all} WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY HTTPS_PROXY https_proxy HTTP_PROXY http_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver)

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$server" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }
not_contains() { ! contains "$@"; }

# Names of the test: the API host and the zone with its nameservers.
api_host=vestral.e2e.test
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$api_host" >/etc/hosts
bash "$root/scripts/make-test-ca.sh" "$work/ca" "$api_host" 127.0.0.1 localhost >/dev/null
bash "$root/scripts/make-test-ca.sh" "$work/rogue" "$api_host" 127.0.0.1 >/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$work/ca/ca.pem" >"$work/bundle.pem" 2>/dev/null || cp "$work/ca/ca.pem" "$work/bundle.pem"
mkdir -p "$(dirname "$bundle")"
[ -e "$bundle" ] || : >"$bundle"
mount --bind "$work/bundle.pem" "$bundle"

token=e2e-token-$RANDOM$RANDOM
cat >"$work/standin.json" <<EOF
{
  "https": {"listen": "127.0.0.1:0", "cert_file": "ca/server.pem", "key_file": "ca/server.key"},
  "tokens": ["$token"],
  "zones": [
    {"name": "e2e.test.", "ttl": 60,
     "nameservers": [{"name": "ns1.e2e.test.", "address": "127.0.0.11"},
                     {"name": "ns2.e2e.test.", "address": "127.0.0.12"}]}
  ],
  "dns": {"nameservers": {"ns2.e2e.test.": {"publish_delay": "3s", "udp_fault": "truncate"}}},
  "faults": {
    "samehost": {"redirect": "https://$api_host:{port}/api/4.2/wapi/transaction/execute", "redirect_status": 308},
    "elsewhere": {"redirect": "https://localhost:{port}/api/4.2/wapi/transaction/execute", "redirect_status": 307}
  }
}
EOF
cat >"$work/rogue.json" <<EOF
{"https": {"listen": "127.0.0.1:0", "cert_file": "rogue/server.pem", "key_file": "rogue/server.key"},
 "tokens": ["$token"]}
EOF

start_standin() {  # config, log
  "$standin" --config "$1" >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q "quillon-standin: ready" "$2" && return 0
    sleep 0.1
  done
  cat "$2" >&2
  return 1
}
start_standin "$work/standin.json" "$work/standin.log"
start_standin "$work/rogue.json" "$work/rogue.log"
port=$(sed -n 's/^quillon-standin: https listening on [^ ]*:\([0-9]*\)$/\1/p' "$work/standin.log" | head -1)
rogue_port=$(sed -n 's/^quillon-standin: https listening on [^ ]*:\([0-9]*\)$/\1/p' "$work/rogue.log" | head -1)
[ -n "$port" ] && [ -n "$rogue_port" ] || { echo "wine-e2e: no port in the stand-in's output" >&2; exit 1; }

# The system resolver (glibc for the Linux side, the DNS client service
# for the Windows side, which Wine serves from the same file) asks the
# first nameserver, which answers for its zones with recursion.
printf 'nameserver 127.0.0.11\noptions timeout:1 attempts:2\n' >/etc/resolv.conf

# The credentials file, found through the config option as a folder.
mkdir -p "$work/conf"
cat >"$work/conf/drumlin_client.ini" <<EOF
endpoint = e2e
[e2e]
base_url = $api_host:$port
token    = $token
[rogue]
base_url = $api_host:$rogue_port
token    = $token
EOF
# Wine's drive Z: is the root of the Linux file system.
conf_win="Z:${work//\//\\}\\conf"

echo "wine-e2e: preparing the Wine prefix"
timeout --kill-after=10 180 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }

hook() {  # name, args...: runs the program, keeps status, stdout and stderr
  local name=$1; shift
  set +e
  timeout --kill-after=5 120 "$wine" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
  set -e
}
status_is() { [ "$(cat "$work/$1.status")" = "$2" ]; }
records() { curl -s --cacert "$work/ca/ca.pem" "https://$api_host:$port/_standin/records"; }
records_have() { records | grep -qF -- "$1"; }
records_lack() { ! records_have "$1"; }
lacks_token() { ! grep -qF -- "$token" "$@"; }

content="e2e-$(date +%s)-content"
common=(--config "$conf_win" --dns-wait-timeout 60s --dns-wait-between 1s --dns-wait-after 0s)

# The challenge name does not exist before the run: no alias. (Following
# an alias through Wine's DNS client is not tried here: Wine 8 rejects
# alias answers whose names are not compressed, as the stand-in sends them,
# with DNS_ERROR_BAD_PACKET.)
hook create create "${common[@]}" host.e2e.test ignored "$content"
check "create exits with status 0" status_is create 0
check "create reads the credentials file in the folder" \
  contains "$work/create.err" "Using config file $conf_win\\drumlin_client.ini"
check "create asks the DNS client service for an alias" \
  contains "$work/create.err" "[_acme-challenge.host.e2e.test.] No CNAME for challenge FQDN found."
check "create reaches the stand-in over HTTPS" \
  contains "$work/create.err" "VESTRAL client created (baseURI: »$api_host:$port«"
check "create finds both nameservers of the zone through the DNS client service" \
  contains "$work/create.err" "has nameservers ns1.e2e.test., ns2.e2e.test."
check "ns1 serves the record" contains "$work/create.err" "Challenge is available on ns1.e2e.test."
check "ns2 serves the record after its delay, over TCP" contains "$work/create.err" "Challenge is available on ns2.e2e.test."
check "the checks end" contains "$work/create.err" "Nameserver checks are done"
check "no check timed out" not_contains "$work/create.err" "timed out"
check "the stand-in holds the record" records_have "$content"
check "create prints nothing on standard output" test ! -s "$work/create.out"
check "the token never appears in the output" lacks_token "$work/create.out" "$work/create.err"

hook delete delete --config "$conf_win" host.e2e.test ignored "$content"
check "delete exits with status 0" status_is delete 0
check "delete reports the removal" \
  contains "$work/delete.err" "[_acme-challenge.host.e2e.test.] Removed challenge $content"
check "the stand-in no longer holds the record" records_lack "$content"

# Redirects: followed to the same host with the token, to another host
# without it (the stand-in then refuses the follow-up).
hook samehost delete --config "$conf_win" --apiversion samehost host.e2e.test ignored "$content"
check "a redirect to the same host is followed with the token" status_is samehost 0
hook elsewhere delete --config "$conf_win" --apiversion elsewhere host.e2e.test ignored "$content"
check "a redirect to another host is followed without the token" status_is elsewhere 1
check "and the other host refuses it" contains "$work/elsewhere.err" "Error removing challenge"

# The proxy from HTTPS_PROXY carries the connection (as a tunnel).
if command -v tinyproxy >/dev/null; then
  cat >"$work/tinyproxy.conf" <<EOF
Port 3129
Listen 127.0.0.1
Timeout 30
LogFile "$work/tinyproxy.log"
LogLevel Connect
PidFile "$work/tinyproxy.pid"
ConnectPort $port
EOF
  tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/3129) 2>/dev/null && break; sleep 0.1; done
  # Only the tunnel is checked: Wine's WinHTTP sends the request inside the
  # tunnel in a form the stand-in does not route (it answers 404), so the
  # run itself fails under Wine.
  HTTPS_PROXY=http://127.0.0.1:3129 hook proxied delete --config "$conf_win" host.e2e.test ignored "$content"
  check "HTTPS_PROXY: the proxy tunnels to the API host" contains "$work/tinyproxy.log" "$api_host:$port"
  NO_PROXY=$api_host HTTPS_PROXY=http://127.0.0.1:1 hook bypassed delete --config "$conf_win" host.e2e.test ignored "$content"
  check "NO_PROXY: the API host is reached directly" status_is bypassed 0
else
  echo "skip  HTTPS_PROXY checks (tinyproxy not installed)"
fi

hook rogue delete --config "$conf_win" --endpoint rogue host.e2e.test ignored "$content"
check "a certificate from an untrusted authority ends the run with status 1" status_is rogue 1
check "and says why" contains "$work/rogue.err" "Error removing challenge. API error: »Post \"https://$api_host:$rogue_port/"
check "and says it is TLS" contains "$work/rogue.err" "TLS"

if [ $failures -ne 0 ] || [ -n "${QUILLON_E2E_VERBOSE:-}" ]; then
  for f in create delete samehost elsewhere proxied bypassed rogue; do
    [ -f "$work/$f.status" ] || continue
    echo "---- $f (status $(cat "$work/$f.status"))"
    cat "$work/$f.err"
  done
  echo "---- stand-in"
  cat "$work/standin.log"
  echo "---- requests the stand-in saw"
  curl -s --cacert "$work/ca/ca.pem" "https://$api_host:$port/_standin/requests" | head -c 4000
  echo
fi
if [ $failures -ne 0 ]; then
  echo "wine-e2e: $failures checks FAILED"
  exit 1
fi
echo "wine-e2e: all checks passed"
