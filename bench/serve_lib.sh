# shellcheck shell=bash
# Sourced by bench/run: web servers started through the tests' harness
# (tests/harness/serve.py, the kinds of tests/harness/servers.py).
#   serve NAME KIND SITE [serve.py options...]
#       starts KIND over a copy of SITE (a `cmake --install` folder) and sets
#       SERVER_URL, SERVER_SITE (the copy) and SERVER_RUN (its runtime
#       folder); NAME names the ready file in $out (or /tmp)
#   stop_servers   stops every server serve started, by PID: serve.py stops
#                  its server's process groups and pools on SIGTERM

serve_pids=()
serve() {
    local ready=${out:-/tmp}/serve-$1.$$.ready attempt
    shift
    rm -f "$ready"
    /usr/bin/python3 tests/harness/serve.py "$@" --ready "$ready" >/dev/null &
    serve_pids+=($!)
    for attempt in $(seq 1 300); do
        [ -e "$ready" ] && break
        kill -0 "$!" 2>/dev/null || { echo "$1 did not start" >&2; return 1; }
        sleep 0.1
    done
    [ -e "$ready" ] || { echo "$1 did not start within 30 s" >&2; return 1; }
    read -r SERVER_URL SERVER_SITE SERVER_RUN <"$ready"
    rm -f "$ready"
}

stop_servers() {
    local pid
    for pid in "${serve_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${serve_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    serve_pids=()
}
