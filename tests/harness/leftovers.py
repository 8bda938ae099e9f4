"""What a test run makes outside its own process, written down before it is
made, so that a run killed before its teardown could run (CTest's SIGKILL,
a machine that lost power) leaves nothing that the next run does not take
away.

Each thing is one small file in the ledger folder: its kind, what names it,
and its owner (the pytest process that made it, by PID and start time). A
teardown that undoes the thing forgets it; every run's start reaps the
things whose owner no longer runs, and every run's end what it still holds
itself (tests/conftest.py). Kinds:

    group      a process group: its leader's PID and start time
    process    one process (a daemon outside any group the run leads)
    container  a podman container, by name
    pod        a podman pod, by name
    image      a podman image, by name
    path       a file or folder
    netns      a network namespace
    cgroup     a cgroup folder: its processes killed, then it is removed

    entry = leftovers.made("path", str(folder))
    ...
    leftovers.forget(entry)
"""
import contextlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

# The ledger: one folder per user, so that a run as root and one as a user
# never reap each other's things.
LEDGER = pathlib.Path(os.environ.get("SUMORA_LEDGER_DIR") or
                      pathlib.Path(tempfile.gettempdir()) / f"sumora-tests-ledger-{os.getuid()}")
KINDS = ("group", "process", "container", "pod", "image", "path", "netns", "cgroup")


def start_time(pid):
    """The start time of process pid in clock ticks since boot (field 22 of
    /proc/PID/stat), or None when it does not run (a zombie has ended): with
    the PID, it names one process for good, a PID alone can be reused."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError, TypeError):
        return None
    if fields[0] == "Z":
        return None
    try:
        return int(fields[19])
    except (ValueError, IndexError):
        return None


def is_still(pid, started):
    """Whether pid is still the process that started at `started`."""
    return started is not None and start_time(pid) == started


_counter = 0


def made(kind, name, **details):
    """Writes down that this process is about to make `name` of `kind`;
    gives the entry to forget once it is undone."""
    global _counter
    assert kind in KINDS, kind
    LEDGER.mkdir(mode=0o700, parents=True, exist_ok=True)
    _counter += 1
    owner = os.getpid()
    entry = LEDGER / f"{owner}-{time.monotonic_ns()}-{_counter}.json"
    record = {"kind": kind, "name": str(name), "owner": owner, "owner_start": start_time(owner), **details}
    temporary = entry.with_suffix(".tmp")
    temporary.write_text(json.dumps(record))
    temporary.replace(entry)
    return entry


def forget(entry):
    """The thing is undone: it is no longer anything's to reap."""
    if entry is not None:
        with contextlib.suppress(FileNotFoundError):
            entry.unlink()


def forget_named(kind, name):
    """Forgets what this process wrote down of `kind` under `name`, for
    things known by name only (a container, an image)."""
    for entry in LEDGER.glob(f"{os.getpid()}-*.json") if LEDGER.is_dir() else ():
        try:
            record = json.loads(entry.read_text())
        except (OSError, ValueError):
            continue
        if record.get("kind") == kind and record.get("name") == str(name):
            forget(entry)


def undo(record):
    """Takes away one thing a run left."""
    kind, name = record["kind"], record["name"]
    if kind in ("group", "process"):
        pid = int(name)
        if is_still(pid, record.get("start")):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                (os.killpg if kind == "group" else os.kill)(pid, signal.SIGKILL)
    elif kind == "container":
        subprocess.run(["podman", "rm", "-f", "-i", "-t", "0", name], capture_output=True, timeout=120)
    elif kind == "pod":
        subprocess.run(["podman", "pod", "rm", "-f", "-i", "-t", "0", name], capture_output=True, timeout=120)
    elif kind == "image":
        subprocess.run(["podman", "rmi", "-f", "-i", name], capture_output=True, timeout=120)
    elif kind == "path":
        path = pathlib.Path(name)
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
    elif kind == "netns":
        subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)
    elif kind == "cgroup":
        remove_cgroup(pathlib.Path(name))


def remove_cgroup(path, attempts=50):
    """Kills the processes in a cgroup and its children (its own only), then
    removes the folders, innermost first."""
    for _ in range(attempts):
        left = set()
        for procs in path.rglob("cgroup.procs") if path.exists() else ():
            with contextlib.suppress(OSError, ValueError):
                left.update(int(p) for p in procs.read_text().split())
        if not left:
            break
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.1)
    if path.exists():
        for sub in sorted((d for d in path.rglob("*") if d.is_dir()), key=lambda d: len(d.parts), reverse=True):
            with contextlib.suppress(OSError):
                sub.rmdir()
        with contextlib.suppress(OSError):
            path.rmdir()


def stale(own=False):
    """The entries whose owner no longer runs, oldest first: (path, record).
    With `own`, this process's entries instead."""
    found = []
    for entry in sorted(LEDGER.glob("*.json")) if LEDGER.is_dir() else ():
        try:
            record = json.loads(entry.read_text())
        except (OSError, ValueError):
            continue
        if own:
            if record.get("owner") == os.getpid():
                found.append((entry, record))
        elif not is_still(record.get("owner"), record.get("owner_start")):
            found.append((entry, record))
    return found


def reap(own=False):
    """Takes away what runs that ended without their teardown left; gives
    what it took away, as "kind name" lines. Processes first (they may hold
    the rest), then containers, images, namespaces, cgroups and paths. With
    `own`, what this run still holds at its end: a teardown cut short by
    a second interrupt or by the deadline's grace running out."""
    order = {kind: i for i, kind in enumerate(("group", "process", "pod", "container", "image", "netns",
                                              "cgroup", "path"))}
    taken = []
    for entry, record in sorted(stale(own), key=lambda pair: order.get(pair[1].get("kind"), len(order))):
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            undo(record)
        forget(entry)
        taken.append(f"{record['kind']} {record['name']}")
    return taken


@contextlib.contextmanager
def scratch_folder(prefix, dir=None):
    """A new folder of the run's own, written down, removed on the way out."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=dir))
    entry = made("path", path)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
        forget(entry)
