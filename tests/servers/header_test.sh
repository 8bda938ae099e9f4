#!/usr/bin/env bash
# What a real web server sends around Sumora's answers, against the list in
# security_headers.tsv: the headers of the demo page, an answer page and a
# bare answer (each exactly once, exactly as listed), the bodies still byte
# for byte, the static files compressed for a client that asks and the
# programs' answers never, TRACE not answered, no version in Server or in an
# error page, and dotfiles and backup files planted in the document root not
# served.
#   header_test.sh SERVER STAGE      starts SERVER over STAGE, tests it, stops it
#   header_test.sh --at URL [--docroot DIR] [--cacert FILE] [--tls] SERVER
#                                    tests a Sumora served at URL; with DIR (the
#                                    folder URL serves the demo page from) it
#                                    plants the files there and removes them;
#                                    --tls also wants the HTTPS-only headers
# It ends with one SUMMARY line. BusyBox httpd cannot add a header: there the
# header checks are reported as SKIP, the rest still runs, and the test exits
# 77 (skipped) when nothing else failed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/servers/server_lib.sh
. "$here/server_lib.sh"

at_url='' docroot='' cacert='' tls=no
while [ "${1:-}" != "${1#--}" ]; do
    case "$1" in
    --at) at_url=$2; shift 2 ;;
    --docroot) docroot=$2; shift 2 ;;
    --cacert) cacert=$2; shift 2 ;;
    --tls) tls=yes; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
server=$1
stage=${2:-}
work=$(mktemp -d)
planted=()
failures=0 checks=0 skipped=0
cleanup() {
    local file
    for file in "${planted[@]}"; do rm -rf "$file"; done
    [ -n "$at_url" ] || stop_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL [$server] $*"
    failures=$((failures + 1))
}
skip() {
    echo "SKIP [$server] $*"
    skipped=$((skipped + 1))
}

# BusyBox relays the programs' header block and adds none of its own, and
# its config has no rule by file name.
sets_headers=yes refuses_files=yes
[ "$server" = busybox ] && sets_headers=no refuses_files=no

# fetch NAME PATH [CURL ARGS...]: the response to PATH, its headers in
# $work/NAME.head (names lower-cased, CR removed) and its body in
# $work/NAME.body; prints the status.
fetch() {
    local name=$1 path=$2
    shift 2
    local args=(-s --max-time 10 -D "$work/$name.raw" -o "$work/$name.body" -w '%{http_code}')
    [ -n "$cacert" ] && args+=(--cacert "$cacert")
    curl "${args[@]}" "$@" "$SERVER_URL$path" || true
    tr -d '\r' <"$work/$name.raw" | awk -F': ' 'NR > 1 && NF > 1 { $1 = tolower($1); print }' OFS=': ' \
        >"$work/$name.head"
}

# header NAME FIELD: every value of FIELD (lower case) in response NAME.
header() { sed -n "s/^$2: //p" "$work/$1.head"; }

# check_headers NAME KIND: response NAME carries the headers listed for all
# answers, for KIND (program or static) and, over TLS, for tls.
check_headers() {
    local name=$1 kind=$2 where line field value got count
    while IFS=$'\t' read -r where line; do
        case "$where" in '#'* | '') continue ;; esac
        [ "$where" = all ] || [ "$where" = "$kind" ] || { [ "$where" = tls ] && [ "$tls" = yes ]; } || continue
        field=${line%%: *} value=${line#*: }
        checks=$((checks + 1))
        if [ "$sets_headers" = no ]; then
            skip "$name: BusyBox httpd cannot set $field"
            continue
        fi
        got=$(header "$name" "${field,,}")
        count=$(header "$name" "${field,,}" | wc -l)
        if [ "$count" -ne 1 ] || [ "$got" != "$value" ]; then
            fail "$name: $field is '${got//$'\n'/' | '}' ($count times), want '$value' once"
        fi
    done <"$here/security_headers.tsv"
}

# No version in Server, and none in the given body (an error page).
check_no_version() {
    local name=$1 server_header
    server_header=$(header "$name" server)
    checks=$((checks + 1))
    [[ "$server_header" =~ [0-9] ]] && fail "$name: Server '$server_header' names a version"
    checks=$((checks + 1))
    grep -qE '(lighttpd|Apache|nginx|HAProxy|BusyBox)[/ ]v?[0-9]' "$work/$name.body" &&
        fail "$name: the body names a version: '$(head -c 200 "$work/$name.body")'"
}

# check_answer NAME PATH KIND WANT_FILE [CURL ARGS...]: status 200, exactly
# the bytes of WANT_FILE, the headers for KIND, no version.
check_answer() {
    local name=$1 path=$2 kind=$3 want=$4 status
    shift 4
    status=$(fetch "$name" "$path" "$@")
    checks=$((checks + 1))
    [ "$status" = 200 ] || fail "$name: GET $path gave status $status, want 200"
    checks=$((checks + 1))
    cmp -s "$work/$name.body" "$want" ||
        fail "$name: GET $path answered '$(head -c 200 "$work/$name.body")', want the bytes of $want"
    check_headers "$name" "$kind"
    check_no_version "$name"
}

