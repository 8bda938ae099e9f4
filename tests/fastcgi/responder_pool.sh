#!/usr/bin/env bash
# Starts and stops one resident FastCGI responder per program, each on a Unix
# socket at the path its program has under the install folder, so that
# `cgi-fcgi -bind -connect SOCKETS/NAME` reaches the responder of NAME.
#   responder_pool.sh start SOCKETS FCGI_DIR   FCGI_DIR: the installed responders
#   responder_pool.sh stop SOCKETS             stops them by PID and removes SOCKETS; fails if any
#                                              responder wrote to standard error
# spawn-fcgi (Debian's package of that name) creates each socket and puts it
# on the responder's descriptor 0; with -n it runs the responder in its own
# place, so the PID is the responder's and standard error stays open (forking,
# it would point the responder's standard error at /dev/null).
set -euo pipefail
action=$1 sockets=$2
programs=(sumbare_query sumbare_body ajax/sumbare_either sumpage_query sumpage_body)
log=$sockets/responders.log

# Whether process $1 still runs. A stopped responder whose parent (spawn-fcgi)
# is gone waits as a zombie until init reaps it, which counts as stopped.
running() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop_pool() {
    local pidfile pid attempt fcgi_dir
    fcgi_dir=$(cat "$sockets/fcgi_dir" 2>/dev/null) || fcgi_dir=
    for pidfile in "$sockets"/*.pid "$sockets"/ajax/*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        # Only a responder this pool started: a stale PID file from an
        # interrupted run may name a process that is something else by now.
        if [ -n "$pid" ] && [ -n "$fcgi_dir" ] &&
            [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$fcgi_dir"/* ]]; then
            kill -TERM "$pid" 2>/dev/null || true
            for attempt in $(seq 1 50); do
                running "$pid" || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        rm -f "$pidfile" "${pidfile%.pid}"
    done
}

case "$action" in
start)
    stop_pool 2>/dev/null || true
    mkdir -p "$sockets/ajax"
    : >"$log"
    fcgi_dir=$(cd "$3" && pwd -P)
    echo "$fcgi_dir" >"$sockets/fcgi_dir"
    for name in "${programs[@]}"; do
        setsid spawn-fcgi -n -s "$sockets/$name" -M 0600 -- "$fcgi_dir/$name" </dev/null >>"$log" 2>&1 &
        echo $! >"$sockets/$name.pid"
    done
    # Each socket exists once its spawn-fcgi has bound it.
    for name in "${programs[@]}"; do
        for attempt in $(seq 1 100); do
            [ -S "$sockets/$name" ] && break
            sleep 0.02
        done
        [ -S "$sockets/$name" ] || { echo "no responder on $sockets/$name" >&2; exit 1; }
    done
    ;;
stop)
    stop_pool
    # The responders never write to standard error: anything there (a
    # sanitizer's report, a message from libfcgi) is a failure.
    if [ -s "$log" ]; then
        cat "$log" >&2
        echo "the responders wrote the lines above to standard error" >&2
        exit 1
    fi
    rm -rf "$sockets"
    ;;
*)
    echo "usage: $0 start SOCKETS FCGI_DIR | stop SOCKETS" >&2
    exit 2
    ;;
esac
