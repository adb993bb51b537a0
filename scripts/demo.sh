#!/usr/bin/env bash
# The main job, on a fresh machine: installs what is needed, builds the hook
# and the stand-in VESTRAL service, and then, inside a private network
# namespace, publishes and withdraws ACME challenges the way simple-acme
# does it: `quillon_simple-acme create` (record written over HTTPS, then the
# wait until both nameservers of the zone serve it) and `delete`, once with
# the token in QUILLON_APITOKEN and once with a drumlin_client.ini
# credentials file. Every command line is shown with its output, followed by
# the stand-in's state and what its nameservers answer.
#
#   scripts/demo.sh
#
# In the namespace the built-in production host name of the build points at
# 127.0.0.1, where the stand-in serves HTTPS with a certificate of a private
# CA made for this run (trusted through SSL_CERT_FILE); the stand-in's
# nameservers 127.0.0.11 and 127.0.0.12 publish a new record after 1 and 2
# seconds, and the first of them is the system resolver. Every step is
# bounded in time; the first failing step ends the demo with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/plain
step_limit=60  # seconds, for each command of the demo

# ---------------------------------------------------------------------------
# Inside the namespace: scripts/demo.sh --inside WORKDIR HOST PORT
# ---------------------------------------------------------------------------

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

# Prints the command line as typed, then runs it with its output shown.
show() {
  printf '\n$ %s\n' "$*"
  local rc=0
  timeout "$step_limit" "$@" 2>&1 || rc=$?
  if [ $rc -eq 124 ]; then fail "'$*' did not finish within ${step_limit}s"; fi
  return $rc
}

# The hook, run as simple-acme runs it; the step fails unless it exits with 0.
hook() {
  local rc=0
  show quillon_simple-acme "$@" || rc=$?
  echo "[exit status $rc]"
  [ $rc -eq 0 ] || fail "quillon_simple-acme $1 exited with status $rc"
}

inside() {
  local work=$1 host=$2 port=$3
  if [ -n "${QUILLON_NO_NETNS:-}" ]; then
    fail "the demo needs a private network namespace: $QUILLON_NO_NETNS"
  fi
  local ns1=127.0.0.11 ns2=127.0.0.12
  printf '127.0.0.1 %s api.example.test\n' "$host" >> /etc/hosts
  printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$ns1" > /etc/resolv.conf
  export PATH="$build:$PATH"
  export SSL_CERT_FILE=$work/ca/ca.pem
  export NO_PROXY='*' no_proxy='*'
  unset QUILLON_APITOKEN DRUMLIN_API_TOKEN VESTRAL_API_TOKEN QUILLON_CONFIG DRUMLIN_CONFIG_FILE \
    VESTRAL_CONFIG_FILE QUILLON_ENDPOINT DRUMLIN_ENDPOINT VESTRAL_ENDPOINT QUILLON_QUIET QUILLON_NO_DNS_WAIT

  say "Starting the stand-in VESTRAL service"
  "$build/standin/quillon-standin" --config "$work/standin.json" >"$work/standin.log" 2>&1 &
  local standin=$!
  # shellcheck disable=SC2064
  trap "kill $standin 2>/dev/null; wait $standin 2>/dev/null" EXIT
  local waited=0
  until grep -q 'quillon-standin: ready' "$work/standin.log"; do
    if ! kill -0 "$standin" 2>/dev/null || [ $waited -ge 200 ]; then
      cat "$work/standin.log" >&2
      fail "the stand-in did not start"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  cat "$work/standin.log"
  echo "/etc/hosts: $(tail -n 1 /etc/hosts)"
  echo "/etc/resolv.conf: $(head -n 1 /etc/resolv.conf)"

  local api="https://$host${port:+:$port}"
  # The service's whole state, as its state file holds it.
  state() {
    printf '\n$ cat state.json    # the stand-in'"'"'s names and records\n'
    cat "$work/state.json"
  }
  # What each nameserver of the zone answers for the name.
  dns() {
    local ns
    for ns in $ns1 $ns2; do
      printf '\n$ dig +short TXT %s @%s\n' "$1" "$ns"
      timeout 10 dig +short +time=2 +tries=1 TXT "$1" "@$ns" || fail "dig @$ns"
    done
  }
  # Fails unless the stand-in holds (or, with "absent", no longer holds) the
  # TXT record.
  expect() {
    local want=$1 name=$2 data=$3 records
    records=$(curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" "$api/_standin/records") || fail "could not read the stand-in's records"
    local found=no
    if grep -qF "\"data\":\"\\\"$data\\\"\",\"fqdn\":\"$name\"" <<<"$records"; then found=yes; fi
    case $want:$found in
      present:yes | absent:no) echo "(check: the record $name \"$data\" is $want)" ;;
      *) fail "expected the record $name \"$data\" to be $want; the stand-in holds $records" ;;
    esac
  }

  local wait_flags=(--dns-wait-timeout 30s --dns-wait-between 1s --dns-wait-after 2s)

  say "1. With the API token in QUILLON_APITOKEN (production host $host)"
  local challenge=demo-Mx4v0c6yQ8tL2pZr1kWnB7eJ3uHsA9dG5fTqVbNcX0o
  printf '\n$ export QUILLON_APITOKEN=...   # the stand-in'"'"'s first token, not shown\n'
  printf '$ export SSL_CERT_FILE=%s\n' "$SSL_CERT_FILE"
  export QUILLON_APITOKEN
  QUILLON_APITOKEN=$(cat "$work/token-a")
  hook create "${wait_flags[@]}" www.example.test ignored "$challenge"
  state
  dns _acme-challenge.www.example.test.
  expect present _acme-challenge.www.example.test. "$challenge"
  hook delete www.example.test ignored "$challenge"
  state
  dns _acme-challenge.www.example.test.
  expect absent _acme-challenge.www.example.test. "$challenge"
  unset QUILLON_APITOKEN

  say "2. With a credentials file (endpoint lab: base_url api.example.test, the stand-in's second token)"
  challenge=demo-ini-Q2w7Er9tY1uI3oP5aS8dF0gH4jK6lZxCvBnM1q
  printf '\n$ cat %s    # tokens not shown\n' "$work/drumlin_client.ini"
  sed -E 's/^(token *= *).*/\1.../' "$work/drumlin_client.ini"
  curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" -X DELETE "$api/_standin/requests" >/dev/null || fail "could not clear the request log"
  # _acme-challenge.shop.example.test is an alias of shop.acme.example.test:
  # the record goes there, and only the four statements of the challenge
  # name are sent.
  hook create --config "$work/drumlin_client.ini" "${wait_flags[@]}" shop.example.test ignored "$challenge"
  state
  dns shop.acme.example.test.
  expect present shop.acme.example.test. "$challenge"
  hook delete --config "$work/drumlin_client.ini" shop.example.test ignored "$challenge"
  state
  expect absent shop.acme.example.test. "$challenge"
  printf '\n$ curl %s/_standin/requests    # token_index 1: the file'"'"'s token; never the token itself\n' "$api"
  curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" "$api/_standin/requests" | sed 's/},{/},\n{/g'
  echo

  say "demo: all steps passed"
}

