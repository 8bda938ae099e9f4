#!/usr/bin/env bash
# Builds Sumora's image with container/build and runs it with podman on a
# loopback port: the image's configuration, the server request table, the
# worked examples read by Node's strict clients, the security headers and
# refusals (tests/servers/header_test.sh), the health check, the
# read-only root, the user and the stop on SIGTERM. Removes its container and
# image afterwards. Exit 77 (skipped) when podman cannot run here at all.
#   container_test.sh BUILD_DIR [--fastcgi]
#     BUILD_DIR: a configured release build tree; --fastcgi: the same checks
#     of the FastCGI variant (container/build --fastcgi)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build_dir=$(cd "$1" && pwd)
# What differs between the two images: the build flag, the config, the
# folder of programs and the server kind the request table expects.
build_flags=() config=container/lighttpd.conf programs=cgi-bin table_as=lighttpd
if [ "${2:-}" = --fastcgi ]; then
    build_flags=(--fastcgi) config=container/lighttpd-fastcgi.conf programs=fcgi-bin table_as=lighttpd-fastcgi
fi
. "$top/scripts/packages.sh"
. "$top/container/busybox-static.sh"
. "$here/podman_here.sh"
. "$top/tests/servers/server_lib.sh" # free_port

need_packages buildah podman runc slirp4netns curl
need_command node nodejs

