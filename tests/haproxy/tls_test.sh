#!/usr/bin/env bash
# HTTP/2 over TLS in front of the hosts: with a certificate made for this run,
# curl negotiates h2 by ALPN and gets the exact answers of all five programs;
# HTTP/1.1 is still offered; and many requests multiplexed at once over one
# TLS connection all get their own right answers; the security headers and
# HSTS over TLS; HAProxy holds no root while it serves.
#   tls_test.sh STAGE       STAGE: a `cmake --install` folder
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/haproxy/testbed_lib.sh
. "$here/testbed_lib.sh"
stage=$1

testbed_require
curl -V | grep -qw HTTP2 || testbed_skip "this curl has no HTTP/2"
testbed_up "$stage" 2
base="https://127.0.0.1:$TESTBED_TLS_PORT"
work=$TESTBED_WORK/tls
mkdir -p "$work"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

page_body=$'Welcome to Sumora: the Internet addition portal.\n\n<p>Environment variable CONTENT_LENGTH = 16\n<p>The entity body from the POST method was [first=3&second=4]\n\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n'
page_query=$'Welcome to Sumora: THE Internet addition portal.\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n'
# protocol, method, path, body (- for none), the exact answer body
cases=(
    "2|GET|/cgi-bin/sumbare_query?a=3&b=4|-|7"
    "2|GET|/cgi-bin/sumbare_query?a=2147483647&b=1|-|-2147483648"
    "2|POST|/cgi-bin/sumbare_body|first=3&second=4|7"
    "2|GET|/cgi-bin/ajax/sumbare_either?first=12&second=30|-|42"
    "2|POST|/cgi-bin/ajax/sumbare_either|x=-5&y=2|-3"
    "2|GET|/cgi-bin/sumpage_query?first=3&second=4|-|$page_query"
    "2|POST|/cgi-bin/sumpage_body|first=3&second=4|$page_body"
    "1.1|GET|/cgi-bin/sumbare_query?a=3&b=4|-|7"
    "1.1|POST|/cgi-bin/sumpage_body|first=3&second=4|$page_body"
)
for row in "${cases[@]}"; do
    IFS='|' read -r protocol method path body expected <<<"$row"
    expected=${row#*|*|*|*|}
    args=(-s --max-time 10 --cacert "$TESTBED_CERT" -o "$work/out"
        -w '%{http_version} %{response_code} %{content_type}')
    if [ "$protocol" = 2 ]; then args+=(--http2); else args+=(--http1.1); fi
    if [ "$method" = POST ]; then
        args+=(-H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$body")
    fi
    got=$(curl "${args[@]}" "$base$path") || true
    [ "$got" = "$protocol 200 text/html" ] ||
        fail "$method $path: got '$got', want '$protocol 200 text/html'"
    printf '%s' "$expected" | cmp -s - "$work/out" ||
        fail "$method $path over HTTP/$protocol: body '$(head -c 200 "$work/out")', want '${expected:0:200}'"
done

# Many streams at once on one connection: curl waits for the first
# connection's ALPN and then multiplexes every transfer over it.
count=300
: >"$work/parallel.conf"
for ((i = 1; i <= count; i++)); do
    printf 'url = "%s/cgi-bin/sumbare_query?a=%d&b=1000"\noutput = "%s/p%d"\n' \
        "$base" "$i" "$work" "$i" >>"$work/parallel.conf"
done
curl -s --http2 --cacert "$TESTBED_CERT" --parallel --parallel-max 100 --max-time 60 \
    -w '%{http_version} %{response_code} %{num_connects}\n' -K "$work/parallel.conf" \
    >"$work/parallel.out" 2>"$work/parallel.err" || true
connections=$(awk '{ sum += $3 } END { print sum + 0 }' "$work/parallel.out")
not_h2=$(awk '$1 != "2" || $2 != "200"' "$work/parallel.out" | wc -l)
transfers=$(wc -l <"$work/parallel.out")
wrong=0
for ((i = 1; i <= count; i++)); do
    [ "$(cat "$work/p$i" 2>/dev/null)" = "$((i + 1000))" ] || wrong=$((wrong + 1))
done
echo "parallel: $transfers transfers over $connections connection(s), $not_h2 not h2 200, $wrong wrong"
[ "$transfers" -eq "$count" ] || fail "parallel: $transfers of $count transfers reported"
[ "$connections" -eq 1 ] || fail "parallel: $connections connections, want 1"
[ "$not_h2" -eq 0 ] || fail "parallel: $not_h2 answers not h2 with status 200"
[ "$wrong" -eq 0 ] || fail "parallel: $wrong of $count answers lost or wrong"

# Over TLS the same security headers as over plain HTTP, and HSTS.
checks=$((${#cases[@]} + 5))
bash "$here/../servers/header_test.sh" --at "$base" --cacert "$TESTBED_CERT" --tls \
    --docroot "$TESTBED_SITE/www" lighttpd || fail "the security headers over TLS"

# The side that faces the clients holds no root: HAProxy reads the
# certificate as root, then runs as haproxy inside /var/lib/haproxy.
checks=$((checks + 1))
identity="$(ps -o user=,group= -p "$TESTBED_HAPROXY_GROUP" | tr -s ' ') $(readlink "/proc/$TESTBED_HAPROXY_GROUP/root")"
[ "$identity" = "haproxy haproxy /var/lib/haproxy" ] ||
    fail "HAProxy runs as user, group and root '$identity', want 'haproxy haproxy /var/lib/haproxy'"

echo "tls: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
