"""What `podman run` needs on this sandboxed machine beyond the documented
run command, whether podman can run here at all, and the small helpers the
container tests share (podman calls, images built by container/build,
containers, their cgroups). bench/container_lib.sh reads the flags and the
check through its command line:

  python3 tests/container/podman_here.py flags     the flags, one a line
  python3 tests/container/podman_here.py usable    exit 1 with the reason
                                                   when podman cannot run
"""
import pathlib
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness import http as rawhttp  # noqa: E402
from harness import figures, leftovers  # noqa: E402
from harness.procs import tcp_sockets  # noqa: E402

FLAGS = [
    # crun refuses this machine's cgroup layout (hybrid v1/v2); runc runs in it.
    "--runtime", "runc",
    # podman would raise the open-file and process limits to its defaults,
    # which this sandbox does not permit; set them to what it allows. The
    # images' lighttpd asks for 8192 descriptors (thousands of connections).
    "--ulimit", "nofile=16384:16384", "--ulimit", "nproc=1024:1024",
    # No systemd here to run the health check's timer; the tests run the
    # check themselves with `podman healthcheck run`.
    "--health-interval=disable",
    # A network namespace of the container's own with user-mode networking,
    # its port published on 127.0.0.1 only. The default bridge would add a
    # host interface with an address beyond loopback and firewall rules.
    "--network", "slirp4netns",
]

# What `podman kube play` takes from a containers.conf instead of flags:
# runc, and the open-file and process limits this sandbox permits.
CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=16384:16384", "nproc=1024:1024"]
[engine]
runtime = "runc"
"""


def unusable_reason():
    """None when podman can run containers here, else why not."""
    for tool in ("podman", "buildah", "runc", "slirp4netns"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/run-tests installs it)"
    try:
        info = subprocess.run(["podman", "info"], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "podman info did not answer within 60 s"
    if info.returncode != 0:
        return f"podman cannot run on this machine: {info.stderr.strip()[:400]}"
    return None


def start_refused(log):
    """Whether a failed `podman run` says the machine cannot start containers
    at all (the runtime or cgroups), rather than that the image is wrong."""
    text = log.lower()
    return any(word in text for word in ("oci runtime", "runc", "cgroup"))


HEALTH_PATH = "/cgi-bin/sumbare_query?1&1"

# What differs between the two images: the build flag, the config, the
# folder of programs and the server kind the request table expects.
VARIANTS = {
    "cgi": {"flags": [], "config": "container/lighttpd.conf", "programs": "cgi-bin", "kind": "lighttpd"},
    "fastcgi": {"flags": ["--fastcgi"], "config": "container/lighttpd-fastcgi.conf", "programs": "fcgi-bin",
                "kind": "lighttpd-fastcgi"},
}

def report_figure(line):
    """A measured figure, printed in the summary of the run."""
    figures.record(line)


def podman(*args, timeout=120, check=True):
    """Runs podman ARGS; gives its stdout. Fails the test with podman's
    stderr when check and it fails."""
    done = subprocess.run(["podman", *map(str, args)], capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        pytest.fail(f"podman {' '.join(map(str, args))} failed ({done.returncode}): {done.stderr.strip()[:800]}")
    return done.stdout.strip()


def remove_containers(*names):
    # One at a time: podman stops at the first name it cannot remove.
    for name in names:
        subprocess.run(["podman", "rm", "-f", "-i", "-t", "0", name], capture_output=True, timeout=120)
        leftovers.forget_named("container", name)


def remove_image(name):
    subprocess.run(["podman", "rmi", "-f", name], capture_output=True, timeout=120)
    leftovers.forget_named("image", name)


def build_image(source_dir, tag, flags, log_path, build_dir=None):
    """Runs container/build; gives its output's lines. Fails the test with
    the log's end when the build fails."""
    # Written down first: a run killed while it builds or uses the image
    # leaves it to the next run's start (remove_image forgets it).
    leftovers.made("image", tag)
    if "all" in flags:
        for arch in ("amd64", "arm64", "armhf"):
            leftovers.made("image", f"{tag}-{arch}")
    argv = [str(source_dir / "container/build"), *flags, "--tag", tag]
    if build_dir is not None:
        argv += ["--build-dir", str(build_dir)]
    with open(log_path, "w") as log:
        done = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, timeout=1800, cwd=source_dir)
    lines = pathlib.Path(log_path).read_text().splitlines()
    if done.returncode != 0:
        pytest.fail(f"container/build {' '.join(flags)} failed:\n" + "\n".join(lines[-40:]))
    return lines


class Image:
    def __init__(self, name, variant, build_lines):
        self.name = name
        self.variant = variant
        self.build_lines = build_lines

    def inspect(self, template):
        return podman("image", "inspect", "--format", template, self.name)


def answers(url):
    try:
        return rawhttp.request(url, timeout=2).status == 200
    except (OSError, rawhttp.HttpError):
        return False


class Container:
    def __init__(self, name, port):
        self.name = name
        self.port = port
        self.url = f"http://127.0.0.1:{port}"

    def inspect(self, template):
        return podman("inspect", "--format", template, self.name)

    @property
    def pid(self):
        return int(self.inspect("{{.State.Pid}}"))

    def exec(self, *argv, timeout=60):
        return subprocess.run(["podman", "exec", self.name, *map(str, argv)], capture_output=True, text=True,
                              timeout=timeout)

    def logs(self):
        done = subprocess.run(["podman", "logs", self.name], capture_output=True, text=True, timeout=60)
        return done.stdout + done.stderr

    def connections_on(self, port=8080, read=False):
        """How many TCP connections to port inside the container are
        established, from its network namespace's tables (the forwarder on
        the host accepts a client before its own connection inside is
        made); with read, only those whose server has read all that came."""
        return sum(1 for local_port, state, queues in tcp_sockets(f"/proc/{self.pid}/net")
                   if local_port == port and state == "01" and (not read or int(queues.split(":")[1], 16) == 0))

    def listening_on(self, port=8080):
        """Whether a server inside the container listens on port."""
        return any(local_port == port and state == "0A"
                   for local_port, state, _ in tcp_sockets(f"/proc/{self.pid}/net"))


def memory_cgroup(pid):
    """The memory cgroup's folder of a container's process, and whether it is
    cgroup v1."""
    lines = pathlib.Path(f"/proc/{pid}/cgroup").read_text().splitlines()
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            folder = pathlib.Path("/sys/fs/cgroup/memory" + path)
            if (folder / "memory.max_usage_in_bytes").exists():
                return folder, True
    for line in lines:
        if line.startswith("0::"):
            folder = pathlib.Path("/sys/fs/cgroup" + line[3:])
            if (folder / "memory.max").exists():
                return folder, False
    pytest.fail(f"no memory cgroup found for process {pid}")


def memory_limit(pid):
    folder, v1 = memory_cgroup(pid)
    return int((folder / ("memory.limit_in_bytes" if v1 else "memory.max")).read_text())


def status_fields(pid):
    """The fields of /proc/PID/status of a process the test was given."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        fields[name] = " ".join(value.split())
    return fields


if __name__ == "__main__":
    if sys.argv[1:] == ["flags"]:
        print("\n".join(FLAGS))
    elif sys.argv[1:] == ["usable"]:
        reason = unusable_reason()
        if reason:
            print(reason, file=sys.stderr)
            sys.exit(1)
    else:
        sys.exit("usage: podman_here.py flags|usable")
