#!/bin/sh
# Keeps HAProxy's OCSP staple fresh: asks the responder named in the
# certificate for its answer, checks that it says "good" and is signed for
# this certificate's issuer, puts it beside the certificate as CERT.ocsp
# (where HAProxy 2.6 reads it at start) and reloads HAProxy, which staples the
# new answer from then on. The answer is written into CERT.ocsp in place, so
# that the account running this needs to write that one file and nothing else
# in the certificate folder (sumora-haproxy-ocsp.service runs it as haproxy,
# with --no-reload, and reloads HAProxy itself); HAProxy reads the file only
# when it starts or reloads, after this is done. A responder's answer is valid for some days: run
# this daily (deploy/systemd/sumora-haproxy-ocsp.timer does). On any failure
# the answer in place stays as it was.
#   haproxy-ocsp.sh [--no-reload] [CERT]
# CERT (default /etc/haproxy/certs/sumora.pem) holds the certificate and its
# key; CERT.issuer the certificate of its issuer.
set -eu
reload=yes
if [ "${1:-}" = --no-reload ]; then
    reload=no
    shift
fi
pem=${1:-/etc/haproxy/certs/sumora.pem}
url=$(openssl x509 -in "$pem" -noout -ocsp_uri)
if [ -z "$url" ]; then
    echo "$pem names no OCSP responder" >&2
    exit 1
fi
new=$(mktemp)
trap 'rm -f "$new"' EXIT
# -partial_chain: the issuer alone is trusted for the check, so an
# intermediate CA's responder verifies without the root at hand.
status=$(openssl ocsp -issuer "$pem.issuer" -cert "$pem" -url "$url" -no_nonce -timeout 10 \
    -CAfile "$pem.issuer" -partial_chain -respout "$new")
case "$status" in
"$pem: good"*) ;;
*)
    echo "OCSP responder $url: $status" >&2
    exit 1
    ;;
esac
if [ ! -e "$pem.ocsp" ]; then
    (umask 022 && : >"$pem.ocsp")
fi
cat "$new" >"$pem.ocsp"
if [ "$reload" = yes ]; then
    systemctl reload haproxy.service
fi
