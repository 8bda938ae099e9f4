"""The images' init (container/init.cpp) outside a container: the order in
which it stops its servers, that it waits for every process of a server's
group (a worker left behind by its leader included) before stopping the
next, that the members a leader leaves get SIGTERM, the bounds of a stop
that does not end by itself (a second stop signal, --stop-timeout) and the
exit status that says which, the per-server options (--listen, --per-cpu,
--env-cpus, --env-share). The servers are small Python programs that log
what happens to them; every process they start records its PID, so that
teardown ends each that is still the process started, by its group.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_init.py
"""
import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from harness.procs import free_port, wait_until

# A stand-in server:
#   server.py NAME LOG LINGER EXIT END [BEHAVIOUR...]
# logs "NAME started", then on SIGINT "NAME stopping", leaves a worker behind
# that logs "NAME worker ended" LINGER seconds later (on SIGTERM it logs
# "NAME worker stopping" and still finishes, as a graceful worker does), and
# exits EXIT. With END set it ends by itself after END seconds instead.
# BEHAVIOURs:
#   ignore-sigint        logs "NAME ignored SIGINT" and goes on
#   member-exits         on SIGINT, or when it ends by itself, leaves a member
#                        of its group that on SIGTERM logs "NAME member got
#                        SIGTERM" and exits 0
#   member-ignores       the same member, which logs it and goes on
#   orphan               at start leaves a process in a session of its own
#                        (reparented to init) that ignores SIGTERM and SIGINT
#   socket               at start logs "NAME socket PID INODE PORT COUNT" for
#                        descriptor 3 (LISTEN_PID must be its own PID, -1 when
#                        not) and the variables NCPU and SHARE
# Every process it starts appends "PID STARTTIME" to LOG.pids.
SERVER = r'''
import os, signal, socket, sys, time
name, log, linger, code, end = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
behaviours = sys.argv[6:]
def note(text):
    with open(log, "a") as f:
        f.write(f"{name} {text}\n")
def record():
    with open(f"/proc/{os.getpid()}/stat") as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    with open(log + ".pids", "a") as f:
        f.write(f"{os.getpid()} {start}\n")
def linger_on():
    # The graceful worker: a stop asks it to finish, which it does.
    signal.signal(signal.SIGTERM, lambda *_: note("worker stopping"))
    deadline = time.monotonic() + linger
    while time.monotonic() < deadline:
        time.sleep(0.01)
    note("worker ended")
    os._exit(0)
def member(ignores):
    def term(signum, frame):
        note("member got SIGTERM")
        if not ignores:
            os._exit(0)
    signal.signal(signal.SIGTERM, term)
    record()
    note("member started")
    while True:
        time.sleep(1)
def leave_member():
    for kind, ignores in (("member-exits", False), ("member-ignores", True)):
        if kind in behaviours:
            # Its handler is set before the fork, so no SIGTERM finds it unset.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            if os.fork() == 0:
                member(ignores)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and f"{name} member started" not in open(log).read():
                time.sleep(0.01)
def stop(signum, frame):
    if "ignore-sigint" in behaviours:
        note("ignored SIGINT")
        return
    note("stopping")
    leave_member()
    if linger:
        # SIGTERM stays blocked across the fork: Python drops a signal that
        # arrives in the child before its own after-fork setup, and init may
        # signal the group as soon as this leader exits. Unblocked, a pending
        # one reaches the worker's handler.
        signal.signal(signal.SIGTERM, lambda *_: note("worker stopping"))
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        if os.fork() == 0:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
            record()
            linger_on()
    sys.exit(code)
signal.signal(signal.SIGINT, stop)
record()
if "orphan" in behaviours and os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        record()
        note("orphan started")
        while True:
            time.sleep(1)
    os._exit(0)
if "socket" in behaviours:
    ours = os.environ.get("LISTEN_PID") == str(os.getpid()) and os.environ.get("LISTEN_FDS") == "1"
    listening = socket.socket(fileno=3)
    inode = os.stat(3).st_ino
    port = listening.getsockname()[1]
    accepting = listening.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
    listening.detach()
    note(f"socket {os.getpid() if ours else -1} {inode} {port} {accepting} "
         f"{os.environ.get('NCPU', '-')} {os.environ.get('SHARE', '-')}")
note("started")
deadline = time.monotonic() + (end if end else 60)
while time.monotonic() < deadline:
    time.sleep(0.01)
note("ended by itself")
leave_member()
sys.exit(code)
'''


