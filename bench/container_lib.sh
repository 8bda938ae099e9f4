# shellcheck shell=bash
# Sourced by bench/container, bench/container_fastcgi and bench/container_cpus,
# from the top of the tree: this machine's podman flags and the check that
# podman runs here (the container tests' own, tests/container/podman_here.py),
# a free loopback port and a bounded wait for a URL.

# shellcheck disable=SC2034 # used by the scripts that source this
mapfile -t PODMAN_HERE_FLAGS < <(/usr/bin/python3 tests/container/podman_here.py flags)

# podman_usable: succeeds when podman can run containers here; otherwise
# prints why.
podman_usable() { /usr/bin/python3 tests/container/podman_here.py usable; }

# free_port: a TCP port on loopback free at the time of asking.
free_port() {
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests")
from harness.procs import free_port
print(free_port())'
}

# wait_for_url URL: succeeds once URL answers 2xx, fails after 10 s.
wait_for_url() {
    local i
    for ((i = 0; i < 100; i++)); do
        curl -sf --max-time 2 -o /dev/null "$1" && return 0
        sleep 0.1
    done
    return 1
}
