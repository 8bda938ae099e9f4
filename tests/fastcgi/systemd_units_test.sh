#!/usr/bin/env bash
# The systemd socket and service units of deploy/systemd/, which cannot run
# here (systemd is not the init system of a build machine or a container):
#   1. `systemd-analyze verify` on an instance of each program; any message
#      fails the test. Skipped (77) where systemd-analyze is missing.
#   2. The service's ExecStart line run for real, with the listening socket
#      on descriptor 0 as StandardInput=socket gives it (spawn-fcgi -n makes
#      that socket): its responders answer, one killed by PID is started
#      again, and all end on SIGTERM.
#   systemd_units_test.sh FCGI_DIR    FCGI_DIR: the installed fcgi-bin/
set -euo pipefail
units="$(cd "$(dirname "$0")/../../deploy/systemd" && pwd)"
fcgi_dir=$1
work=$(mktemp -d /tmp/sumora-units.XXXXXX)
pool=
cleanup() {
    if [ -n "$pool" ]; then kill -KILL -- "-$pool" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed, the units are not checked"
    exit 77
fi
cp "$units"/sumora-fcgi@.socket "$units"/sumora-fcgi@.service "$work/"
checked=()
for instance in sumbare_query sumbare_body ajax-sumbare_either sumpage_query sumpage_body; do
    for kind in socket service; do
        ln -s "sumora-fcgi@.$kind" "$work/sumora-fcgi@$instance.$kind"
        checked+=("$work/sumora-fcgi@$instance.$kind")
    done
done
messages=$(cd "$work" && systemd-analyze verify --man=no "${checked[@]}" 2>&1) || {
    echo "FAIL: systemd-analyze verify: $messages"
    exit 1
}
if [ -n "$messages" ]; then
    echo "FAIL: systemd-analyze verify says: $messages"
    exit 1
fi
echo "systemd-analyze verify: ${#checked[@]} units, no message"

# ExecStart as systemd would run it: the continued lines joined, %I the
# instance, the unit's environment.
exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$units/sumora-fcgi@.service" |
    sed -e 's/^ExecStart=//' -e 's/\\$//' | tr -d '\n' | sed 's/%I/sumbare_query/g')
eval "set -- $exec_start"
socket="$work/sumbare_query.sock"
set -m
SUMORA_RESPONDERS=2 SUMORA_FCGI_DIR=$fcgi_dir \
    spawn-fcgi -n -s "$socket" -M 0600 -- "$@" </dev/null >"$work/pool.log" 2>&1 &
pool=$!
set +m
members() { ps -eo pid=,pgid= | awk -v group="$pool" '$2 == group { print $1 }'; }
responders() { # the pool's responders, by their program
    local pid
    for pid in $(members); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$fcgi_dir/sumbare_query" ] && echo "$pid"
    done
    return 0
}
wait_for_count() {
    local attempt
    for attempt in $(seq 1 50); do
        [ "$(responders | wc -l)" -eq "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
answer() { env -i QUERY_STRING="a=$1&b=1" cgi-fcgi -bind -connect "$socket"; }
wait_for_count 2 || { echo "FAIL: the pool did not start two responders"; exit 1; }
want=$'Content-type: text/html\nContent-length: 1\n\n4'
[ "$(answer 3)" = "$want" ] || { echo "FAIL: no exact answer from the pool"; exit 1; }
victim=$(responders | sed -n 1p)
kill -KILL "$victim"
sleep 1.5
if ! wait_for_count 2 || responders | grep -x "$victim" >/dev/null; then
    echo "FAIL: a killed responder was not started again"
    exit 1
fi
for i in 1 2 3 4; do
    [ "$(answer 3)" = "$want" ] || { echo "FAIL: no exact answer after the restart"; exit 1; }
done
kill -TERM -- "-$pool"
for attempt in $(seq 1 50); do
    [ -z "$(members)" ] && break
    sleep 0.1
done
[ -z "$(members)" ] || { echo "FAIL: the pool outlived SIGTERM"; exit 1; }
pool=
echo "ExecStart: two responders answered, a killed one was started again, SIGTERM ended all"
