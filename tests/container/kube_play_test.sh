#!/usr/bin/env bash
# Runs the Kubernetes example, deploy/kubernetes.yaml, under podman kube play:
# the image built by container/build, the Deployment's pod as written except
# for what podman cannot do (below), published on a loopback port. Checks the
# worked examples byte for byte through it, that the pod holds the example's
# user, read-only root, capabilities, privileges and memory limit, then takes
# it down with podman kube down. Exit 77 (skipped) when podman cannot run.
#   kube_play_test.sh BUILD_DIR
#
# The variant differs from the example in what podman cannot do:
# - one replica: podman publishes every replica's port on the same host port,
#   so a second replica fails with "address already in use" (a cluster gives
#   each pod an address of its own);
# - the port published on 127.0.0.1 (hostIP, hostPort), which a cluster does
#   through the Service instead; podman ignores Services and
#   PodDisruptionBudgets (and the topology spread, having one node);
# - no livenessProbe: podman turns an httpGet probe into "curl ... || exit 1"
#   run by a shell inside the container, and the image has neither, so the
#   probe would fail and podman would restart a healthy container. podman
#   ignores the readiness and startup probes and the preStop hook, and keeps
#   no HEALTHCHECK of the image: this test runs the image's check program
#   and the pause itself.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build_dir=$(cd "$1" && pwd)
. "$top/scripts/packages.sh"
. "$here/podman_here.sh"
. "$top/tests/servers/server_lib.sh" # free_port, wait_for_url

need_packages buildah podman runc slirp4netns curl python3-yaml
need_command node nodejs

skip_unless_podman_usable

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
image="localhost/sumora-kube:$version-test$$"
name="sumora-kube-test-$$"
work=$(mktemp -d /tmp/sumora-kube-test.XXXXXX)
. "$here/../check_lib.sh" # check, equals; failures and checks start at 0
# What `podman run` gets from PODMAN_HERE_FLAGS, kube play takes from a
# containers.conf of the test's own: runc, and the open-file and process
# limits this sandbox permits.
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
EOF
export CONTAINERS_CONF=$work/containers.conf
cleanup() {
    [ -f "$work/pod.yaml" ] && podman kube down "$work/pod.yaml" >/dev/null 2>&1
    podman rmi -f "$image" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


echo "building $image"
if ! "$top/container/build" --build-dir "$build_dir" --tag "$image" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "FAIL container/build"
    exit 1
fi

# The variant, written from the example itself (see the top of this file).
port=$(free_port)
python3 - "$here" "$top/deploy/kubernetes.yaml" "$work/pod.yaml" "$image" "$name" "$port" <<'EOF'
import sys, yaml
sys.path.insert(0, sys.argv[1])
from example_manifest import container, deployment, holding
source, target, image, name, port = sys.argv[2:]
deployment = deployment(source)
deployment["metadata"]["name"] = name
holding(deployment, "replicas")["replicas"] = 1
container = container(deployment)
container["image"] = image
container["ports"][0].update(hostIP="127.0.0.1", hostPort=int(port))
del container["livenessProbe"]
yaml.safe_dump(deployment, open(target, "w"))
EOF
url="http://127.0.0.1:$port"

# slirp4netns, as in PODMAN_HERE_FLAGS: the pod's own network namespace,
# its port published on loopback only.
if ! podman kube play --network slirp4netns "$work/pod.yaml" >"$work/play.log" 2>&1; then
    cat "$work/play.log"
    echo "FAIL podman kube play"
    exit 1
fi
container="$name-pod-0-sumora"
if ! wait_for_url "$url/cgi-bin/sumbare_query?1&1"; then
    podman logs "$container"
    echo "FAIL the pod did not answer on $url"
    exit 1
fi

check "Node's HTTP clients read the worked examples" \
    env SUMORA_URL="$url" node --test --test-reporter=dot "$here/strict_client.test.mjs"
check "the demo page, which the liveness probe asks for" cmp -s <(curl -s --max-time 10 "$url/") "$top/www/index.html"
# kube play keeps no HEALTHCHECK of the image; its check program still runs,
# and so does the pre-stop pause, which podman itself never calls.
check "the image's health check passes in the pod" \
    podman exec "$container" /usr/libexec/sumora/healthcheck "/cgi-bin/sumbare_query?1&1" 2
check "the pre-stop pause runs in the pod" podman exec "$container" /usr/libexec/sumora/pause 1

# The pod as the kernel sees it: the server process's ids, capabilities,
# privileges and root mount, and the container's memory cgroup.
server_pid=$(podman inspect --format '{{.State.Pid}}' "$container")
status_field() { awk -v field="$1:" '$1 == field { $1 = ""; print substr($0, 2) }' "/proc/$server_pid/status"; }
check "runs as uid and gid 65534 (runAsUser, runAsGroup)" \
    equals "$(status_field Uid) / $(status_field Gid)" "65534 65534 65534 65534 / 65534 65534 65534 65534"
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
    check "no capability in $set (drop: ALL)" equals "$(status_field $set)" 0000000000000000
done
check "no privilege escalation (NoNewPrivs)" equals "$(status_field NoNewPrivs)" 1
check "a seccomp filter (RuntimeDefault)" equals "$(status_field Seccomp)" 2
root_options=$(awk '$5 == "/" { print $6 }' "/proc/$server_pid/mountinfo" | tail -n 1)
check "the root is mounted read-only" test "${root_options%%,*}" = ro
memory_cgroup=$(sed -n 's/^[0-9]*:memory:\(.*\)/\1/p' "/proc/$server_pid/cgroup")
limit_mib=$(python3 "$here/example_manifest.py" "$top/deploy/kubernetes.yaml" memory-mib)
if [ -f "/sys/fs/cgroup/memory$memory_cgroup/memory.limit_in_bytes" ]; then
    memory_limit=$(cat "/sys/fs/cgroup/memory$memory_cgroup/memory.limit_in_bytes")
else
    memory_limit=$(cat "/sys/fs/cgroup$(sed -n 's/^0::\(.*\)/\1/p' "/proc/$server_pid/cgroup")/memory.max")
fi
check "the memory limit is the example's ${limit_mib}Mi" equals "$memory_limit" $((limit_mib * 1024 * 1024))

started=$(date +%s%N)
check "podman kube down removes the pod" podman kube down "$work/pod.yaml"
echo "     kube down took $((($(date +%s%N) - started) / 1000000)) ms"
check "no container of the pod is left" \
    equals "$(podman ps -a --filter "name=^$name-pod-0" --format '{{.Names}}')" ""
rm -f "$work/pod.yaml"

echo "kube play: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
