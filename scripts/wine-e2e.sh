#!/usr/bin/env bash
# End-to-end run of the Windows program under Wine, in a private network
# namespace: the stand-in VESTRAL service (a Linux program) answers the API
# over HTTPS and serves the zone from two nameservers; the Windows program
# finds its credentials file, follows a CNAME through the DNS client
# service, writes the record with WinHTTP, waits until both nameservers
# serve it (one publishes late) and removes it again. A second stand-in
# whose certificate no trusted authority signed must be refused.
#
# Then the Linux program and the Windows program run side by side with the
# same arguments, environment, credentials file and record content: their
# standard output and standard error must be the same bytes once the time
# stamps are taken out (normalise below lists the few other things that
# must differ), and their exit statuses must agree.
#
#   scripts/wine-e2e.sh [LINUX-BUILD-DIR]     (default build/plain)
#
# Needs build/windows/quillon_simple-acme.exe (scripts/build-windows.sh);
# the stand-in and the Linux program are built in the Linux build folder
# when missing there. The test CA is trusted for Wine only inside the
# namespace: a private copy of the system's CA bundle with the test CA added
# is mounted over it, and Wine's certificate store takes its roots from that
# bundle.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != --inside ]; then
  linux_build=${1:-build/plain}
  exe=$root/build/windows/quillon_simple-acme.exe
  [ -x "$exe" ] || { echo "wine-e2e: $exe missing; run scripts/build-windows.sh" >&2; exit 1; }
  targets=()
  [ -x "$linux_build/standin/quillon-standin" ] || targets+=(quillon-standin)
  [ -x "$linux_build/quillon_simple-acme" ] || targets+=(quillon_simple-acme)
  if [ ${#targets[@]} -ne 0 ]; then
    if [ ! -f "$linux_build/CMakeCache.txt" ]; then
      cmake -S "$root" -B "$linux_build" -G Ninja -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
    fi
    cmake --build "$linux_build" -j "${QUILLON_JOBS:-4}" --target "${targets[@]}"
  fi
  if ! why=$(unshare -rmn true 2>&1); then
    # As the tests that need a namespace: a failure in CI and under
    # scripts/test.sh, a skip otherwise.
    if [ "${CI:-}" = true ] || [ "${QUILLON_REQUIRE_NETNS:-}" = 1 ]; then
      echo "wine-e2e: FAILED: needs a private network namespace and cannot make one (unshare -rmn: ${why:-no message})"
      exit 1
    fi
    echo "wine-e2e: skipped: no private network namespace can be made here (unshare -rmn: ${why:-no message})"
    exit 0
  fi
  exec timeout --kill-after=10 600 scripts/in-netns.sh "$0" --inside "$(cd "$linux_build" && pwd)" "$exe"
fi

# ---- Inside the namespace -------------------------------------------------------
linux_build=$2
standin=$linux_build/standin/quillon-standin
linux_hook=$linux_build/quillon_simple-acme
exe=$3
work=$(mktemp -d /tmp/quillon-wine-e2e-XXXXXX)
pids=()
export WINEPREFIX=$work/wineprefix WINEDEBUG=${QUILLON_E2E_WINEDEBUG:--all} WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY HTTPS_PROXY https_proxy HTTP_PROXY http_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
source "$root/scripts/wine-prefix.sh"
source "$root/scripts/skip-rule.sh"
wine=$(quillon_find_wine)
server=$(quillon_find_wineserver)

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
                     {"name": "ns2.e2e.test.", "address": "127.0.0.12"}],
     "cnames": {"_acme-challenge.chain.e2e.test.": "link.e2e.test.",
                "link.e2e.test.": "_acme-challenge.final.e2e.test."},
     "caa": {"caa.e2e.test.": ["0 issue \"letsencrypt.org; validationmethods=dns-01\"", "0 issuewild \";\""],
             "failing.e2e.test.": "servfail"}},
    {"name": "test.", "ttl": 60, "nameservers": [{"name": "ns1.e2e.test.", "address": "127.0.0.11"}]},
    {"name": "same.test.", "ttl": 60,
     "nameservers": [{"name": "ns1.same.test.", "address": "127.0.0.13"},
                     {"name": "ns2.same.test.", "address": "127.0.0.14"}]},
    {"name": "never.test.", "ttl": 60,
     "nameservers": [{"name": "ns1.never.test.", "address": "127.0.0.15"}]},
    {"name": "signed.test.", "ttl": 60, "dnssec": {"algorithm": "rsasha256"},
     "nameservers": [{"name": "ns1.e2e.test.", "address": "127.0.0.11"},
                     {"name": "ns2.e2e.test.", "address": "127.0.0.12"}]},
    {"name": "parent.test.", "ttl": 60, "nameservers": [{"name": "ns.parent.test.", "address": "127.0.0.16"}]},
    {"name": "kid.parent.test.", "ttl": 60,
     "nameservers": [{"name": "ns1.e2e.test.", "address": "127.0.0.11"}],
     "delegation": [{"name": "ns1.e2e.test.", "address": "127.0.0.11"},
                    {"name": "ns2.e2e.test.", "address": "127.0.0.12"}]}
  ],
  "dns": {"nameservers": {"ns.parent.test.": {"zones": ["parent.test."]},
                          "ns2.e2e.test.": {"publish_delay": "3s", "udp_fault": "truncate"},
                          "ns2.same.test.": {"udp_fault": "truncate"},
                          "ns1.never.test.": {"publish_delay": "never"}}},
  "faults": {
    "samehost": {"redirect": "https://$api_host:{port}/api/4.2/wapi/transaction/execute", "redirect_status": 308},
    "elsewhere": {"redirect": "https://localhost:{port}/api/4.2/wapi/transaction/execute", "redirect_status": 307},
    "huge": {"status": 200, "body": "x", "body_repeat": 16777217, "content_type": "application/octet-stream"},
    "packed": {"status": 200, "body": "0", "body_repeat": 16777217, "content_type": "application/json"},
    "garbled": {"status": 400, "body": "Ungültig: \u001b[31mrot\u001b[0m\n", "body_repeat": 150}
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

quillon_wine_prefix "$wine" "$WINEPREFIX" "$work/wineboot.log"

# Every run of the program writes at least one line, the first before it
# does anything else. A run that wrote nothing at all was never started by
# Wine (seen now and then on a loaded machine): it is started once more.
wine_started() { [ -s "$1" ] || [ -s "$2" ]; }

hook() {  # name, args...: runs the program, keeps status, stdout and stderr
  local name=$1 try; shift
  set +e
  for try in 1 2; do
    timeout --kill-after=5 120 "$wine" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.status"
    wine_started "$work/$name.out" "$work/$name.err" && break
    echo "wine-e2e: $name wrote nothing (status $(cat "$work/$name.status")); starting it again" >&2
  done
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

# The signature check: the RSA zone's TXT and DNSKEY RRsets verified with
# BCrypt, asked over TCP of the nameserver that truncates.
signed_content="e2e-signed-$(date +%s)"
hook create-signed create "${common[@]}" --dns-check-signatures host.signed.test ignored "$signed_content"
check "create --dns-check-signatures exits with status 0" status_is create-signed 0
for ns in ns1 ns2; do
  check "create --dns-check-signatures: $ns serves the record validly signed" \
    contains "$work/create-signed.err" "Challenge is available on $ns.e2e.test."
done
check "create --dns-check-signatures: no signature is refused" \
  not_contains "$work/create-signed.err" "signature is not valid"
check "create --dns-check-signatures: no check timed out" not_contains "$work/create-signed.err" "timed out"
# The parent's DS set through the DNS client service: it matches the key
# on Windows, so no line; Wine 8's refuses the record type, and the check
# goes on with the zone's own keys.
create_ds_line() {
  { not_contains "$1" "DS set" && not_contains "$1" "DS record"; } ||
    contains "$1" "⚠️ [_acme-challenge.host.signed.test.] The DS set of zone signed.test. could not be looked up (DNS lookup of signed.test.: the servers or the DNS client service do not support this kind of query): signatures are checked with the zone's own keys"
}
check "create --dns-check-signatures: the DS set (matched on Windows, Wine's refusal under Wine)" \
  create_ds_line "$work/create-signed.err"
hook delete-signed delete "${common[@]}" host.signed.test ignored "$signed_content"
check "the signed zone's record is removed again" records_lack "$signed_content"

hook delete delete --config "$conf_win" host.e2e.test ignored "$content"
check "delete exits with status 0" status_is delete 0
check "delete reports the removal" \
  contains "$work/delete.err" "[_acme-challenge.host.e2e.test.] Removed challenge $content"
check "the stand-in no longer holds the record" records_lack "$content"

# The program's own client to a named resolver instead of the DNS client
# service, whose configured server answers nothing meanwhile: the alias
# chain, the walk and the nameservers' addresses come through the resolver
# alone, for create, and delete looks the alias up there too.
printf 'nameserver 127.0.0.99\noptions timeout:1 attempts:1\n' >/etc/resolv.conf
hook resolver create "${common[@]}" --dns-resolver 127.0.0.11 host.e2e.test ignored "$content-r"
hook resolver-chain create "${common[@]}" --dns-resolver 127.0.0.11 chain.e2e.test ignored "$content-c"
hook resolver-delete delete --config "$conf_win" --dns-resolver 127.0.0.11 host.e2e.test ignored "$content-r"
hook resolver-chain-delete delete --config "$conf_win" --dns-resolver 127.0.0.11 chain.e2e.test ignored "$content-c"
printf 'nameserver 127.0.0.11\noptions timeout:1 attempts:2\n' >/etc/resolv.conf
check "create with dns-resolver exits with status 0" status_is resolver 0
check "create with dns-resolver finds both nameservers through the resolver" \
  contains "$work/resolver.err" "has nameservers ns1.e2e.test., ns2.e2e.test."
check "create with dns-resolver: ns1 serves the record" \
  contains "$work/resolver.err" "Challenge is available on ns1.e2e.test."
check "create with dns-resolver: ns2 serves the record" \
  contains "$work/resolver.err" "Challenge is available on ns2.e2e.test."
chain_line="[_acme-challenge.chain.e2e.test.] Found CNAME for challenge FQDN: _acme-challenge.final.e2e.test."
check "create with dns-resolver follows the alias chain to its end" status_is resolver-chain 0
check "create with dns-resolver names the end of the chain" contains "$work/resolver-chain.err" "$chain_line"
check "create with dns-resolver: the record at the end of the chain is served" \
  contains "$work/resolver-chain.err" "[_acme-challenge.final.e2e.test.] Challenge is available on ns2.e2e.test."
check "delete with dns-resolver sees the record's name through the resolver" \
  contains "$work/resolver-delete.err" \
  "[_acme-challenge.host.e2e.test.] Found CNAME for challenge FQDN: _acme-challenge.host.e2e.test."
check "the record of the create with dns-resolver is removed" records_lack "$content-r"
check "delete with dns-resolver follows the alias chain to its end" \
  contains "$work/resolver-chain-delete.err" "$chain_line"
check "the record at the end of the chain is removed" records_lack "$content-c"

# The doctor's write test: the record written with WinHTTP, waited for on
# both nameservers (the second publishes late and answers UDP truncated)
# and removed again.
hook doctor doctor "${common[@]}" --write-test host.e2e.test
check "doctor --write-test exits with status 0" status_is doctor 0
check "doctor: the write test passes" \
  contains "$work/doctor.out" "✅ write test: written, served by every nameserver after"
check "doctor: no problems" contains "$work/doctor.out" "👍 doctor: no problems found"
check "doctor: no test record stays behind" records_lack "quillon-doctor-"
check "doctor: the token never appears in the output" lacks_token "$work/doctor.out" "$work/doctor.err"

# The doctor's DNSSEC report: the signatures checked with BCrypt, the RSA
# zone's keys over TCP from the nameserver that truncates. The DS question
# goes to the DNS client service, which Windows answers; Wine 8's refuses
# the record type (DNS_ERROR_RCODE_NOT_IMPLEMENTED), so there the DS line
# is the warning that it could not be looked up.
hook doctor-signatures doctor "${common[@]}" --dns-check-signatures host.signed.test
check "doctor --dns-check-signatures exits with status 0" status_is doctor-signatures 0
check "doctor: the zone is signed" \
  contains "$work/doctor-signatures.out" "ℹ️ [_acme-challenge.host.signed.test.] zone signed.test. is signed with key "
for ns in ns1 ns2; do
  check "doctor: the signatures $ns serves are valid" \
    contains "$work/doctor-signatures.out" "✅ $ns.e2e.test.: SOA signature valid, expires in "
done
ds_line() {
  contains "$1" "the parent's DS record matches key " ||
    contains "$1" "⚠️ [_acme-challenge.host.signed.test.] the DS set of zone signed.test. could not be looked up: DNS lookup of signed.test.: the servers or the DNS client service do not support this kind of query"
}
check "doctor: the DS line (a match on Windows, Wine's refusal under Wine)" ds_line "$work/doctor-signatures.out"

# The doctor's CAA check. Through the DNS client service the CAA question
# is of type 257, whose records Windows hands over as they came
# (DNS_UNKNOWN_DATA). Wine 8's asks the question but refuses an answer
# that holds records of the type (DNS_ERROR_RCODE_NOT_IMPLEMENTED), so
# there the line is the failed look-up, at once: a certificate authority
# whose look-up fails refuses to issue. Names without CAA records are
# answered (the other doctor runs here print the ✅ line). Through the
# program's own client (dns-resolver) the set is read on both.
hook doctor-caa doctor "${common[@]}" --caa-identity letsencrypt.org caa.e2e.test
hook doctor-caa-resolver doctor "${common[@]}" --dns-resolver 127.0.0.11 --caa-identity letsencrypt.org caa.e2e.test
hook doctor-caa-failing doctor "${common[@]}" www.failing.e2e.test
caa_set=(
  "ℹ️ [caa.e2e.test] CAA at caa.e2e.test.: 0 issue \"letsencrypt.org; validationmethods=dns-01\"; 0 issuewild \";\""
  "✅ [caa.e2e.test] CAA at caa.e2e.test. lets letsencrypt.org issue by dns-01"
  "⚠️ [caa.e2e.test] CAA at caa.e2e.test. does not let letsencrypt.org issue for *.caa.e2e.test.: it allows no certificate authority"
)
caa_lines() {  # name: the set's lines, in order, and status 0
  local out=$work/$1.out
  status_is "$1" 0 && [ "$(grep -F -e "CAA at caa.e2e.test." "$out" | sed 's/^quillon [0-9/]* [0-9:]* //')" = "$(printf '%s\n' "${caa_set[@]}")" ]
}
caa_service_line() {
  caa_lines doctor-caa || {
    status_is doctor-caa 1 &&
      contains "$work/doctor-caa.out" "💀 [caa.e2e.test] the CAA look-up at caa.e2e.test. failed (the servers or the DNS client service do not support this kind of query): certificate authorities refuse to issue when it fails" &&
      contains "$work/doctor-caa.out" "💀 doctor: 1 problem(s) found"
  }
}
check "doctor: CAA through the DNS client service (the set on Windows, Wine's refusal under Wine)" caa_service_line
check "doctor: CAA through dns-resolver, the set read and judged" caa_lines doctor-caa-resolver
check "doctor: a failed CAA look-up is a problem" status_is doctor-caa-failing 1
check "doctor: and says where it failed" \
  contains "$work/doctor-caa-failing.out" "💀 [www.failing.e2e.test] the CAA look-up at failing.e2e.test. failed (the servers failed or did not answer): certificate authorities refuse to issue when it fails"
check "doctor: no CAA record above a name without one" \
  contains "$work/doctor.out" "✅ [host.e2e.test] no CAA record at host.e2e.test. or above it: every certificate authority may issue"

# The parent's delegation, asked through the program's own client on both
# systems: ns.parent.test. serves parent.test. alone and answers for
# kid.parent.test. with a referral that names ns2.e2e.test. besides the
# zone's own ns1.e2e.test. The doctor names it; create with the switch
# probes it too.
hook doctor-delegation doctor "${common[@]}" host.kid.parent.test
check "doctor: the nameserver only the parent's referral names" \
  contains "$work/doctor-delegation.out" "⚠️ [host.kid.parent.test] ns2.e2e.test. is named by the parent's delegation of kid.parent.test. but not by the zone itself; it answers for the zone, so resolvers that follow the delegation will ask it"
check "doctor: the same delegation where the parent serves the zone too" \
  contains "$work/doctor.out" "✅ [host.e2e.test] the parent's delegation of e2e.test. names the same nameservers as the zone: ns1.e2e.test., ns2.e2e.test."
hook create-delegation create "${common[@]}" --dns-check-delegation host.kid.parent.test ignored "$content"
check "create --dns-check-delegation exits with status 0" status_is create-delegation 0
check "create: the opening line names the delegated nameserver" \
  contains "$work/create-delegation.err" "✨ [_acme-challenge.host.kid.parent.test.] has nameservers ns1.e2e.test., ns2.e2e.test. (ns2.e2e.test. also from the parent's delegation)"
check "create: the delegated nameserver is probed" \
  contains "$work/create-delegation.err" "✅ [_acme-challenge.host.kid.parent.test.] Challenge is available on ns2.e2e.test. (after "
hook delete-delegation delete "${common[@]}" host.kid.parent.test ignored "$content"
check "delete after create --dns-check-delegation exits with status 0" status_is delete-delegation 0

# The credentials file in use, readable by other accounts: a warning with
# the command that restricts it. Wine keeps no access list of a file and
# takes one from the file's mode, where the mode for other users is the
# entry for Everyone.
chmod 644 "$work/conf/drumlin_client.ini"
hook doctor-open doctor "${common[@]}" host.e2e.test
check "doctor: a credentials file Everyone may read is a warning" \
  contains "$work/doctor-open.out" "⚠️ credentials file $conf_win\\drumlin_client.ini can be read by Everyone, and its tokens with it; leave it to SYSTEM and the Administrators: icacls \"$conf_win\\drumlin_client.ini\" /inheritance:r"
check "doctor: a warning is no problem" status_is doctor-open 0
chmod 600 "$work/conf/drumlin_client.ini"
hook doctor-closed doctor "${common[@]}" host.e2e.test
check "doctor: a credentials file for its owner alone gets no line" \
  not_contains "$work/doctor-closed.out" "credentials file"

# The doctor's lines are its result: written into a full device, they fail
# the run.
set +e
timeout --kill-after=5 120 "$wine" "$exe" doctor "${common[@]}" host.e2e.test >/dev/full 2>"$work/full.err"
echo $? >"$work/full.status"
set -e
check "doctor: findings that cannot be written end with status 1" status_is full 1
check "doctor: and say so on standard error" \
  contains "$work/full.err" "quillon_simple-acme doctor: the findings could not be written to standard output ("

# Ctrl+C during the write test's wait (Wine turns SIGINT into a Ctrl+C
# event for the console handlers): the record is removed with one request,
# a line says so, and the program ends as Ctrl+C ends a program
# (STATUS_CONTROL_C_EXIT, 0xC000013A, whose low byte the Linux side sees).
# Job control keeps SIGINT from being ignored in the background.
set +e -m
"$wine" "$exe" doctor "${common[@]}" --write-test host.never.test >"$work/ctrlc.out" 2>"$work/ctrlc.err" &
ctrlc_pid=$!
set +m
for _ in $(seq 1 300); do contains "$work/ctrlc.out" "Started new worker task" && break; sleep 0.1; done
kill -INT "$ctrlc_pid"
for _ in $(seq 1 600); do kill -0 "$ctrlc_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$ctrlc_pid" 2>/dev/null
wait "$ctrlc_pid"
echo $? >"$work/ctrlc.status"
set -e
check "doctor: Ctrl+C during the wait ends with STATUS_CONTROL_C_EXIT" status_is ctrlc $((0xC000013A & 0xFF))
check "doctor: Ctrl+C during the wait says it removes the record" \
  contains "$work/ctrlc.out" "✨ write test: interrupted by Ctrl+C during the wait, removing the test record"
check "doctor: and that it did" contains "$work/ctrlc.out" "✨ write test: interrupted by Ctrl+C, test record removed"
check "doctor: no test record stays behind after Ctrl+C" records_lack "quillon-doctor-"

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
  quillon_skip wine-e2e "HTTPS_PROXY checks: tinyproxy is not installed" || failures=$((failures + 1))
fi

hook rogue delete --config "$conf_win" --endpoint rogue host.e2e.test ignored "$content"
check "a certificate from an untrusted authority ends the run with status 1" status_is rogue 1
check "and says why" contains "$work/rogue.err" "Error removing challenge. API error: »Post \"https://$api_host:$rogue_port/"
check "and says it is TLS" contains "$work/rogue.err" "TLS"

# ---- The same output as the Linux program ----------------------------------------
# Both programs run in one folder that holds the credentials file, named
# relatively so that its path reads the same for both, with the same
# arguments and environment. The zone same.test. publishes at once on both
# nameservers (the second answers UDP truncated, so TCP is used), so every
# check succeeds at its first probe and both runs print the same lines.
cmp=$work/cmp
mkdir -p "$cmp"
cp "$work/conf/drumlin_client.ini" "$cmp/drumlin_client.ini"
# For its owner alone, so that neither doctor warns (their words differ).
chmod 600 "$cmp/drumlin_client.ini"
cmp_content=Zm9vYmFyLWNvbXBhcmUtY2hhbGxlbmdlLTEyMzQ1Njc4OTA
# A time zone far from UTC, with a half hour, so that a time stamp in UTC
# instead of local time shows.
cmp_tz=Asia/Kolkata
cmp_env=(LC_ALL=C.UTF-8 TZ=$cmp_tz QUILLON_DNS_WAIT_BETWEEN=1s QUILLON_DNS_WAIT_AFTER=1s)

run_side() {  # linux|win, name, args...: runs one program, keeps status, stdout and stderr
  local side=$1 name=$2 program try
  shift 2
  if [ "$side" = linux ]; then program=("$linux_hook"); else program=("$wine" "$exe"); fi
  date +%s >"$cmp/$name.$side.began"
  set +e
  for try in 1 2; do
    (cd "$cmp" && env "${cmp_env[@]}" timeout --kill-after=5 120 "${program[@]}" "$@" \
       >"$cmp/$name.$side.out" 2>"$cmp/$name.$side.err")
    echo $? >"$cmp/$name.$side.status"
    [ "$side" = linux ] || wine_started "$cmp/$name.$side.out" "$cmp/$name.$side.err" && break
    echo "wine-e2e: $name wrote nothing (status $(cat "$cmp/$name.$side.status")); starting it again" >&2
  done
  set -e
  date +%s >"$cmp/$name.$side.ended"
}

# Every time stamp of a run is the local time of the run's time zone, taken
# while the run went on: the date and time of progress lines, the time of
# day of fatal lines.
local_time_stamps() {  # name, side
  local base=$cmp/$1.$2 began ended stamp t seen=0
  began=$(($(cat "$base.began") - 1))
  ended=$(($(cat "$base.ended") + 1))
  while IFS= read -r stamp; do
    seen=1
    case $stamp in
      */*) t=$(TZ=$cmp_tz date -d "${stamp//\//-}" +%s) || return 1
           [ "$t" -ge "$began" ] && [ "$t" -le "$ended" ] || { echo "      $1 $2: $stamp"; return 1; } ;;
      *)   # The time of day: some second of the run's span, in the zone.
           for ((t = began; t <= ended; t++)); do
             [ "$(TZ=$cmp_tz date -d "@$t" +%H:%M:%S)" = "$stamp" ] && continue 2
           done
           echo "      $1 $2: $stamp"; return 1 ;;
    esac
  done < <(cat "$base.out" "$base.err" | LC_ALL=C sed -nE \
             -e 's#^quillon ([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) .*#\1#p' \
             -e 's#^([0-9]{2}:[0-9]{2}:[0-9]{2}) [A-Za-z0-9_.]+:[0-9]+: .*#\1#p')
  [ $seen = 1 ]
}

# What the two builds recorded. Build time and commit may differ only when
# the two builds differ in them: each is taken out of the --version text
# only when the two builds recorded different values.
build_text() {  # generated build_info.cpp, constant name
  sed -n "s/^const char\* const $2 = \"\(.*\)\";\$/\1/p" "$1"
}
linux_info=$linux_build/generated/build_info.cpp
win_info=$(dirname "$exe")/generated/build_info.cpp
build_subst=()
for constant in kBuildTime kCommitId; do
  l=$(build_text "$linux_info" $constant)
  w=$(build_text "$win_info" $constant)
  if [ -z "$l" ] || [ -z "$w" ]; then
    echo "wine-e2e: no $constant in $linux_info or $win_info" >&2; exit 1
  fi
  if [ "$l" != "$w" ]; then
    echo "wine-e2e: the builds recorded different ${constant#k} texts ($l, $w); the comparison leaves them out"
    for v in "$l" "$w"; do
      build_subst+=(-e "s#^(quillon_simple-acme version [^ ]+ build on .*)$v#\\1${constant#k}#")
    done
  fi
done

# Takes out what must differ between the two runs, and nothing else:
# - the time stamps of progress lines (date and time) and fatal lines (time);
# - the time a nameserver check took, "(after 503.2ms)", and the times the
#   doctor measured ("answered in 12.3ms", "over UDP in 310µs and TCP in
#   420µs"): elapsed time;
# - the order of the lines the nameserver checks print from their own
#   threads, between "has nameservers" and "Nameserver checks are done": the
#   lines of that block are sorted;
# - the executable's name in the version line, which ends in .exe on Windows;
# - build time and commit in the --version text, as above;
# - with the flag tls: the TLS library's own reason after "Post \"URL\": "
#   in an API error (OpenSSL through libcurl, or SChannel through WinHTTP);
# - with the flag ordered (the doctor, whose lines come in a fixed order),
#   nothing is sorted;
# - with the flag nodata: the line about the alias of a challenge name that
#   exists without being one. Wine's DNS client reports such an answer
#   (NOERROR without records) as a missing name, where Windows reports
#   DNS_INFO_NO_RECORDS, so under Wine the Windows program prints "No CNAME"
#   where it prints "Found CNAME" with the name twice on Windows and Linux.
normalise() {  # file, flags
  local args=(-E
    -e 's#^quillon [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #quillon YYYY/MM/DD HH:MM:SS #'
    -e 's#^[0-9]{2}:[0-9]{2}:[0-9]{2} ([A-Za-z0-9_.]+:[0-9]+: )#HH:MM:SS \1#'
    -e 's#^(quillon YYYY/MM/DD HH:MM:SS ✅ .*) \(after [0-9.]+[numµhs]+([0-9.]+[mµs]+)*\)$#\1 (after ELAPSED)#'
    -e 's#^(quillon YYYY/MM/DD HH:MM:SS ✅ API .* answered in )[0-9.]+[numµhs]+([0-9.]+[mµs]+)* #\1ELAPSED #'
    -e 's#^(quillon YYYY/MM/DD HH:MM:SS ✅ .* over UDP in )[0-9.]+[numµhs]+([0-9.]+[mµs]+)*( and TCP in )[0-9.]+[numµhs]+([0-9.]+[mµs]+)*#\1ELAPSED\3ELAPSED#'
    -e 's#^(quillon YYYY/MM/DD HH:MM:SS ✨ Running hook quillon_simple-acme)\.exe, #\1, #'
    "${build_subst[@]}")
  case ,$2, in *,tls,*)
    args+=(-e 's#^(HH:MM:SS [^ ]+ 💀 \[[^]]*\] Error [a-z]+ challenge\. API error: »Post "https://[^"]*": ).*«$#\1TLS-REASON«#') ;;
  esac
  case ,$2, in *,nodata,*)
    args+=(-e 's#^(quillon YYYY/MM/DD HH:MM:SS ℹ️ \[([^]]*)\]) (Found CNAME for challenge FQDN: \2|No CNAME for challenge FQDN found\.)$#\1 EXISTING-NAME-ALIAS-LOOKUP#') ;;
  esac
  case ,$2, in *,ordered,*)
    sed "${args[@]}" "$1"; return ;;
  esac
  sed "${args[@]}" "$1" | LC_ALL=C awk '
    /✨ \[[^]]*\] has nameservers / { print; fflush(); block = 1; next }
    block && /👍 \[[^]]*\] Nameserver checks are done/ { close("LC_ALL=C sort"); block = 0 }
    block { print | "LC_ALL=C sort"; next }
    { print; fflush() }
    END { if (block) close("LC_ALL=C sort") }'
}

same_output() {  # name, flags: stdout and stderr of both runs agree once normalised
  local name=$1 flags=$2 stream rc=0
  for stream in out err; do
    normalise "$cmp/$name.linux.$stream" "$flags" >"$cmp/$name.linux.$stream.norm"
    normalise "$cmp/$name.win.$stream" "$flags" >"$cmp/$name.win.$stream.norm"
    if ! cmp -s "$cmp/$name.linux.$stream.norm" "$cmp/$name.win.$stream.norm"; then
      diff -u --label "linux $name std$stream" --label "windows $name std$stream" \
        "$cmp/$name.linux.$stream.norm" "$cmp/$name.win.$stream.norm" | sed 's/^/      /'
      rc=1
    fi
  done
  return $rc
}
same_status() {  # name, expected status
  [ "$(cat "$cmp/$1.linux.status")" = "$2" ] && [ "$(cat "$cmp/$1.win.status")" = "$2" ]
}
# Valid UTF-8 throughout, and the given text present as its UTF-8 bytes.
utf8_with() {  # file, text
  iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1 && LC_ALL=C grep -qF -- "$2" "$1"
}
records_lack_cmp() { ! records_have "$cmp_content"; }

# name | expected status | flags of normalise (or -) | arguments (split at blanks)
challenge=_acme-challenge.host.same.test.
cmp_cases=(
  "create|0|-|--config drumlin_client.ini --dns-wait-timeout 60s create host.same.test ignored $cmp_content"
  "delete|0|nodata|delete --config drumlin_client.ini host.same.test ignored $cmp_content"
  "delete-again|0|-|delete --config drumlin_client.ini host.same.test ignored $cmp_content"
  "help|0|-|--help"
  "help-create|0|-|create --help"
  "help-delete|0|-|help delete"
  "help-doctor|0|-|doctor --help"
  "doctor|0|ordered|--config drumlin_client.ini --dns-wait-timeout 8m doctor host.same.test"
  "doctor-delegation|0|ordered|--config drumlin_client.ini --dns-wait-timeout 8m doctor host.kid.parent.test"
  "version|0|-|--version"
  "unknown-operation|0|-|--keep-acme-prefix renew-schlüssel ignored $cmp_content"
  "no-operation|23|-|--no-dns-wait"
  "unknown-flag|1|-|create --config drumlin_client.ini --bogus host.same.test ignored $cmp_content"
  "argument-count|1|-|delete --config drumlin_client.ini host.same.test $cmp_content"
  "short-timeout|1|-|create --dns-wait-timeout 4.999s host.same.test ignored $cmp_content"
  "untrusted-certificate|1|tls|delete --config drumlin_client.ini --endpoint rogue host.same.test ignored $cmp_content"
  "answer-too-large|1|-|delete --config drumlin_client.ini --apiversion huge host.same.test ignored $cmp_content"
  "packed-answer-too-large|1|-|delete --config drumlin_client.ini --apiversion packed host.same.test ignored $cmp_content"
  "error-body-escaped-and-cut|1|-|delete --config drumlin_client.ini --apiversion garbled host.same.test ignored $cmp_content"
)
markers_arrive_as_utf8() {
  local t
  for t in "✨ Running hook" "🚀 VESTRAL" "ℹ️ [" "✅ [" "👍 [" "»" "«"; do
    utf8_with "$cmp/create.win.err" "$t" || return 1
  done
}
no_carriage_returns() { ! LC_ALL=C grep -q $'\r' "$cmp"/*.win.out "$cmp"/*.win.err; }

echo "wine-e2e: the Linux and the Windows program side by side"
# All cases on Linux first, then all on Windows, so that each create finds
# no record and each delete the one its own create wrote.
for side in linux win; do
  for entry in "${cmp_cases[@]}"; do
    IFS='|' read -r name expected flags words <<<"$entry"
    read -r -a argv <<<"$words"
    run_side $side "$name" "${argv[@]}"
    case $name in
      create) check "$side create: the stand-in holds the record" records_have "$cmp_content" ;;
      delete) check "$side delete: the record is gone" records_lack_cmp ;;
    esac
  done
done
for entry in "${cmp_cases[@]}"; do
  IFS='|' read -r name expected flags words <<<"$entry"
  check "$name: both exit with status $expected" same_status "$name" "$expected"
  check "$name: the same standard output and standard error" same_output "$name" "$flags"
  check "$name: the token never appears in the output" lacks_token "$cmp/$name".{linux,win}.{out,err}
done
for name in create short-timeout; do
  for side in linux win; do
    check "$name, $side: the time stamps are local time ($cmp_tz)" local_time_stamps $name $side
  done
done
# The one line left out for Wine's DNS client: the record is in place when
# delete asks for the alias, and the Linux program says so.
check "delete: the Linux program finds the challenge name in place" \
  contains "$cmp/delete.linux.err" "ℹ️ [$challenge] Found CNAME for challenge FQDN: $challenge"
check "delete-again: the name is gone, and both say so alike" \
  contains "$cmp/delete-again.win.err" "ℹ️ [$challenge] No CNAME for challenge FQDN found."
# The Windows program's texts arrive as UTF-8 bytes, not in a code page.
check "the markers and quotes arrive as UTF-8 (✨ 🚀 ℹ️ ✅ 👍 » «)" markers_arrive_as_utf8
check "a non-ASCII argument arrives unchanged (»renew-schlüssel«)" \
  utf8_with "$cmp/unknown-operation.win.out" "👎 operation »renew-schlüssel« is not implemented in this plugin"
check "the help's typographic quotes arrive as UTF-8 (“ns”, µs)" \
  utf8_with "$cmp/help-create.win.out" "(“ns”, “us/µs”"
check "the Windows program writes no carriage returns" no_carriage_returns
# The limits on what is read and shown of an answer hold on Windows too
# (the side-by-side cases above show that both programs say the same).
check "an answer of more than 16 MiB is refused, also when it came packed" \
  contains "$cmp/packed-answer-too-large.win.err" "answer too large: its body exceeds 16 MiB"
check "an error answer shows with its controls escaped, and cut" \
  contains "$cmp/error-body-escaped-and-cut.win.err" 'Ungültig: \x1b[31mrot\x1b[0m\nUngültig: '
check "and says how long it was" contains "$cmp/error-body-escaped-and-cut.win.err" "… (cut: 3600 bytes in all)«"

if [ $failures -ne 0 ] || [ -n "${QUILLON_E2E_VERBOSE:-}" ]; then
  for f in create create-signed delete-signed delete resolver resolver-delete doctor doctor-signatures doctor-caa doctor-caa-resolver doctor-caa-failing doctor-open doctor-closed ctrlc samehost elsewhere proxied bypassed rogue; do
    [ -f "$work/$f.status" ] || continue
    echo "---- $f (status $(cat "$work/$f.status"))"
    cat "$work/$f.out" "$work/$f.err"
  done
  for entry in "${cmp_cases[@]}"; do
    IFS='|' read -r name _ <<<"$entry"
    for side in linux win; do
      [ -f "$cmp/$name.$side.status" ] || continue
      echo "---- side by side: $name, $side (status $(cat "$cmp/$name.$side.status"))"
      cat "$cmp/$name.$side.out" "$cmp/$name.$side.err"
    done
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
