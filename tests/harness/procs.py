"""Processes the tests start, each in a process group of its own.

Every process a test starts is a group leader, so that it and whatever it
forks (Apache's children, fcgiwrap's, a pool's responders) are stopped
together by the group's id, and nothing else on the machine is ever looked
at or signalled.
"""
import os
import pathlib
import signal
import socket
import subprocess
import time

from . import leftovers


def wait_until(predicate, timeout, interval=0.05):
    """Calls predicate until it gives a true value or timeout seconds pass;
    gives the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Group:
    """One started process and its group; stop() ends them all."""

    def __init__(self, argv, log_path=None, env=None, cwd=None, stdin=subprocess.DEVNULL,
                 pass_fds=()):
        self.argv = [str(a) for a in argv]
        self.log_path = log_path
        log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        try:
            self.popen = subprocess.Popen(self.argv, stdin=stdin, stdout=log, stderr=log, env=env,
                                          cwd=cwd, start_new_session=True, pass_fds=pass_fds)
        finally:
            if log_path:
                log.close()
        self.pgid = self.popen.pid
        # Written down, so that a run killed before its teardown leaves no
        # group behind for long: the next run's start ends it.
        self.entry = leftovers.made("group", self.pgid, start=leftovers.start_time(self.pgid))

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def group_alive(self):
        try:
            os.killpg(self.pgid, 0)
            return True
        except ProcessLookupError:
            return False
        except PermissionError:
            return True

    def send(self, sig):
        try:
            os.killpg(self.pgid, sig)
        except ProcessLookupError:
            pass

    def stop(self, timeout=5.0, sig=signal.SIGTERM):
        """Sends sig to the group, waits up to timeout for the whole group to
        go, then kills what is left. Safe to call twice."""
        self.send(sig)
        wait_until(lambda: self.popen.poll() is not None and not self.group_alive(), timeout)
        if self.group_alive():
            self.send(signal.SIGKILL)
        try:
            self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        if not self.group_alive():
            leftovers.forget(self.entry)
        return self.popen.returncode

    def log(self):
        if not self.log_path or not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Groups:
    """The groups one fixture started, stopped newest first."""

    def __init__(self):
        self.groups = []

    def start(self, argv, **kwargs):
        group = Group(argv, **kwargs)
        self.groups.append(group)
        return group

    def stop_all(self, timeout=5.0):
        while self.groups:
            self.groups.pop().stop(timeout)


def process_alive(pid):
    """Whether a process the test knows by PID still runs (a zombie counts
    as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z"


def group_members(pgid):
    """The PIDs of process group pgid, found through the children of its
    leader and theirs (never by scanning every process)."""
    found, todo = [], [pgid]
    while todo:
        pid = todo.pop()
        if not process_alive(pid):
            continue
        found.append(pid)
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return found


def confinement(pid):
    """What /proc/PID/status says of a process's confinement: its Seccomp
    mode (2: a filter) and NoNewPrivs (1: set); None for a process gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields["Seccomp"].strip(), fields["NoNewPrivs"].strip()


def free_port():
    """A TCP port on loopback below the ephemeral range, free at the time of
    asking (no client socket of this machine can be holding it). 10080 is on
    the Fetch standard's blocked list, which browsers and fetch() refuse."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        low = 32768
    rng = __import__("random").SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, low)
        if port == 10080:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free loopback port")


def tcp_sockets(net="/proc/net", tables=("tcp", "tcp6")):
    """Each TCP socket in the kernel's tables under net (/proc/PID/net for
    the network namespace of process PID): (local port, state, queues), the
    state as the kernel's hex code ("01" established, "0A" listening) and
    queues as its "tx:rx" field."""
    for table in tables:
        try:
            lines = pathlib.Path(net, table).read_text().splitlines()[1:]
        except FileNotFoundError:  # no tcp6 where IPv6 is off
            continue
        for line in lines:
            fields = line.split()
            yield int(fields[1].rsplit(":", 1)[1], 16), fields[3], fields[4]


def port_open(host, port, timeout=0.5):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for_port(host, port, timeout=10.0):
    return wait_until(lambda: port_open(host, port), timeout, 0.05)


def wait_for_path(path, timeout=10.0):
    return wait_until(lambda: os.path.exists(path), timeout, 0.05)
