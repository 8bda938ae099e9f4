#!/usr/bin/env bash
# Failover behind HAProxy: 4 Sumora hosts, 64 client connections for a fixed
# time, and half way one host fails, by SIGKILL of its process group (lighttpd
# and the programs or responders it runs) or by its network link going down.
# For each fault and each client kind (GET, POST, POST with its body in a
# packet after the headers) not one answer may be lost or wrong. Then the host
# comes back and must rejoin the pool: HAProxy marks it up and sends it
# requests again.
#   failover_test.sh STAGE [MODE]   STAGE: a `cmake --install` folder
#                                   MODE: cgi (default) or fastcgi hosts
# FAILOVER_SECONDS sets the length of each run (default 7).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/haproxy/testbed_lib.sh
. "$here/testbed_lib.sh"
stage=$1
TESTBED_MODE=${2:-cgi}
seconds=${FAILOVER_SECONDS:-7}
hosts=4

testbed_require
command -v node >/dev/null 2>&1 || testbed_skip "node is not installed"
testbed_up "$stage" "$hosts"

failures=0
results=()

# rejoin I: host I is back in the pool when HAProxy reports it up and a burst
# of requests reaches it.
rejoin() {
    local i=$1 before after n
    wait_host_status "$i" UP 15 || return 1
    before=$(host_stat "$i" stot)
    for n in $(seq 1 40); do
        curl -s -o /dev/null --max-time 5 "$TESTBED_URL/cgi-bin/sumbare_query?$n&1"
    done
    after=$(host_stat "$i" stot)
    [ "$after" -gt "$before" ] || { echo "host $i gets no requests after rejoining" >&2; return 1; }
}

run=0
for fault in kill link-down; do
    for kind in get post split; do
        host=$((run % hosts + 1))
        run=$((run + 1))
        retries_before=$(host_stat "$host" wretr)
        out=$TESTBED_WORK/client-$fault-$kind
        node "$here/load_client.mjs" --port "$TESTBED_HTTP_PORT" --kind "$kind" \
            --seconds "$seconds" --connections 64 >"$out" 2>"$out.err" &
        client=$!
        sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 }')"
        fault_at=$(date +%s%N)
        case $fault in
        kill) host_sigkill "$host" ;;
        link-down) link_down "$host" ;;
        esac
        # How long HAProxy kept the host in the pool, to a tenth of a second.
        marked_down_ms=never
        if wait_host_status "$host" DOWN 5; then
            marked_down_ms=$((($(date +%s%N) - fault_at) / 1000000))
        fi
        client_status=0
        wait "$client" || client_status=$?
        line=$(cat "$out")
        cat "$out.err" >&2
        down_status=$(host_stat "$host" status)
        case $fault in
        kill)
            host_kill "$host"
            # The whole host died: its responders were in its process group.
            if [ "$TESTBED_MODE" = fastcgi ] && host_runs "$host" "$TESTBED_SITE/fcgi-bin/sumbare_query"; then
                echo "FAIL: host $host's responders outlived the SIGKILL of its process group"
                failures=$((failures + 1))
            fi
            host_start "$host"
            ;;
        link-down) link_up "$host" ;;
        esac
        rejoined=yes
        rejoin "$host" || rejoined=no
        results+=("$fault host$host: $line retries_on_host=$(($(host_stat "$host" wretr) - retries_before)) marked=$down_status down_after_ms=$marked_down_ms rejoined=$rejoined")
        echo "${results[-1]}"
        if [ "$client_status" -ne 0 ] || [ "$rejoined" != yes ] || [ "$down_status" = UP ]; then
            echo "FAIL: $fault of host $host with $kind clients"
            failures=$((failures + 1))
        fi
    done
done

echo
echo "failover, $hosts $TESTBED_MODE hosts, 64 connections, ${seconds}s per run, the fault at half time:"
printf '  %s\n' "${results[@]}"
[ "$failures" -eq 0 ] || { testbed_logs; exit 1; }
echo "failover ($TESTBED_MODE hosts): all ${#results[@]} runs lost nothing and every host rejoined"
