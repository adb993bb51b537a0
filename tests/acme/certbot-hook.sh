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
#   QUILLON_E2E_SECONDARY optional: "ZONE PRIMARY SECONDARY" for a zone that
#                         Knot (at SECONDARY) serves signed, fed like a
#                         secondary: once the VESTRAL service's nameserver
#                         PRIMARY serves the record, it is added to Knot by
#                         dynamic update; after a delete it is removed.
set -u
op=$1
domain=$CERTBOT_DOMAIN
record="_acme-challenge.$domain"

feed_pid=
if [ -n "${QUILLON_E2E_SECONDARY:-}" ]; then
  set -- $QUILLON_E2E_SECONDARY
  zone=$1 primary=$2 secondary=$3
  case "$record." in
  *".$zone.")
    update() {
      printf 'server %s 53\nzone %s.\nupdate %s %s. 60 TXT "%s"\nsend\n' \
        "$secondary" "$zone" "$1" "$record" "$CERTBOT_VALIDATION" | knsupdate -t 5
    }
    if [ "$op" = create ]; then
      # At most 20 s: the hook's own wait is shorter.
      (i=0
      while [ $i -lt 100 ]; do
        if kdig "@$primary" +short +timeout=1 +retry=0 TXT "$record." | grep -qF "\"$CERTBOT_VALIDATION\""; then
          update add
          exit
        fi
        sleep 0.2
        i=$((i + 1))
      done) &
      feed_pid=$!
    fi
    ;;
  *) zone= ;;
  esac
fi

"$QUILLON_HOOK" "$op" "$domain" "$record" "$CERTBOT_VALIDATION"
rc=$?
if [ -n "$feed_pid" ]; then
  wait "$feed_pid"
fi
if [ -n "${zone:-}" ] && [ "$op" = delete ]; then
  update delete
fi

if [ -n "${QUILLON_E2E_TRACE:-}" ]; then
  server=${QUILLON_E2E_RESOLVER:-$(awk '$1 == "nameserver" {print $2; exit}' /etc/resolv.conf)}
  # +short prints the CNAME targets on the way and then the TXT strings in
  # quotes; only the strings are the values.
  txt=$(kdig "@$server" +short +timeout=2 +retry=1 TXT "$record." 2>/dev/null |
    sed -n 's/^"\(.*\)"$/\1/p' | sort | paste -sd, -)
  echo "$op $domain $CERTBOT_VALIDATION rc=$rc txt=$txt" >>"$QUILLON_E2E_TRACE"
fi
exit $rc
