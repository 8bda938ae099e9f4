#!/usr/bin/env bash
# testssl.sh (Debian's package) against HAProxy's TLS bind in the test bed,
# with an RSA certificate made for this run by a CA of the run's own and its
# OCSP response fetched by deploy/haproxy-ocsp.sh. Fails on any finding rated
# MEDIUM or worse that is not about that certificate's trust (a CA no client
# knows, a one-day lifetime), on any TLS 1.2 suite or curve outside Mozilla's
# intermediate profile as deploy/haproxy.cfg follows it, on TLS below 1.2,
# and when the OCSP response is not stapled or HSTS is missing.
# Only the checks that answer these run (protocols, cipher lists, ciphers
# per protocol, forward secrecy, server defaults, headers, vulnerabilities).
#   testssl_test.sh STAGE       STAGE: a `cmake --install` folder
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/haproxy/testbed_lib.sh
. "$here/testbed_lib.sh"
stage=$1

testbed_require
command -v testssl >/dev/null 2>&1 || testbed_skip "testssl (Debian's testssl.sh) is not installed"
TESTBED_CERT_KEY=rsa TESTBED_OCSP=yes testbed_up "$stage" 1
work=$TESTBED_WORK/testssl
mkdir -p "$work"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

started=$(date +%s)
# The URL is a real answer, so that the header checks see what a browser
# gets from a program.
testssl --quiet --color 0 --warnings off --ip one --jsonfile "$work/findings.json" \
    -p -s -E -f -S -h -U "https://127.0.0.1:$TESTBED_TLS_PORT/cgi-bin/sumpage_query?first=3&second=4" \
    >"$work/testssl.txt" 2>&1 || true
echo "testssl ran for $(($(date +%s) - started)) s"
[ -s "$work/findings.json" ] || { cat "$work/testssl.txt"; fail "testssl wrote no findings"; exit 1; }

# Every finding: SEVERITY ID FINDING, one a line.
python3 -c '
import json, sys
for f in json.load(open(sys.argv[1])):
    print(f["severity"], f["id"], f["finding"].replace("\n", " "))
' "$work/findings.json" >"$work/findings.txt"
finding() { awk -v id="$1" '$2 == id { $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$work/findings.txt"; }

# The certificate's trust: made by a CA no client knows, for a day. These
# findings are about the test certificate alone.
trust_ids='^(cert_chain_of_trust|cert_expirationStatus|cert_notAfter|cert_validityPeriod|cert_caIssuers|DNS_CAArecord)$'
while read -r severity id text; do
    case "$severity" in MEDIUM | HIGH | CRITICAL) ;; *) continue ;; esac
    [[ "$id" =~ $trust_ids ]] && { echo "     allowed (test certificate): $severity $id $text"; continue; }
    fail "testssl: $severity $id: $text"
done <"$work/findings.txt"

# Mozilla's intermediate profile: for TLS 1.2 the ECDHE suites with AEAD
# ciphers only (of them, with an RSA key, the ECDHE-RSA ones), the three
# TLS 1.3 suites, the three curves, nothing below TLS 1.2.
profile_tls12=" ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-RSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-RSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-RSA-CHACHA20-POLY1305 "
profile_tls13=" TLS_AES_128_GCM_SHA256 TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 "
tls12=$(awk '$2 ~ /^cipher-tls1_2_/ { print $6 }' "$work/findings.txt" | sort | xargs)
tls13=$(awk '$2 ~ /^cipher-tls1_3_/ { print $6 }' "$work/findings.txt" | sort | xargs)
echo "     TLS 1.2 suites: $tls12"
echo "     TLS 1.3 suites: $tls13"
[ -n "$tls12" ] || fail "testssl found no TLS 1.2 suite"
for suite in $tls12; do [[ "$profile_tls12" == *" $suite "* ]] || fail "TLS 1.2 offers $suite, outside the profile"; done
for suite in $tls13; do [[ "$profile_tls13" == *" $suite "* ]] || fail "TLS 1.3 offers $suite, outside the profile"; done
[ "$(wc -w <<<"$tls13")" -eq 3 ] || fail "TLS 1.3 offers '$tls13', want the three suites"
for protocol in SSLv2 SSLv3 TLS1 TLS1_1; do
    [ "$(finding "$protocol")" = "not offered" ] || fail "$protocol: '$(finding "$protocol")', want not offered"
done
curves=$(finding PFS_ECDHE_curves)
echo "     curves: $curves"
[ -n "$curves" ] || fail "testssl reported no ECDHE curves"
for curve in $curves; do
    case "$curve" in prime256v1 | secp384r1 | X25519) ;; *) fail "key exchange offers $curve, outside the profile" ;; esac
done
ocsp=$(finding OCSP_stapling)
echo "     OCSP stapling: $ocsp"
[[ "$ocsp" == offered* ]] || fail "OCSP stapling: '$ocsp', want offered"
hsts=$(finding HSTS_time)
echo "     HSTS: $hsts"
[[ "$hsts" == "730 days"* ]] || fail "HSTS: '$hsts', want 730 days"

# The timer and service that keep the staple fresh on a real machine, read
# by systemd (they cannot run here), with the script at its place here.
if command -v systemd-analyze >/dev/null 2>&1; then
    units=$TESTBED_DEPLOY_DIR/systemd
    sed "s|/usr/local/sbin/sumora-haproxy-ocsp|/bin/sh $TESTBED_DEPLOY_DIR/haproxy-ocsp.sh|" \
        "$units/sumora-haproxy-ocsp.service" >"$work/sumora-haproxy-ocsp.service"
    cp "$units/sumora-haproxy-ocsp.timer" "$work/"
    messages=$(cd "$work" && systemd-analyze verify --man=no sumora-haproxy-ocsp.timer \
        sumora-haproxy-ocsp.service 2>&1) || fail "systemd-analyze verify: $messages"
    [ -z "$messages" ] || fail "systemd-analyze verify says: $messages"
else
    echo "SKIP: systemd-analyze is not installed, the OCSP timer is not checked"
fi

echo "testssl: $failures failed"
[ "$failures" -eq 0 ] || { grep -E '^(MEDIUM|HIGH|CRITICAL|LOW|WARN) ' "$work/findings.txt"; exit 1; }