@pytest.fixture
def init_command(build_dir):
    """The command that starts the build's init: in a cross build, under the
    emulator CTest names in SUMORA_EMULATOR (the stand-ins it starts are this
    machine's python3, which the emulator's exec runs natively)."""
    path = build_dir / "container/sumora_init"
    if not path.is_file():
        pytest.skip(f"no {path}: build the release tree first")
    return [*shlex.split(os.environ.get("SUMORA_EMULATOR", "")), str(path)]


def start_time(pid):
    """The start time of process pid in clock ticks since boot, or None when
    there is no such process (a zombie counts as gone)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None if fields[0] == "Z" else fields[19]


def still_running(pid, started):
    """Whether pid is still the process that recorded this start time."""
    return start_time(pid) == started


def process_group(pid):
    return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[2])


class Run:
    """One init with its stand-ins: the process, the log, the stand-ins'
    records."""

    def __init__(self, process, log, errors):
        self.process = process
        self.log = log
        self.errors = errors

    def lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def recorded(self):
        """(pid, start time) of every process the stand-ins started."""
        path = pathlib.Path(str(self.log) + ".pids")
        if not path.exists():
            return []
        return [tuple(line.split()) for line in path.read_text().splitlines() if len(line.split()) == 2]

    def alive(self):
        """The recorded processes that still run."""
        return [int(pid) for pid, started in self.recorded() if still_running(int(pid), started)]

    def logged(self, text, timeout=10):
        return wait_until(lambda: any(text in line for line in self.lines()), timeout, 0.02)

    def wait(self, timeout):
        """init's exit status, failing the test when it runs on."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"init still ran {timeout} s later; log: {self.lines()}")

    def stderr(self):
        return self.errors.read_text()


@pytest.fixture
def run_init(init_command, tmp_path):
    """run_init(servers, options=(), started=None, prefix=()): init (after
    the command prefix, such as taskset) started with one stand-in per (name,
    linger, exit, end[, behaviours]), each after its per-server options when
    given as (options, (name, ...)); gives a Run once `started` lines
    (default: one per server) are logged. Teardown ends every
    process still running that a stand-in recorded, by its group, then init."""
    runs = []
    script = tmp_path / "server.py"
    script.write_text(SERVER)

    def run(servers, options=(), started=None, prefix=()):
        log = tmp_path / f"log{len(runs)}"
        argv = [*prefix, *init_command, *options]
        for n, server in enumerate(servers):
            per_server = ()
            if isinstance(server[0], tuple):
                per_server, server = server
            name, linger, code, end, *behaviours = server
            if n:
                argv.append("--")
            argv += [*per_server, sys.executable, str(script), name, str(log), str(linger), str(code), str(end),
                     *behaviours]
        # Standard error goes to a file: the stand-ins and what they leave
        # hold it too, and a pipe would not end while one of them runs.
        errors = tmp_path / f"errors{len(runs)}"
        with open(errors, "w") as sink:
            process = subprocess.Popen(argv, stderr=sink, start_new_session=True)
        one = Run(process, log, errors)
        runs.append(one)
        want = len(servers) if started is None else started
        assert wait_until(lambda: sum(line.endswith(" started") for line in one.lines()) >= want, 20, 0.02), \
            one.lines()
        return one

    yield run
    for one in runs:
        for pid, started in one.recorded():
            if still_running(int(pid), started):
                try:
                    group = process_group(int(pid))
                    if still_running(int(pid), started):
                        os.killpg(group, signal.SIGKILL)
                except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError):
                    pass
        if one.process.poll() is None:
            one.process.kill()
        one.process.wait(timeout=10)
        for pid, started in one.recorded():
            assert wait_until(lambda: not still_running(int(pid), started), 10, 0.02), \
                f"process {pid} still runs after teardown"


