#!/usr/bin/env bash
# The server request table and bursts (tests/servers) sent through HAProxy to
# two lighttpd hosts, so that HAProxy's framing is checked like every server's;
# then what HAProxy itself decides: the body cap (16 KiB answered, a byte more
# refused with 413, chunked or not; a declared length over the cap refused at
# once, timed), a POST whose body comes late, the security headers, and that
# a host whose program answers a wrong sum leaves the pool.
#   table_test.sh STAGE [MODE]   STAGE: a `cmake --install` folder
#                                MODE: cgi (default) or fastcgi hosts
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/haproxy/testbed_lib.sh
. "$here/testbed_lib.sh"
stage=$1
TESTBED_MODE=${2:-cgi}

testbed_require
testbed_up "$stage" 2
failures=0
bash "$here/../servers/server_test.sh" --at "$TESTBED_URL" lighttpd || failures=$((failures + 1))

# body_of SIZE: a body of SIZE bytes that sums 1 + 2.
body_of() { printf 'a=1&b=2&'; head -c $(($1 - 8)) /dev/zero | tr '\0' x; }
# size, framing, the status and the body wanted ('-': any body)
for row in "16384 length 200 3" "16384 chunked 200 3" "16385 length 413 -" \
    "16385 chunked 413 -" "100000 length 413 -"; do
    read -r size framing status answer <<<"$row"
    body_of "$size" >"$TESTBED_WORK/body"
    args=(-s --max-time 10 -o "$TESTBED_WORK/out" -w '%{http_code}' --data-binary "@$TESTBED_WORK/body")
    [ "$framing" = chunked ] && args+=(-H 'Transfer-Encoding: chunked')
    got=$(curl "${args[@]}" "$TESTBED_URL/cgi-bin/sumbare_body") || true
    if [ "$got" != "$status" ] || { [ "$answer" != - ] && [ "$(cat "$TESTBED_WORK/out")" != "$answer" ]; }; then
        echo "FAIL: body of $size bytes ($framing): status $got, body '$(head -c 80 "$TESTBED_WORK/out")'; want $status $answer"
        failures=$((failures + 1))
    fi
done

# A declared length over the cap is refused as soon as the headers are in,
# whatever its size (2^31 and past overflow a 32-bit integer), with one byte
# of the body sent: in well under a second, never after timeout
# http-request. A length past 2^64 - 1 is no number HAProxy's parser can
# hold: it refuses the request as malformed (400), as promptly.
port=${TESTBED_URL##*:}
for row in "16385 413" "20000 413" "2147483648 413" "4294967296 413" "0000016385 413" \
    "9223372036854775807 413" "18446744073709551615 413" "99999999999999999999999 400"; do
    read -r length status <<<"$row"
    started=$(date +%s%N)
    got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "Content-Length: $length" --data-binary x \
        "$TESTBED_URL/cgi-bin/sumbare_body") || true
    ms=$((($(date +%s%N) - started) / 1000000))
    echo "Content-Length $length: $got in $ms ms"
    if [ "$got" != "$status" ] || [ "$ms" -ge 500 ]; then
        echo "FAIL: Content-Length $length with one byte sent: status $got after $ms ms; want $status at once"
        failures=$((failures + 1))
    fi
done
# A POST whose body comes 300 ms after its headers is still answered: HAProxy
# waits for the body, then sends it whole.
answer=$(exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'POST /cgi-bin/sumbare_body HTTP/1.1\r\nHost: sumora.test\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\nConnection: close\r\n\r\n' >&3
    sleep 0.3
    printf 'a=3&b=4' >&3
    timeout 5 cat <&3)
if [[ "$answer" != "HTTP/1.1 200 "* ]] || [ "${answer##*$'\r\n\r\n'}" != 7 ]; then
    echo "FAIL: a POST whose body came after its headers: '$(head -c 300 <<<"$answer")'"
    failures=$((failures + 1))
fi

# The headers the hosts add, and HAProxy's own: no Server, TRACE refused,
# the planted dotfiles not served.
bash "$here/../servers/header_test.sh" --at "$TESTBED_URL" --docroot "$TESTBED_SITE/www" lighttpd ||
    failures=$((failures + 1))

# The hosts share one install: once its sumbare_query answers something else
# than 2 to the check's 1 + 1, every host must leave the pool on the content
# of the answer. A CGI host runs the program anew for each check; a FastCGI
# host's responders are resident, so the file is replaced (by a rename: a
# running program's file cannot be written) with the page responder, which
# answers a page, and the running ones are killed: lighttpd starts their
# replacements from the new file.
if [ "$TESTBED_MODE" = fastcgi ]; then
    cp "$TESTBED_SITE/fcgi-bin/sumpage_query" "$TESTBED_SITE/fcgi-bin/sumbare_query.new"
    mv "$TESTBED_SITE/fcgi-bin/sumbare_query.new" "$TESTBED_SITE/fcgi-bin/sumbare_query"
    for i in 1 2; do
        for pid in $(ip netns pids "$(host_ns "$i")"); do
            case $(readlink "/proc/$pid/exe" 2>/dev/null) in
            "$TESTBED_SITE/fcgi-bin/sumbare_query (deleted)") kill -KILL "$pid" ;;
            esac
        done
    done
else
    printf '#!/bin/sh\nprintf "Content-type: text/html\\n\\n12"\n' >"$TESTBED_SITE/cgi-bin/sumbare_query"
fi
for i in 1 2; do
    if wait_host_status "$i" DOWN 5 && [ "$(host_stat "$i" check_status)" = L7RSP ]; then
        echo "host $i left the pool: $(host_stat "$i" last_chk)"
    else
        echo "FAIL: host $i answering 12 to 1 + 1 is '$(host_stat "$i" status)' ($(host_stat "$i" check_status))"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "haproxy table ($TESTBED_MODE hosts): all passed"
[ "$failures" -eq 0 ]