skip_unless_podman_usable

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
# A name of this run's own, so that a user's localhost/sumora:VERSION stays.
image="localhost/sumora:$version-test$$"
container="sumora-test-$$"
work=$(mktemp -d /tmp/sumora-container-test.XXXXXX)
. "$here/../check_lib.sh" # check, equals; failures and checks start at 0
cleanup() {
    # One at a time: podman stops at the first name it cannot remove.
    podman rm -f -i -t 0 "$container" >/dev/null 2>&1
    podman rm -f -i -t 0 "$container-planted" >/dev/null 2>&1
    podman rmi -f "$image" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


echo "building $image"
if ! "$top/container/build" "${build_flags[@]}" --build-dir "$build_dir" --tag "$image" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "FAIL container/build"
    exit 1
fi
check "container/build prints the image name last" equals "$(tail -n 1 "$work/build.log")" "$image"

# The image as built: its user, port, labels, health check and size.
inspect() { podman image inspect --format "$1" "$image"; }
check "runs as uid 65534" equals "$(inspect '{{.Config.User}}')" "65534:65534"
# shellcheck disable=SC2016 # a Go template, not shell
check "exposes 8080" equals "$(inspect '{{range $port, $_ := .Config.ExposedPorts}}{{$port}} {{end}}')" "8080/tcp "
check "labels the version from CMake" \
    equals "$(inspect '{{index .Labels "org.opencontainers.image.version"}}')" "$version"
for label in source licenses revision; do
    check "labels org.opencontainers.image.$label" \
        test -n "$(inspect "{{index .Labels \"org.opencontainers.image.$label\"}}")"
done
source_label=$(inspect '{{index .Labels "org.opencontainers.image.source"}}')
case "$source_label" in *://* | *@*:* | NOASSERTION) source_ok=yes ;; *) source_ok=no ;; esac
check "the source label is a URL or NOASSERTION, never a local path: $source_label" equals "$source_ok" yes
check "health check asks sumbare_query?1&1 for 2" \
    equals "$(inspect '{{json .HealthCheck.Test}}')" \
    '["CMD","/usr/libexec/sumora/healthcheck","/cgi-bin/sumbare_query?1&1","2"]'
size=$(inspect '{{.Size}}')
echo "     image size: $size bytes"
check "image is under 8 MiB" test "$size" -lt $((8 * 1024 * 1024))
# The image's lighttpd carries the same body cap as the shipped config.
deploy_cap=$(sed -n 's/^server.max-request-size *= *\([0-9]*\).*/\1/p' "$top/deploy/lighttpd.conf")
image_cap=$(sed -n 's/^server.max-request-size *= *\([0-9]*\).*/\1/p' "$top/$config")
check "body cap is 16 KiB and as in deploy/lighttpd.conf" equals "$image_cap" "${deploy_cap:-16}"

# A static busybox, mounted read-only for the test alone: the image has no
# shell or tool to try writes with.
if ! tools=$(fetch_busybox_static "$work/tools" 2>"$work/tools.log"); then
    cat "$work/tools.log"
    echo "FAIL fetching busybox-static for the checks inside the container"
    exit 1
fi
tools_dir=$(dirname "$tools")

# The documented run command (podman run --read-only --read-only-tmpfs=false
# -p 8080:8080), plus this machine's flags, published on loopback only.
port=$(free_port)
url="http://127.0.0.1:$port"
if ! podman run -d --name "$container" "${PODMAN_HERE_FLAGS[@]}" \
    --read-only --read-only-tmpfs=false -v "$tools_dir:/sumora-test-tools:ro" \
    -p "127.0.0.1:$port:8080" "$image" >"$work/run.log" 2>&1; then
    status=$?
    cat "$work/run.log"
    if grep -qi 'oci runtime\|runc\|cgroup' "$work/run.log"; then
        echo "SKIP: podman cannot start a container on this machine"
        exit 77
    fi
    echo "FAIL podman run (status $status)"
    exit 1
fi
if ! wait_for_url "$url/cgi-bin/sumbare_query?1&1"; then
    podman logs "$container"
    echo "FAIL the container did not answer on $url"
    exit 1
fi

check "the server request table" bash "$top/tests/servers/server_test.sh" --at "$url" "$table_as"
check "Node's HTTP clients read the worked examples" \
    env SUMORA_URL="$url" node --test --test-reporter=dot "$here/strict_client.test.mjs"
check "the demo page" cmp -s <(curl -s --max-time 10 "$url/") "$top/www/index.html"
check "the security headers, compression, TRACE and Server" \
    bash "$top/tests/servers/header_test.sh" --at "$url" lighttpd

# Dotfiles and backups left in the document root are not served: a second
# container of the image, with a copy of the page's folder (where the check
# plants them) mounted read-only over its own.
planted_port=$(free_port)
cp -a "$top/www" "$work/www" && chmod -R a+rX "$work/www"
if podman run -d --name "$container-planted" "${PODMAN_HERE_FLAGS[@]}" --read-only --read-only-tmpfs=false \
    -v "$work/www:/srv/sumora/www:ro" -p "127.0.0.1:$planted_port:8080" "$image" >"$work/run-planted.log" 2>&1 &&
    wait_for_url "http://127.0.0.1:$planted_port/"; then
    check "dotfiles and backups are not served" bash "$top/tests/servers/header_test.sh" \
        --at "http://127.0.0.1:$planted_port" --docroot "$work/www" lighttpd
else
    cat "$work/run-planted.log"
    check "a second container with planted files starts" false
fi
podman rm -f -t 0 "$container-planted" >/dev/null 2>&1

check "podman healthcheck run passes" podman healthcheck run "$container"
# shellcheck disable=SC2016 # expanded by the inner shell
check "the health check fails on a wrong answer" \
    bash -c '! podman exec "$1" /usr/libexec/sumora/healthcheck "/cgi-bin/sumbare_query?1&1" 3 2>/dev/null' _ "$container"

in_container() { podman exec "$container" /sumora-test-tools/busybox "$@"; }
writes_fail() { # every write below the root fails as read-only
    local target output
    for target in /probe /etc/probe /var/tmp/probe /srv/sumora/www/probe "/srv/sumora/$programs/probe"; do
        if output=$(in_container touch "$target" 2>&1); then
            echo "     wrote $target"
            return 1
        fi
        [[ "$output" == *"Read-only file system"* ]] || { echo "     $target: $output"; return 1; }
    done
}
check "a write to the root fails" writes_fail
server_pid=$(podman inspect --format '{{.State.Pid}}' "$container")
check "the server is not root" \
    equals "$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$server_pid/status")" "65534 65534 65534 65534"
check "a process started in it is not root" equals "$(in_container id -u)" "65534"
every_process_nobody() { # lighttpd's workers and (FastCGI) the responders it started
    local pid ids
    for pid in $(ps -o pid= --ppid "$server_pid") "$server_pid"; do
        ids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status" 2>/dev/null) || continue
        [ -z "$ids" ] || [ "$ids" = "65534 65534 65534 65534" ] || { echo "     pid $pid: uid $ids"; return 1; }
    done
}
check "every process in it runs as 65534" every_process_nobody

# podman stop sends SIGTERM and only after 10 s SIGKILL: a prompt stop and
# exit status 0 show that the server itself ended on SIGTERM.
started=$(date +%s%N)
podman stop -t 10 "$container" >/dev/null 2>&1
stop_ms=$((($(date +%s%N) - started) / 1000000))
echo "     stopped in $stop_ms ms"
check "stops within 5 s of SIGTERM" test "$stop_ms" -lt 5000
check "exits with status 0 on SIGTERM" equals "$(podman inspect --format '{{.State.ExitCode}}' "$container")" 0

echo "container: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
