#!/usr/bin/env bash
# Makes a throw-away certificate authority and one server certificate signed
# by it, for the stand-in service and the HTTPS tests.
#
#   scripts/make-test-ca.sh OUTDIR [NAME...]
#
# NAMEs are the server certificate's subject alternative names: IPv4/IPv6
# addresses become IP entries, everything else DNS entries. Without names:
# 127.0.0.1, ::1 and localhost. Writes OUTDIR/ca.pem, ca.key, server.pem
# (the server certificate followed by nothing else) and server.key. Trust
# the CA with SSL_CERT_FILE=OUTDIR/ca.pem.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [NAME...]" >&2
  exit 2
fi
out=$1; shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then names=(127.0.0.1 ::1 localhost); fi
mkdir -p "$out"

san=""
for n in "${names[@]}"; do
  if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then entry="IP:$n"; else entry="DNS:$n"; fi
  san="${san:+$san,}$entry"
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=quillon test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$out/ca.key" -out "$out/ca.pem" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=${names[0]}" -keyout "$out/server.key" -out "$out/server.csr" 2>/dev/null

cat > "$out/server.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT

openssl x509 -req -in "$out/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
  -days 30 -extfile "$out/server.ext" -out "$out/server.pem" 2>/dev/null
rm -f "$out/server.csr" "$out/server.ext" "$out/ca.srl"
chmod 600 "$out/ca.key" "$out/server.key"
