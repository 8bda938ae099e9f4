#!/usr/bin/env bash
# Sends large, chunked, slow and stalled request bodies (body_cases.tsv) to
# one real web server serving an installed Sumora, and has Node's own HTTP
# clients ask it for the README's worked examples.
#   body_test.sh SERVER STAGE    starts SERVER over STAGE (a `cmake --install`
#                                folder), tests it and stops it again
# Prints each group's outcomes and the answers lost per group; fails on any
# lost answer and on any outcome other than the one the table expects.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/server_lib.sh"
. "$here/../../scripts/packages.sh"

server=$1
stage=$2
case "$server" in
lighttpd) need_packages lighttpd ;;
apache-cgid | apache-cgi) need_packages apache2 ;;
nginx) need_packages nginx fcgiwrap ;;
busybox) need_packages busybox ;;
esac
need_command node nodejs

work=$(mktemp -d)
failures=0
lost_total=0
lost_by_group=()
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL [$server] $*"
    failures=$((failures + 1))
}

# lighttpd and nginx read a chunked body whole and pass its length; Apache
# and BusyBox pass it without CONTENT_LENGTH.
passes_chunked_length() { [ "$server" = lighttpd ] || [ "$server" = nginx ]; }

# expect_answer PATH DECLARED SENT FRAMING OUT: writes to OUT the body of
# what the installed program answers to the request, run directly with the
# CGI environment this server gives it.
expect_answer() {
    local path=$1 declared=$2 sent=$3 framing=$4 out=$5
    local program=${path%%\?*} query='' body="$work/expect-body"
    [[ "$path" == *\?* ]] && query=${path#*\?}
    # The programs never read past 8191 bytes: the head of the body will do.
    local head=$((sent < 16384 ? sent : 16384))
    { printf 'a=3&b=4&'; head -c $((head - 8)) /dev/zero | tr '\0' x; } >"$body"
    local env=(REQUEST_METHOD=POST "QUERY_STRING=$query")
    if [ "$framing" = length ]; then
        env+=("CONTENT_LENGTH=$declared")
    elif passes_chunked_length; then
        env+=("CONTENT_LENGTH=$sent")
    fi
    env -i "${env[@]}" "$stage$program" <"$body" | sed '1,/^$/d' >"$out"
}

# curl_send PATH DECLARED FRAMING COUNT EXPECTED_FILE: COUNT concurrent curl
# uploads of the whole body as fast as the server takes it, with outcomes
# named as body_client.mjs names them. curl keeps what the server answered
# even when the server then closes on the rest of the body (exit 55), which
# a Node socket would lose.
curl_send() {
    local path=$1 declared=$2 framing=$3 count=$4 want=$5 i
    local body="$work/body-$declared" args=(-H 'Content-Type: application/x-www-form-urlencoded')
    [ "$framing" = chunked ] && args+=(-H 'Transfer-Encoding: chunked')
    local out="$work/curl-$BASHPID"
    for ((i = 0; i < count; i++)); do
        (
            code=$(curl -s --max-time 30 -o "$out-$i" -w '%{http_code}' "${args[@]}" \
                --data-binary "@$body" "$SERVER_URL$path")
            rc=$?
            if [ "$rc" -ne 0 ] && [ "$rc" -ne 55 ]; then
                echo "lost-curl-exit-$rc-status-$code"
            elif [ "$code" = 200 ]; then
                cmp -s "$out-$i" "$want" && echo answer || echo lost-wrong-body
            elif [[ "$code" =~ ^(400|408|413)$ ]]; then
                echo "refused-$code"
            else
                echo "lost-status-$code"
            fi
        ) &
    done
    wait
    rm -f "$out"-*
}

# run_group NAME: starts every line of the group at once, then checks each.
# Whole bodies sent at once go with curl, paced and stalled ones with
# body_client.mjs.
run_group() {
    local group=$1 name servers path declared sent framing pace count expected
    local rows=() pids=() i=0 lost=0
    while IFS=$'\t' read -r name servers path declared sent framing pace count expected; do
        case "$name" in '#'* | '') continue ;; esac
        [ "$name" = "$group" ] || continue
        [ "$servers" = '*' ] || [[ ",$servers," == *",$server,"* ]] || continue
        expect_answer "$path" "$declared" "$sent" "$framing" "$work/want-$i"
        if [ "$pace" = 0 ] && [ "$sent" = "$declared" ]; then
            # Written before any upload of the group starts: they may share it.
            [ -f "$work/body-$declared" ] ||
                { printf 'a=3&b=4&'; head -c $((declared - 8)) /dev/zero | tr '\0' x; } >"$work/body-$declared"
            curl_send "$path" "$declared" "$framing" "$count" "$work/want-$i" |
                sort | uniq -c | awk '{ print $2, $1 }' >"$work/got-$i" &
        else
            node "$here/body_client.mjs" send "$SERVER_URL" "$path" "$declared" "$sent" \
                "$framing" "$pace" "$count" "$work/want-$i" >"$work/got-$i" 2>&1 &
        fi
        pids+=($!)
        rows+=("$path	$declared	$sent	$framing	$pace	$count	$expected")
        i=$((i + 1))
    done <"$here/body_cases.tsv"
    # Only the clients are waited for: the server is a child of this shell too.
    local status=()
    for ((i = 0; i < ${#pids[@]}; i++)); do
        wait "${pids[i]}"
        status+=($?)
    done

    local outcome n want label
    for ((i = 0; i < ${#rows[@]}; i++)); do
        IFS=$'\t' read -r path declared sent framing pace count expected <<<"${rows[i]}"
        label="$group: $path, $sent of $declared bytes, $framing, "
        [ "$pace" = 0 ] && label+="at once" || label+="1 KiB per $pace ms"
        label+=", $count concurrent"
        want=$expected
        [[ "$want" =~ ^[0-9]+$ ]] && want=refused-$want
        if [ "${status[i]}" -ne 0 ]; then
            fail "$label: the client failed: $(head -c 600 "$work/got-$i")"
            continue
        fi
        echo "[$server] $label: $(tr '\n' ' ' <"$work/got-$i")"
        local seen=0
        while read -r outcome n; do
            [ -n "$outcome" ] || continue
            [[ "$n" =~ ^[0-9]+$ ]] || { fail "$label: client said '$outcome $n'"; continue; }
            seen=$((seen + n))
            case "$outcome" in
            lost-*) lost=$((lost + n)) ;;
            "$want") ;;
            *) fail "$label: $n times $outcome, want $want" ;;
            esac
        done <"$work/got-$i"
        [ "$seen" -eq "$count" ] || fail "$label: $seen outcomes for $count requests"
        if [ "$want" = none ]; then
            echo "KNOWN LIMITATION [$server] $label: neither an answer nor a refusal while the client stays"
        fi
    done
    [ "$lost" -eq 0 ] || fail "$group: $lost answers lost"
    lost_total=$((lost_total + lost))
    lost_by_group+=("$group $lost")
}

# Node's HTTP parser wants every header line to end in CR LF. BusyBox relays
# the programs' own header lines, which end in "\n", so Node refuses its
# responses; every other server writes a header block of its own.
check_strict_clients() {
    local client path result
    while read -r client path result; do
        echo "[$server] node $client $path: $result"
        if [ "$server" = busybox ]; then
            [[ "$result" == refused* ]] || fail "node $client $path: got '$result', want a refusal"
        else
            [ "$result" = answer ] || fail "node $client $path: got '$result', want the exact answer"
        fi
    done < <(node "$here/body_client.mjs" strict "$SERVER_URL" 2>&1)
}

start_server "$server" "$stage" || exit 1
check_strict_clients
for group in big slow-large slow-50 slow-100 slow-150; do run_group "$group"; done
# nginx keeps a body within its cap in memory: none of the 15 KiB bodies
# above may have gone to a temporary file (each would log a warning).
if [ "$server" = nginx ] && grep -q 'buffered to a temporary file' "$SERVER_RUN/nginx-error.log"; then
    fail "nginx buffered a body within the cap to a temporary file"
fi
stop_server

# A stalled body lasts until the server's body timeout: by default 20 s plus
# 1 s per 500 bytes received under Apache, 60 s under lighttpd
# (server.max-read-idle) and nginx (client_body_timeout). The stalled group
# runs against the same config with a 2 s timeout, which the client outwaits,
# and gets the same refusal as with the shipped one: lighttpd's and nginx's
# own, and for Apache its Timeout, which bounds each read and so comes before
# mod_reqtimeout's. BusyBox has no such timeout.
# shellcheck disable=SC2034 # read by render_config in server_lib.sh
case "$server" in
lighttpd) SERVER_EXTRA_CONFIG='server.max-read-idle = 2' ;;
apache-cgid | apache-cgi) SERVER_EXTRA_CONFIG='Timeout 2' ;;
nginx) SERVER_EXTRA_HTTP_CONFIG='client_body_timeout 2s;' ;;
esac
start_server "$server" "$stage" || exit 1
run_group stalled
stop_server

echo "$server: answers lost: $lost_total (by group: ${lost_by_group[*]})"
echo "$server: $failures failed"
[ "$failures" -eq 0 ]
