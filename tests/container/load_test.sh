#!/usr/bin/env bash
# The image under load within its own memory limit: builds it with
# container/build, runs it with podman under the Kubernetes example's memory
# limit (deploy/kubernetes.yaml), and sends it 256 connections at once, far
# more than its concurrency ceiling, for LOAD_SECONDS (default 15) seconds.
# Every request must get its exact answer or the server's refusal (503), none
# may be lost, no process of the container may be killed by the OOM killer
# (the memory cgroup's own count), lighttpd must log no program killed, and
# the container must still be up and healthy afterwards. Prints the cgroup's
# peak memory, which docs/container.md quotes. Exit 77 when podman cannot run.
#   load_test.sh BUILD_DIR [--fastcgi]    --fastcgi: the FastCGI variant
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build_dir=$(cd "$1" && pwd)
variant=${2:-}
. "$top/scripts/packages.sh"
. "$here/podman_here.sh"
. "$top/tests/servers/server_lib.sh" # free_port, wait_for_url

need_packages buildah podman runc slirp4netns curl python3-yaml
need_command node nodejs

skip_unless_podman_usable

connections=256
seconds=${LOAD_SECONDS:-15}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
image="localhost/sumora-load:$version-test$$"
container="sumora-load-test-$$"
work=$(mktemp -d /tmp/sumora-load-test.XXXXXX)
. "$here/../check_lib.sh" # check, equals; failures and checks start at 0
cleanup() {
    podman rm -f -t 0 "$container" >/dev/null 2>&1
    podman rmi -f "$image" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


build_flags=()
[ "$variant" = --fastcgi ] && build_flags=(--fastcgi)
echo "building $image ${build_flags[*]}"
if ! "$top/container/build" "${build_flags[@]}" --build-dir "$build_dir" --tag "$image" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "FAIL container/build ${build_flags[*]}"
    exit 1
fi

# The example's memory limit, which both images must hold to: a Kubernetes
# quantity in Mi (the example uses no other unit).
limit_mib=$(python3 "$here/example_manifest.py" "$top/deploy/kubernetes.yaml" memory-mib) || exit 1
limit=${limit_mib}Mi

# Swap as large as the limit itself means none: the limit is on memory alone.
port=$(free_port)
url="http://127.0.0.1:$port"
if ! podman run -d --name "$container" "${PODMAN_HERE_FLAGS[@]}" \
    --memory "${limit_mib}m" --memory-swap "${limit_mib}m" \
    --read-only --read-only-tmpfs=false -p "127.0.0.1:$port:8080" "$image" >"$work/run.log" 2>&1; then
    cat "$work/run.log"
    if grep -qi 'oci runtime\|runc\|cgroup' "$work/run.log"; then
        echo "SKIP: podman cannot start a container on this machine"
        exit 77
    fi
    echo "FAIL podman run"
    exit 1
fi
if ! wait_for_url "$url/cgi-bin/sumbare_query?1&1"; then
    podman logs "$container"
    echo "FAIL the container did not answer on $url"
    exit 1
fi

# The container's memory cgroup, as the kernel counts it (every page and the
# kernel memory of its processes, not their resident sizes): cgroup v1 keeps
# memory.max_usage_in_bytes, memory.failcnt and an oom_kill count in
# memory.oom_control; v2 keeps memory.peak and memory.events.
server_pid=$(podman inspect --format '{{.State.Pid}}' "$container")
if v1=$(sed -n 's/^[0-9]*:memory:\(.*\)/\1/p' "/proc/$server_pid/cgroup") && [ -n "$v1" ] &&
    [ -f "/sys/fs/cgroup/memory$v1/memory.max_usage_in_bytes" ]; then
    cgroup=/sys/fs/cgroup/memory$v1
    echo "     cgroup v1: $cgroup"
    echo 0 >"$cgroup/memory.max_usage_in_bytes" # the peak from here on
    peak() { cat "$cgroup/memory.max_usage_in_bytes"; }
    limit_hits() { cat "$cgroup/memory.failcnt"; }
    oom_kills() { awk '$1 == "oom_kill" { print $2 }' "$cgroup/memory.oom_control"; }
    cgroup_limit() { cat "$cgroup/memory.limit_in_bytes"; }
else
    cgroup=/sys/fs/cgroup$(sed -n 's/^0::\(.*\)/\1/p' "/proc/$server_pid/cgroup")
    [ -f "$cgroup/memory.peak" ] || { echo "FAIL no memory cgroup found for the container"; exit 1; }
    echo "     cgroup v2: $cgroup"
    peak() { cat "$cgroup/memory.peak"; }
    limit_hits() { awk '$1 == "max" { print $2 }' "$cgroup/memory.events"; }
    oom_kills() { awk '$1 == "oom_kill" { print $2 }' "$cgroup/memory.events"; }
    cgroup_limit() { cat "$cgroup/memory.max"; }
fi
check "the cgroup's limit is the example's $limit" equals "$(cgroup_limit)" $((limit_mib * 1024 * 1024))

echo "     $connections connections for $seconds s against $url"
if ! node "$here/load_client.mjs" "$url" "$connections" "$seconds" >"$work/counts.json" 2>"$work/client.err"; then
    cat "$work/client.err"
    echo "FAIL the load client ended without its counts"
    exit 1
fi
cat "$work/counts.json"
count() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/counts.json" "$1"; }
exact=$(count exact) refused=$(count refused) wrong=$(count wrong) lost=$(count lost)
peak_bytes=$(peak)
echo "     answers exact $exact, refused (503) $refused, wrong $wrong, lost $lost"
echo "     cgroup peak $peak_bytes bytes ($((peak_bytes / 1048576)) MiB) under a ${limit_mib} MiB limit;" \
    "limit reached $(limit_hits) times; OOM kills $(oom_kills)"

check "answers came back" test "$exact" -gt 0
check "no answer is wrong" equals "$wrong" 0
check "no request is lost" equals "$lost" 0
check "the OOM killer killed nothing in the container" equals "$(oom_kills)" 0
check "the container is still running" equals "$(podman inspect --format '{{.State.Running}}' "$container")" true
podman logs "$container" >"$work/server.log" 2>&1
# shellcheck disable=SC2016 # expanded by the inner shell
check "lighttpd logged no program killed" bash -c '! grep -E "died|signal|killed" "$1"' _ "$work/server.log"
check "podman healthcheck run passes after the load" podman healthcheck run "$container"

echo "load: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
