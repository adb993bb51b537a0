#!/bin/sh
# certbot's manual hooks, turned into the calls simple-acme makes with its
# script DNS validation:
#   create {Identifier} {RecordName} {Token}
#   delete {Identifier} {RecordName} {Token}
# certbot runs this as
#   --manual-auth-hook "certbot-hook.sh create" --manual-cleanup-hook "certbot-hook.sh delete"
# and hands the identifier (without "*." for a wildcard) and the challenge
# text in CERTBOT_DOMAIN and CERTBOT_VALIDATION.
#
#   QUILLON_HOOK          the program to run (quillon_simple-acme)
#   QUILLON_E2E_TRACE     optional: a file that gets one line per call,
#                         "OP DOMAIN TOKEN rc=N txt=T1,T2" with the TXT
#                         values the resolver serves at the challenge name
#                         right after the call (sorted, comma-separated)
#   QUILLON_E2E_RESOLVER  the resolver asked for that line (default: the
#                         system's first nameserver)
set -u
op=$1
domain=$CERTBOT_DOMAIN
record="_acme-challenge.$domain"

"$QUILLON_HOOK" "$op" "$domain" "$record" "$CERTBOT_VALIDATION"
rc=$?

if [ -n "${QUILLON_E2E_TRACE:-}" ]; then
  server=${QUILLON_E2E_RESOLVER:-$(awk '$1 == "nameserver" {print $2; exit}' /etc/resolv.conf)}
  # +short prints the CNAME targets on the way and then the TXT strings in
  # quotes; only the strings are the values.
  txt=$(kdig "@$server" +short +timeout=2 +retry=1 TXT "$record." 2>/dev/null |
    sed -n 's/^"\(.*\)"$/\1/p' | sort | paste -sd, -)
  echo "$op $domain $CERTBOT_VALIDATION rc=$rc txt=$txt" >>"$QUILLON_E2E_TRACE"
fi
exit $rc