if [ -n "$at_url" ]; then
    SERVER_URL=$at_url
else
    start_server "$server" "$stage" || exit 1
    docroot=$SERVER_SITE/www
fi

printf '7' >"$work/want-bare"
printf 'Welcome to Sumora: THE Internet addition portal.\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n' \
    >"$work/want-page"
check_answer demo-page / static "$top/www/index.html"
check_answer stylesheet /sumora.css static "$top/www/sumora.css"
check_answer answer-page '/cgi-bin/sumpage_query?first=3&second=4' program "$work/want-page"
check_answer bare-answer '/cgi-bin/sumbare_query?a=3&b=4' program "$work/want-bare"
# A client that accepts gzip gets the programs' bytes as they are.
check_answer bare-answer-gzip '/cgi-bin/ajax/sumbare_either?a=3&b=4' program "$work/want-bare" \
    -H 'Accept-Encoding: gzip'
checks=$((checks + 1))
[ -z "$(header bare-answer-gzip content-encoding)" ] ||
    fail "a program's answer came with Content-Encoding '$(header bare-answer-gzip content-encoding)'"

# The static files come compressed to a client that accepts gzip, and unpack
# to their exact bytes.
for file in index.html sumora.css sumora.js; do
    name=gzip-$file
    status=$(fetch "$name" "/$file" -H 'Accept-Encoding: gzip')
    checks=$((checks + 1))
    if [ "$sets_headers" = no ]; then
        skip "$file: BusyBox httpd cannot compress"
        continue
    fi
    if [ "$status" != 200 ] || [ "$(header "$name" content-encoding)" != gzip ]; then
        fail "/$file with Accept-Encoding gzip: status $status, Content-Encoding '$(header "$name" content-encoding)'"
        continue
    fi
    checks=$((checks + 1))
    gzip -dc <"$work/$name.body" | cmp -s - "$top/www/$file" || fail "/$file gzip does not unpack to the file"
    checks=$((checks + 1))
    header "$name" vary | grep -qi 'accept-encoding' || fail "/$file compressed without Vary: Accept-Encoding"
done

# TRACE would echo the request's headers (cookies, credentials) back.
trace_status=$(fetch trace / -X TRACE -H 'X-Sumora-Trace: echoed')
checks=$((checks + 1))
if [ "$trace_status" = 200 ] || grep -q 'X-Sumora-Trace' "$work/trace.body"; then
    fail "TRACE / answered $trace_status: '$(head -c 200 "$work/trace.body")'"
fi
check_no_version trace

# Files that are not Sumora's, as an editor, a version control checkout or a
# careless copy leaves them beside the page.
dotfile_statuses=not-planted
if [ -n "$docroot" ]; then
    plant() { # plant PATH: a file whose content must never come back
        mkdir -p "$(dirname "$docroot/$1")"
        [ -e "$docroot/$1" ] && { echo "$docroot/$1 exists already" >&2; exit 1; }
        printf 'planted secret %s\n' "$1" >"$docroot/$1"
        planted+=("$docroot/$1")
    }
    plant .git/HEAD
    planted=("${planted[@]/%\/HEAD/}") # remove the whole .git folder afterwards
    for file in .env index.html~ index.html.bak index.html.orig index.html.swp .index.html.swp; do
        plant "$file"
    done
    dotfile_statuses=
    for file in .git/HEAD .env index.html~ index.html.bak index.html.orig index.html.swp .index.html.swp; do
        status=$(fetch planted "/$file")
        dotfile_statuses+="$status "
        checks=$((checks + 1))
        if [ "$status" = 200 ] || grep -q 'planted secret' "$work/planted.body"; then
            if [ "$refuses_files" = no ]; then
                skip "the planted /$file: BusyBox httpd cannot refuse a file by its name"
            else
                fail "the planted /$file was served (status $status)"
            fi
        fi
        check_no_version planted
    done
    dotfile_statuses=$(tr ' ' '\n' <<<"$dotfile_statuses" | sort -u | xargs | tr ' ' ,)
fi

sent=$(awk -F'\t' '!/^#/ && NF == 2 { split($2, f, ": "); print tolower(f[1]) }' "$here/security_headers.tsv" |
    sort -u | while read -r field; do
        grep -qh "^$field: " "$work/demo-page.head" "$work/bare-answer.head" && echo "$field"
    done | xargs)
echo "SUMMARY $server: headers sent: ${sent:-none}; TRACE: $trace_status;" \
    "dotfiles/backups: ${dotfile_statuses}; Server: '$(header bare-answer server)'"
echo "$server headers: $((checks - failures - skipped)) passed, $failures failed, $skipped skipped"
[ "$failures" -eq 0 ] || exit 1
if [ "$skipped" -gt 0 ]; then
    echo "SKIP: $skipped checks cannot pass on $server: it cannot set or compress response headers, nor refuse files by name"
    exit 77
fi
