# shellcheck shell=bash
# Sourced by the container test and bench/container: what `podman run` needs
# on this sandboxed machine beyond the documented run command, and a check
# that podman can run at all.

# shellcheck disable=SC2034 # used by the scripts that source this
PODMAN_HERE_FLAGS=(
    # crun refuses this machine's cgroup layout (hybrid v1/v2); runc runs in it.
    --runtime runc
    # podman would raise the open-file and process limits to its defaults,
    # which this sandbox does not permit; set them to what it allows.
    --ulimit nofile=1024:1024 --ulimit nproc=1024:1024
    # No systemd here to run the health check's timer; the test runs the check
    # itself with `podman healthcheck run`.
    --health-interval=disable
    # A network namespace of the container's own with user-mode networking,
    # its port published on 127.0.0.1 only. The default bridge would add a
    # host interface with an address beyond loopback and firewall rules.
    --network slirp4netns
)

# podman_usable: succeeds when podman answers here; otherwise prints why.
podman_usable() {
    local report
    if ! report=$(podman info 2>&1 >/dev/null); then
        echo "podman cannot run on this machine: ${report:0:400}"
        return 1
    fi
    if ! command -v runc >/dev/null 2>&1; then
        echo "runc is missing, and crun cannot run containers on this machine"
        return 1
    fi
}

# skip_unless_podman_usable: a test that needs podman ends here as skipped
# (exit 77), saying why, when podman cannot run on this machine.
skip_unless_podman_usable() {
    local reason
    if ! reason=$(podman_usable); then
        echo "SKIP: $reason"
        exit 77
    fi
}