def test_stops_the_last_started_first_and_waits_for_its_workers(run_init):
    run = run_init([("back", 0, 0, 0), ("front", 1.0, 0, 0)])
    run.process.send_signal(signal.SIGTERM)
    assert run.wait(15) == 0
    # Both start at once; the stop goes one server at a time. The worker the
    # front's leader left is asked to stop once the leader is reaped, and
    # waited for.
    assert sorted(run.lines()[:2]) == ["back started", "front started"]
    assert run.lines()[2:] == ["front stopping", "front worker stopping", "front worker ended", "back stopping"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_either_signal_stops_gracefully(run_init, signum):
    run = run_init([("only", 0, 0, 0)])
    run.process.send_signal(signum)
    assert run.wait(15) == 0
    assert run.lines()[-1] == "only stopping"


@pytest.mark.parametrize("code, expected", [(0, 1), (3, 3)], ids=["ended-0", "ended-3"])
def test_a_server_that_ends_unasked_stops_the_others(run_init, code, expected):
    run = run_init([("back", 0, code, 0.5), ("front", 0, 0, 0)])
    assert run.wait(15) == expected
    assert run.lines()[2:] == ["back ended by itself", "front stopping"]
    assert f"back {run.log} 0 {code} 0.5 ended with status {code}" in run.stderr()


def test_status_of_a_server_killed_by_a_signal(run_init):
    run = run_init([("back", 0, 0, 0), ("front", 0, 0, 0)])
    # The stand-ins are the init's children; kill the front by its own PID.
    children = pathlib.Path(f"/proc/{run.process.pid}/task/{run.process.pid}/children").read_text().split()
    front = max(int(pid) for pid in children)
    subprocess.run(["kill", "-KILL", str(front)], check=True, timeout=300)
    assert run.wait(15) == 128 + signal.SIGKILL
    assert run.lines()[-1] == "back stopping"


# ---- a stop that does not end by itself ---------------------------------------
# Each case: the servers, init's options, what the test does once they run,
# and what follows: init's exit status, lines the log must hold, what its
# standard error says, and the longest the stop may take. The bound's cases
# give --stop-timeout; the others keep the default of 12 s, which they must
# not reach.
STUBBORN = {
    "ignores-SIGINT-killed-at-the-bound": dict(
        servers=[("back", 0, 0, 0), ("front", 0, 0, 0, "ignore-sigint")], options=["--stop-timeout", "1"],
        signals=[signal.SIGTERM], status=124, logged=["front ignored SIGINT"], unlogged=["back stopping"],
        stderr="the stop took more than 1 s", within=8),
    "leader-leaves-a-member-which-gets-SIGTERM": dict(
        servers=[("back", 0, 0, 0), ("front", 0, 0, 0, "member-exits")], options=[],
        signals=[signal.SIGTERM], status=0, logged=["front member got SIGTERM", "back stopping"], unlogged=[],
        stderr="", within=8),
    "member-ignores-SIGTERM-killed-at-the-bound": dict(
        servers=[("only", 0, 0, 0, "member-ignores")], options=["--stop-timeout", "2"],
        signals=[signal.SIGTERM], status=124, logged=["only member got SIGTERM"], unlogged=[],
        stderr="the stop took more than 2 s", within=9),
    "leader-ends-unasked-leaving-a-member": dict(
        servers=[("back", 0, 0, 0), ("front", 0, 5, 1.0, "member-exits")], options=[],
        signals=[], status=5, logged=["front member got SIGTERM", "back stopping"], unlogged=[],
        stderr="ended with status 5", within=8),
    "second-SIGTERM-kills-at-once": dict(
        servers=[("back", 0, 0, 0), ("front", 0, 0, 0, "ignore-sigint")], options=[],
        signals=[signal.SIGTERM, signal.SIGTERM], status=128 + signal.SIGTERM, logged=["front ignored SIGINT"],
        unlogged=["back stopping"], stderr="a second SIGTERM while stopping", within=6),
    "SIGINT-after-SIGTERM-kills-at-once": dict(
        servers=[("only", 0, 0, 0, "ignore-sigint")], options=[],
        signals=[signal.SIGTERM, signal.SIGINT], status=128 + signal.SIGINT, logged=["only ignored SIGINT"],
        unlogged=[], stderr="a second SIGINT while stopping", within=6),
    "orphan-of-its-own-session-killed-at-the-bound": dict(
        servers=[("only", 0, 0, 0, "ignore-sigint", "orphan")], options=["--stop-timeout", "1"],
        signals=[signal.SIGTERM], status=124, logged=["only ignored SIGINT"], unlogged=[],
        stderr="the stop took more than 1 s", within=8),
}


@pytest.mark.parametrize("case", STUBBORN.values(), ids=STUBBORN.keys())
def test_a_stubborn_stop_ends_within_its_bound(run_init, case):
    if "orphan" in case["servers"][-1] and os.environ.get("SUMORA_EMULATOR"):
        pytest.skip("qemu-user does not pass PR_SET_CHILD_SUBREAPER on: orphans go to the machine's init, not ours")
    starting = len(case["servers"]) + sum("orphan" in s for s in case["servers"])
    run = run_init(case["servers"], case["options"], started=starting)
    began = time.monotonic()
    for n, signum in enumerate(case["signals"]):
        if n:
            # The next signal comes once the first has reached the server.
            assert run.logged(case["logged"][0]), run.lines()
        run.process.send_signal(signum)
    status = run.wait(case["within"] + 10)
    seconds = time.monotonic() - began
    log = run.lines()
    for text in case["logged"]:
        assert text in log, log
    for text in case["unlogged"]:
        assert text not in log, log
    errors = run.stderr()
    assert case["stderr"] in errors
    assert status == case["status"], errors
    # Nothing the stand-ins started is left once init has exited.
    assert wait_until(lambda: run.alive() == [], 5, 0.02), f"still running: {run.alive()}"
    assert seconds < case["within"], f"the stop took {seconds:.1f} s"
    if case["options"][:1] == ["--stop-timeout"]:
        assert seconds >= float(case["options"][1]) - 0.05, f"killed {seconds:.2f} s after the stop began"


# ---- the per-server options ------------------------------------------------------

def cgroup_cpu_quota():
    """The CPU quota of this process's cgroups, rounded up, or None: what
    init counts besides the affinity mask (cgroup v1's cpu controller, or
    v2's cpu.max, from the own cgroup up to the mount)."""
    smallest = None
    mounts = {}
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        kind, options = fields[fields.index("-") + 1], fields[-1].split(",")
        if kind == "cgroup2" or (kind == "cgroup" and "cpu" in options):
            mounts.setdefault("v2" if kind == "cgroup2" else "v1", (fields[3], fields[4]))
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        number, controllers, path = line.split(":", 2)
        version = "v2" if number == "0" and controllers == "" else "v1" if "cpu" in controllers.split(",") else None
        if version not in mounts:
            continue
        root, mount = mounts[version]
        below = path[len(root):] if root != "/" and path.startswith(root) else "" if root != "/" else path
        folder = pathlib.Path(mount + below)
        while True:
            try:
                if version == "v2":
                    quota, period = (folder / "cpu.max").read_text().split()
                else:
                    quota = (folder / "cpu.cfs_quota_us").read_text().strip()
                    period = (folder / "cpu.cfs_period_us").read_text().strip()
                if quota not in ("max", "-1"):
                    cpus = -(-int(quota) // int(period))
                    smallest = cpus if smallest is None else min(smallest, cpus)
            except (FileNotFoundError, ValueError):
                pass
            if str(folder) == mount or folder == folder.parent:
                break
            folder = folder.parent
    return smallest


@pytest.mark.parametrize("wanted", [1, 2], ids=["one-cpu", "two-cpus"])
def test_listen_per_cpu_one_socket_for_every_process(run_init, wanted):
    """--listen, --per-cpu, --env-cpus and --env-share together, with init's
    CPUs set by its affinity mask (taskset)."""
    if shutil.which("taskset") is None:
        pytest.skip("no taskset (util-linux) to set init's CPUs")
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < wanted:
        pytest.skip(f"this process may use {len(mine)} CPU, fewer than {wanted}")
    quota = cgroup_cpu_quota()
    cpus = min(wanted, quota) if quota else wanted
    port = free_port()
    options = ("--listen", f"127.0.0.1:{port}", "--per-cpu", "--env-cpus", "NCPU", "--env-share", "SHARE=2048")
    run = run_init([(options, ("front", 0, 0, 0, "socket"))], started=cpus,
                   prefix=("taskset", "-c", ",".join(map(str, mine[:wanted]))))
    sockets = [line.split()[2:] for line in run.lines() if line.startswith("front socket ")]
    assert len(sockets) == cpus, run.lines()
    # Each process is told the socket is its own (LISTEN_PID), and every one
    # has the same listening socket on the port.
    recorded = {pid for pid, _ in run.recorded()}
    assert {pid for pid, *_ in sockets} == recorded
    assert {tuple(rest) for _, *rest in sockets} == {(sockets[0][1], str(port), "1", str(cpus), str(2048 // cpus))}
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    run.process.send_signal(signal.SIGTERM)
    assert run.wait(15) == 0
    # init kept no copy of the socket: with its processes gone, it is closed.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_listen_on_a_port_taken(init_command, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = subprocess.run([*init_command, "--listen", f"127.0.0.1:{port}", "/bin/true"], capture_output=True,
                              text=True, timeout=10)
    assert done.returncode == 1
    assert f"cannot listen on 127.0.0.1:{port}" in done.stderr


USAGE = {
    "nothing": [],
    "only-separator": ["--"],
    "empty-last": ["/bin/true", "--"],
    "empty-first": ["--", "/bin/true"],
    "stop-timeout-alone": ["--stop-timeout", "5"],
    "stop-timeout-no-number": ["--stop-timeout", "soon", "/bin/true"],
    "stop-timeout-zero": ["--stop-timeout", "0", "/bin/true"],
    "unknown-option": ["--fork-bomb", "/bin/true"],
    "listen-without-address": ["--listen"],
    "options-without-program": ["--per-cpu", "--", "/bin/true"],
    "env-cpus-bad-name": ["--env-cpus", "A=B", "/bin/true"],
    "env-share-without-total": ["--env-share", "SHARE", "/bin/true"],
    "env-share-zero": ["--env-share", "SHARE=0", "/bin/true"],
    "nine-servers": [*["/bin/true", "--"] * 8, "/bin/true"],
}


@pytest.mark.parametrize("argv", USAGE.values(), ids=USAGE.keys())
def test_usage(init_command, argv):
    done = subprocess.run([*init_command, *argv], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and done.stderr.startswith("usage: init")


@pytest.mark.parametrize("address", ["127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:8080",
                                     "[::1:8080"], ids=["no-port", "port-0", "port-too-high", "a-name",
                                                        "unclosed-bracket"])
def test_listen_address_refused(init_command, address):
    done = subprocess.run([*init_command, "--listen", address, "/bin/true"], capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 1 and "to listen on" in done.stderr, done.stderr


def test_program_that_cannot_run(init_command, tmp_path):
    done = subprocess.run([*init_command, str(tmp_path / "missing")], capture_output=True, text=True, timeout=10)
    assert done.returncode == 127
    assert "cannot run" in done.stderr
