# shellcheck shell=bash
# Sourced by server_test.sh for a FastCGI kind, after the table and the
# bursts, with the server running its shipped config: long bodies left
# unread, and behind lighttpd a responder killed in the middle of a burst.

# 100 KiB, far over the shipped 16 KiB cap.
{ printf 'a=5&b=6&'; head -c $((100 * 1024 - 8)) /dev/zero | tr '\0' x; } >"$work/big-body"

# The shipped cap refuses the 100 KiB body before any responder sees it.
checks=$((checks + 1))
refused=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' --data-binary "@$work/big-body" \
    "$SERVER_URL/cgi-bin/sumbare_query?a=1&b=2")
[ "$refused" = 413 ] || fail "a 100 KiB POST under the shipped cap: got $refused, want 413"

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
