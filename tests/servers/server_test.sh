#!/usr/bin/env bash
# Runs the request table and the bursts against one real web server serving
# an installed Sumora.
#   server_test.sh SERVER STAGE    starts SERVER over STAGE (a `cmake --install`
#                                  folder), tests it and stops it again
#   server_test.sh --at URL SERVER tests a Sumora that something else serves at
#                                  URL (a proxy, a container), whose programs see
#                                  the CGI environment SERVER sets
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/server_lib.sh"

at_url=
if [ "$1" = --at ]; then
    at_url=$2
    shift 2
fi
server=$1
stage=${2:-}
# The table's name for this server (a FastCGI kind answers as its server).
table_as=$(table_name "$server")
work=$(mktemp -d)
failures=0
checks=0
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL [$server] $*"
    failures=$((failures + 1))
}

# request METHOD PATH BODY OUT: sends one request, writes the response body
# to OUT and prints "STATUS CONTENT-TYPE".
request() {
    local method=$1 path=$2 body=$3 out=$4
    local args=(-s --max-time 10 -o "$out" -w '%{http_code} %{content_type}')
    case "$method" in
    GET) ;;
    HEAD) args+=(-I) ;;
    CHUNKED) args+=(-H 'Transfer-Encoding: chunked' --data-binary "@$body") ;;
    *) args+=(-X "$method" -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$body") ;;
    esac
    curl "${args[@]}" "$SERVER_URL$path"
}

# check_case METHOD PATH BODY EXPECTED: one row of the table.
check_case() {
    local method=$1 path=$2 body=$3 expected=$4
    local body_file="$work/body" out="$work/out" want="$work/want"
    if [ "$body" = - ]; then : >"$body_file"; else printf '%b' "$body" >"$body_file"; fi
    checks=$((checks + 1))
    local got
    got=$(request "$method" "$path" "$body_file" "$out")
    if [ "$got" != "200 text/html" ]; then
        fail "$method $path: got '$got', want '200 text/html'"
        return
    fi
    [ "$method" = HEAD ] && return
    printf '%b' "$expected" >"$want"
    cmp -s "$out" "$want" || fail "$method $path: body '$(head -c 200 "$out")', want '$(head -c 200 "$want")'"
}

run_table() {
    local servers method path body expected
    while IFS=$'\t' read -r servers method path body expected; do
        case "$servers" in '#'* | '') continue ;; esac
        [ "$servers" = '*' ] || [[ ",$servers," == *",$server,"* || ",$servers," == *",$table_as,"* ]] || continue
        check_case "$method" "$path" "$body" "$expected"
    done <"$here/cases.tsv"
}

# burst NAME COUNT PARALLEL: sends COUNT requests, PARALLEL at a time, made by
# burst_request_NAME I, and checks that each answer is its own.
burst() {
    local name=$1 count=$2 parallel=$3 i wrong=0 pids=()
    local dir="$work/burst-$name"
    mkdir -p "$dir"
    # Only the requests are waited for: the server is a child of this shell too.
    for ((i = 1; i <= count; i++)); do
        "burst_request_$name" "$i" >"$dir/$i.status" &
        pids+=($!)
        [ "$i" -gt "$parallel" ] && wait "${pids[i - 1 - parallel]}"
    done
    for ((i = count > parallel ? count - parallel : 0; i < count; i++)); do
        wait "${pids[i]}"
    done
    for ((i = 1; i <= count; i++)); do
        if [ "$(cat "$dir/$i.status")" != "200 text/html" ] ||
            [ "$(cat "$dir/$i.out")" != "$("burst_answer_$name" "$i")" ]; then
            wrong=$((wrong + 1))
        fi
    done
    checks=$((checks + 1))
    [ "$wrong" -eq 0 ] || fail "burst $name: $wrong of $count answers lost or wrong"
}

# Many requests at once: each answer must match its own numbers.
burst_request_sums() {
    curl -s --max-time 20 -o "$work/burst-sums/$1.out" -w '%{http_code} %{content_type}' \
        "$SERVER_URL/cgi-bin/sumbare_query?a=$1&b=1000"
}
burst_answer_sums() { echo -n $(($1 + 1000)); }

# Bodies the program leaves unread: a PUT, a POST to a query program, a body
# longer than the programs read. Every finished answer must still arrive.
burst_request_unread() {
    local kind=$(($1 % 3)) args=() url
    case $kind in
    0) args=(-X PUT --data-binary "a=$1&b=1") url="/cgi-bin/ajax/sumbare_either?a=1&b=1" ;;
    1) args=(--data-binary "a=$1&b=1") url="/cgi-bin/sumbare_query?a=$1&b=2" ;;
    2) args=(--data-binary "@$work/long-body") url="/cgi-bin/sumbare_body" ;;
    esac
    curl -s --max-time 20 -o "$work/burst-unread/$1.out" -w '%{http_code} %{content_type}' \
        -H 'Content-Type: application/x-www-form-urlencoded' "${args[@]}" "$SERVER_URL$url"
}
burst_answer_unread() {
    case $(($1 % 3)) in
    0) echo -n 0 ;;
    1) echo -n $(($1 + 2)) ;;
    2) echo -n 3 ;;
    esac
}

if [ -n "$at_url" ]; then
    SERVER_URL=$at_url
else
    start_server "$server" "$stage" || exit 1
fi
run_table
# 12 000 bytes: more than a program reads, less than nginx's body cap.
{ printf 'a=1&b=2&'; head -c 11992 /dev/zero | tr '\0' x; } >"$work/long-body"
burst sums 200 20
burst unread 300 20

# The FastCGI kinds' own checks: long unread bodies, a responder killed.
case "$server" in *-fastcgi*) [ -n "$at_url" ] || . "$here/fastcgi_checks.sh" ;; esac

echo "$server: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
