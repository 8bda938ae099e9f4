#!/usr/bin/env bash
# Starts Sumora's FastCGI responders with spawn-fcgi (Debian's spawn-fcgi):
# for each program one responder on a Unix socket, with COUNT worker
# processes (SUMORA_FCGI_WORKERS) that it keeps running, for a web server
# that does not start them itself (nginx, Apache httpd).
#   spawn-fcgi-pool.sh PREFIX RUN [COUNT [USER GROUP]]
#     PREFIX  the install prefix (its fcgi-bin/ holds the responders)
#     RUN     a folder for the sockets and PID files: RUN/fcgi/NAME.sock and
#             NAME.pid, NAME as under fcgi-bin/ (ajax/sumbare_either.sock)
#     COUNT   worker processes per program, 1 to 64 (default 4)
#     USER GROUP, when started as root: the responders run as USER, and each
#             socket belongs to USER and to GROUP, the web server's group,
#             with mode 0660: only the web server may connect.
#             RUN/fcgi (and its ajax/) then belongs to USER and GROUP with
#             mode 0750: the web server's group may pass, nobody else.
# Each answers its figures at the path /fcgi-status/NAME and "pong" at
# /fcgi-ping/NAME (SUMORA_FCGI_STATUS_PATH, SUMORA_FCGI_PING_PATH), which
# the shipped web server configs pass on from the operator's addresses only.
# Each responder is a process of its own (spawn-fcgi detaches it) and stops
# its workers with it; stop them all by the PIDs in the PID files, one per
# line (SIGTERM: each finishes the requests it has begun, then exits):
#   kill $(cat RUN/fcgi/*.pid RUN/fcgi/ajax/*.pid)
# For a service manager, see deploy/systemd/ instead.
set -euo pipefail
prefix=$1 run=$2 count=${3:-4}
owner=() folder=()
if [ "$(id -u)" -eq 0 ] && [ $# -ge 5 ]; then
    owner=(-u "$4" -g "$5" -U "$4" -G "$5")
    folder=(-o "$4" -g "$5" -m 0750)
fi
mkdir -p "$run"
install -d "${folder[@]}" "$run/fcgi" "$run/fcgi/ajax"
for name in sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body; do
    SUMORA_FCGI_WORKERS=$count SUMORA_FCGI_STATUS_PATH=/fcgi-status/$name SUMORA_FCGI_PING_PATH=/fcgi-ping/$name \
        spawn-fcgi -s "$run/fcgi/$name.sock" -M 0660 "${owner[@]}" \
        -P "$run/fcgi/$name.pid" -- "$prefix/fcgi-bin/$name" >/dev/null
    # spawn-fcgi ends the last PID without a newline: end it, so that the
    # files can be read one after the other (cat) without joining two PIDs.
    # shellcheck disable=SC1003 # sed's append command, not an escape
    sed -i -e '$a\' "$run/fcgi/$name.pid"
done
