#!/usr/bin/env bash
# The systemd socket and service units of deploy/systemd/, which cannot run
# here (systemd is not the init system of a build machine or a container):
#   1. `systemd-analyze verify` on an instance of each program, with the
#      install prefix of ExecStart= set to FCGI_DIR; any message fails the
#      test. Skipped (77) where systemd-analyze is missing.
#   2. `systemd-analyze security` of the service: exposure at most 2.0.
#   3. The service's ExecStart run for real with the unit's environment and
#      two workers, the listening socket on descriptor 0 (spawn-fcgi -n makes
#      that socket; systemd would pass it with LISTEN_FDS): it answers, a
#      worker killed by PID is started again, and SIGTERM ends it with exit
#      status 0 and all its workers.
#   systemd_units_test.sh FCGI_DIR    FCGI_DIR: the installed fcgi-bin/
set -euo pipefail
units="$(cd "$(dirname "$0")/../../deploy/systemd" && pwd)"
fcgi_dir=$1
work=$(mktemp -d /tmp/sumora-units.XXXXXX)
pool=
cleanup() {
    if [ -n "$pool" ]; then kill -KILL -- "-$pool" 2>/dev/null || true; wait "$pool" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed, the units are not checked"
    exit 77
fi
cp "$units"/sumora-fcgi@.socket "$work/"
# The prefix the unit leaves to the admin (CHANGE), set to the stage's.
sed "s|^ExecStart=/srv/sumora/fcgi-bin/|ExecStart=$fcgi_dir/|" "$units"/sumora-fcgi@.service >"$work/sumora-fcgi@.service"
grep -q "^ExecStart=$fcgi_dir/%I\$" "$work/sumora-fcgi@.service" ||
    { echo "FAIL: ExecStart= is not the responder itself under /srv/sumora/fcgi-bin/"; exit 1; }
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

exposure=$(cd "$work" && systemd-analyze security --offline=yes --threshold=20 sumora-fcgi@sumbare_query.service 2>&1) || {
    echo "FAIL: systemd-analyze security: exposure above 2.0:"
    echo "$exposure" | tail -3
    exit 1
}
echo "systemd-analyze security: $(echo "$exposure" | grep -o 'Overall exposure level.*')"

# ExecStart as systemd would run it: %I the instance, the unit's
# Environment= lines, two workers.
exec_start=$(sed -n 's/^ExecStart=//p' "$work/sumora-fcgi@.service" | sed 's/%I/sumbare_query/g')
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$work/sumora-fcgi@.service")
socket="$work/sumbare_query.sock"
set -m
env "${unit_env[@]}" SUMORA_FCGI_WORKERS=2 \
    spawn-fcgi -n -s "$socket" -M 0600 -- "$exec_start" </dev/null >"$work/pool.log" 2>&1 &
pool=$!
set +m
# The responder's own workers: spawn-fcgi -n runs it as this very PID.
workers() { cat "/proc/$pool/task/$pool/children" 2>/dev/null || true; }
wait_for_workers() {
    local _
    for _ in $(seq 1 50); do
        [ "$(workers | wc -w)" -eq "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
answer() { env -i QUERY_STRING="a=$1&b=1" cgi-fcgi -bind -connect "$socket"; }
wait_for_workers 2 || { echo "FAIL: the responder did not start two workers"; exit 1; }
want=$'Content-type: text/html\nContent-length: 1\n\n4'
[ "$(answer 3)" = "$want" ] || { echo "FAIL: no exact answer from the responder"; exit 1; }
victim=$(workers | awk '{ print $1 }')
kill -KILL "$victim"
replaced=
for _ in $(seq 1 50); do
    if [ "$(workers | wc -w)" -eq 2 ] && ! workers | grep -qw "$victim"; then replaced=1; break; fi
    sleep 0.1
done
[ -n "$replaced" ] || { echo "FAIL: a killed worker was not started again"; exit 1; }
for _ in 1 2 3 4; do
    [ "$(answer 3)" = "$want" ] || { echo "FAIL: no exact answer after the restart"; exit 1; }
done
grep -q '^<4>worker .* signal 9' "$work/pool.log" ||
    { echo "FAIL: the killed worker is not in the log at warning priority:"; cat "$work/pool.log"; exit 1; }
remaining=$(workers)
kill -TERM "$pool"
status=0
wait "$pool" || status=$?
pool=
[ "$status" -eq 0 ] || { echo "FAIL: SIGTERM ended the responder with status $status"; exit 1; }
for pid in $remaining; do
    if kill -0 "$pid" 2>/dev/null; then echo "FAIL: worker $pid outlived SIGTERM"; exit 1; fi
done
echo "ExecStart: two workers answered, a killed one was started again, SIGTERM ended all with status 0"