if [ "${1:-}" = --inside ]; then
  inside "$2" "$3" "$4"
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: dependencies, build, certificates and configuration
# ---------------------------------------------------------------------------

bash scripts/install-deps.sh

mkdir -p build
if [ ! -f "$build/CMakeCache.txt" ]; then
  say "Configuring build/plain"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; fail "cmake could not configure build/plain"; }
fi
say "Building the hook and the stand-in"
cmake --build "$build" -j "${QUILLON_JOBS:-$(nproc)}" --target quillon_simple-acme quillon-standin ||
  fail "the build failed"

prod=$(sed -n 's/^QUILLON_PROD_HOST:[^=]*=//p' "$build/CMakeCache.txt")
prod=${prod:-vestral.example.com}
host=$prod
port=""
if [[ $prod =~ ^(.+):([0-9]+)$ ]]; then
  host=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[2]}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

say "Making a private CA and a server certificate for $host"
bash scripts/make-test-ca.sh "$work/ca" "$host" api.example.test
openssl x509 -in "$work/ca/server.pem" -noout -subject -ext subjectAltName

# Two tokens of the stand-in: one for the token way, one in the credentials
# file.
openssl rand -hex 20 >"$work/token-a"
openssl rand -hex 20 >"$work/token-b"
chmod 600 "$work/token-a" "$work/token-b"

cat >"$work/standin.json" <<EOF
{
  "https": {"listen": "127.0.0.1:${port:-443}", "cert_file": "ca/server.pem", "key_file": "ca/server.key"},
  "tokens": ["$(cat "$work/token-a")", "$(cat "$work/token-b")"],
  "state_file": "state.json",
  "zones": [
    {"name": "example.test.", "ttl": 60,
     "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"},
                     {"name": "ns2.example.test.", "address": "127.0.0.12"}],
     "cnames": {"_acme-challenge.shop.example.test.": "shop.acme.example.test."}}
  ],
  "dns": {"nameservers": {"ns1.example.test.": {"publish_delay": "1s"},
                          "ns2.example.test.": {"publish_delay": "2s"}}}
}
EOF
chmod 600 "$work/standin.json"

cat >"$work/drumlin_client.ini" <<EOF
; VESTRAL credentials for the demo
endpoint = lab

[lab]
base_url = api.example.test
token = $(cat "$work/token-b")
EOF
chmod 600 "$work/drumlin_client.ini"

say "Entering a private network namespace"
bash scripts/in-netns.sh bash "$root/scripts/demo.sh" --inside "$work" "$host" "$port"
