# shellcheck shell=bash
# Sourced by server_test.sh for a FastCGI kind, after the table and the
# bursts, with the server running its shipped config: no request stalls
# behind connections kept open to the responders, long bodies left unread,
# and behind lighttpd a responder killed in the middle of a burst.

# 100 KiB, far over the shipped 16 KiB cap.
{ printf 'a=5&b=6&'; head -c $((100 * 1024 - 8)) /dev/zero | tr '\0' x; } >"$work/big-body"

# The shipped cap refuses the 100 KiB body before any responder sees it.
checks=$((checks + 1))
refused=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "@$work/big-body" \
    "$SERVER_URL/cgi-bin/sumbare_query?a=1&b=2")
[ "$refused" = 413 ] || fail "a 100 KiB POST under the shipped cap: got $refused, want 413"

# Stalls: rounds of 3 requests per responder at once, each on a connection of
# its own, with a pause between rounds in which the server's connections to
# the pool go idle. Where the server keeps connections to the responders
# open, each one it keeps pins a responder while it idles; if the kept ones
# could pin the whole pool, a request on a new connection would wait in the
# socket's queue until the server drops an idle one (a minute). Sized by the
# configs' rule, some responder is always free: every answer comes in well
# under a second, here under STALL_SECONDS (3 s, for a loaded machine).
# stall_rounds ROUNDS [stop]: prints how many requests were answered late or
# not at all, and the slowest answer's seconds; "stop" ends it at the first
# round with such a request.
stall_rounds() {
    local rounds=$1 parallel=$((3 * ${SERVER_POOL_SIZE:-4})) round i args late=0 slowest=0 status seconds
    mkdir -p "$work/stall"
    for ((round = 1; round <= rounds; round++)); do
        # One curl sends them all at once, each on a connection of its own.
        args=()
        for ((i = 1; i <= parallel; i++)); do
            args+=(-o "$work/stall/$i.out" "$SERVER_URL/cgi-bin/sumbare_query?a=$round&b=$i")
        done
        rm -f "$work"/stall/*.out
        curl -s -Z --parallel-immediate --parallel-max "$parallel" --max-time 8 \
            -w '%{urlnum} %{http_code} %{time_total}\n' "${args[@]}" >"$work/stall/status" 2>/dev/null || true
        for ((i = 1; i <= parallel; i++)); do
            status=000 seconds=8
            read -r _ status seconds < <(awk -v n=$((i - 1)) '$1 == n' "$work/stall/status")
            slowest=$(awk -v a="$slowest" -v b="$seconds" 'BEGIN { print (b > a ? b : a) }')
            if [ "$status" != 200 ] || [ "$(cat "$work/stall/$i.out" 2>/dev/null)" != $((round + i)) ] ||
                awk -v s="$seconds" -v limit="${STALL_SECONDS:-3}" 'BEGIN { exit !(s > limit) }'; then
                late=$((late + 1))
            fi
        done
        [ "${2:-}" = stop ] && [ "$late" -gt 0 ] && break
        sleep 0.3
    done
    echo "$late $slowest"
}
checks=$((checks + 1))
read -r late slowest < <(stall_rounds 10)
echo "$server: 10 rounds of $((3 * ${SERVER_POOL_SIZE:-4})) requests at once: $late late or lost, slowest ${slowest}s"
[ "$late" -eq 0 ] || fail "stall: $late requests answered late (over ${STALL_SECONDS:-3}s) or not at all"

# The check itself: nginx keeping 4 idle connections per worker and pool, so
# that one worker alone may pin all 4 responders, must stall.
if [ "$server" = nginx-fastcgi-keepalive ] && [ "${SERVER_POOL_SIZE:-4}" = 4 ]; then
    checks=$((checks + 1))
    stop_server
    if SERVER_KEEPALIVE=4 start_server "$server" "$stage"; then
        read -r late slowest < <(stall_rounds 10 stop)
        echo "$server with keepalive 4 per worker (may pin the pool): $late late or lost, slowest ${slowest}s"
        [ "$late" -gt 0 ] || fail "stall: keepalive 4 per worker never stalled a pool of 4: the stall check sees nothing"
    else
        fail "did not start again with keepalive 4"
    fi
    stop_server
    start_server "$server" "$stage" || fail "did not start again"
fi

# Under a cap raised for this test only (256 KiB), the same bodies reach the
# responders, which leave them unread: a PUT to sumbare_either and a POST to
# a query program, between plain GETs. Every answer must be exact.
burst_request_big() {
    local args=() url
    case $(($1 % 3)) in
    0) args=(-X PUT --data-binary "@$work/big-body") url="/cgi-bin/ajax/sumbare_either?a=1&b=1" ;;
    1) args=(--data-binary "@$work/big-body") url="/cgi-bin/sumbare_query?a=$1&b=2" ;;
    2) url="/cgi-bin/sumbare_query?a=$1&b=5" ;;
    esac
    curl -s --max-time 20 -o "$work/burst-big/$1.out" -w '%{http_code} %{content_type}' \
        -H 'Content-Type: application/x-www-form-urlencoded' "${args[@]}" "$SERVER_URL$url"
}
burst_answer_big() {
    case $(($1 % 3)) in
    0) echo -n 0 ;;
    1) echo -n $(($1 + 2)) ;;
    2) echo -n $(($1 + 5)) ;;
    esac
}
stop_server
if SERVER_BODY_CAP_KIB=256 start_server "$server" "$stage"; then
    burst big 300 20
else
    fail "did not start again with a raised body cap"
fi

# Behind lighttpd, a sumbare_query responder killed by PID in the middle of a
# burst. lighttpd gives each of the four responders a socket of its own and
# hands a request to the least busy one, so at the moment of the kill the
# dead responder holds the request it answers and those lighttpd has queued
# on its socket: with 20 requests in flight, at most 20 / 4 + 1 = 6. Only
# those may fail; lighttpd starts the responder again, and every request
# after the burst is answered exactly.
responders_of() { # the PIDs of lighttpd's children running fcgi-bin/$1
    local pid
    for pid in $(ps -o pid= --ppid "${SERVER_GROUPS[0]}"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SERVER_SITE/fcgi-bin/$1" ] && echo "$pid"
    done
    return 0
}
burst_request_kill() {
    curl -s --max-time 20 -o "$work/burst-kill/$1.out" -w '%{http_code} %{content_type}' \
        "$SERVER_URL/cgi-bin/sumbare_query?a=$1&b=7"
}
if [ "$server" = lighttpd-fastcgi ]; then
    checks=$((checks + 1))
    before=$(responders_of sumbare_query | wc -l)
    victim=$(responders_of sumbare_query | head -n 1)
    dir="$work/burst-kill"
    mkdir -p "$dir"
    pids=() count=400 parallel=20 wrong=0
    for ((i = 1; i <= count; i++)); do
        burst_request_kill "$i" >"$dir/$i.status" &
        pids+=($!)
        [ "$i" -gt "$parallel" ] && wait "${pids[i - 1 - parallel]}"
        [ "$i" -eq 150 ] && kill -KILL "$victim"
    done
    for ((i = count - parallel; i < count; i++)); do wait "${pids[i]}"; done
    for ((i = 1; i <= count; i++)); do
        if [ "$(cat "$dir/$i.status")" != "200 text/html" ] || [ "$(cat "$dir/$i.out")" != $((i + 7)) ]; then
            wrong=$((wrong + 1))
        fi
    done
    echo "$server: killed responder $victim mid-burst: $wrong of $count requests failed (at most 6 may)"
    [ "$wrong" -le 6 ] || fail "killed responder: $wrong of $count requests failed, at most 6 may"
    # lighttpd notices the death and starts a new responder within a few seconds.
    for attempt in $(seq 1 50); do
        [ "$(responders_of sumbare_query | wc -l)" -ge "$before" ] && break
        sleep 0.1
    done
    checks=$((checks + 1))
    after=$(responders_of sumbare_query | wc -l)
    if [ "$after" -ne "$before" ] || responders_of sumbare_query | grep -x "$victim" >/dev/null; then
        fail "killed responder: $after of $before responders running afterwards, $victim not replaced"
    fi
    burst sums 100 20
fi
