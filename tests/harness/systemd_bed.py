"""A Debian 12 machine with systemd as PID 1, for the tests that need the
packages, units and servers to run for real.

The root file system is made once with mmdebstrap from the archive this
machine's apt uses, and kept in a cache outside the checkout
(/var/cache/sumora-tests/bed/ unless SUMORA_BED_CACHE says otherwise). It is
made again when it is older than a week or when what goes into it changes
(PACKAGES, the suite, the sources): a stamp beside it records both.

A Machine boots that tree with systemd-nspawn in a private network (only a
loopback interface) on a writable layer in memory (--volatile=overlay), so
that the cache is never written. Commands run inside with nsenter, in all of
the machine's namespaces and under its root; files go in through
/proc/PID/root. Each machine runs in cgroups of its own (made below this
process's, removed at the end), with cgroup v2 alone as a stock Debian 12.
stop() powers the machine off and waits for it, kills the nspawn process
group if it does not go, and removes the folders and cgroups it made.
"""
import fcntl
import hashlib
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import time

from harness import leftovers
from harness.procs import Group, wait_until

SUITE = "bookworm"
SOURCES = pathlib.Path("/etc/apt/sources.list.d/debian.sources")
# What goes into the machine: systemd as init, apt to install the project's
# packages, the three web servers with everything the guides enable in them
# (lighttpd-mod-deflate for compressed pages, fcgiwrap for nginx's CGI), curl
# for the requests, HAProxy and openssl (a certificate, its CA and that CA's
# OCSP responder, for the balancer's guide), and everything the sumora-fastcgi package depends on
# (adduser), so that installing the .debs needs no network; for installing
# from the release's repository as docs/debian-package.md does, gpg (the
# keyring's fingerprint), unattended-upgrades and dpkg-dev (apt-get source).
PACKAGES = (
    "systemd", "systemd-sysv", "dbus", "apt", "ca-certificates", "curl", "procps",
    "iproute2", "adduser", "passwd",
    "apache2", "nginx", "lighttpd", "lighttpd-mod-deflate", "fcgiwrap",
    "haproxy",
    "openssl",
    "gpg", "unattended-upgrades", "dpkg-dev",
)
# The servers all listen on port 80 on their stock configs: none starts at
# boot, and a test starts the one it serves with (Machine.serve_with).
SERVERS = ("apache2", "nginx", "lighttpd")
# apt's daily timers would start apt and unattended-upgrades at a moment of
# their own in a test's machine: off, and a test starts their services.
TIMERS = ("apt-daily.timer", "apt-daily-upgrade.timer")
MAX_AGE = 7 * 24 * 3600
DEFAULT_CACHE = pathlib.Path("/var/cache/sumora-tests/bed")


class BedUnavailable(Exception):
    """The bed cannot run here; the message says why (the tests skip)."""


def cache_dir():
    return pathlib.Path(os.environ.get("SUMORA_BED_CACHE", str(DEFAULT_CACHE)))


def why_not_here():
    """The reason the bed cannot boot on this machine, or None."""
    if os.geteuid() != 0:
        return "the systemd bed needs root (mmdebstrap, systemd-nspawn, nsenter)"
    for tool, package in (("mmdebstrap", "mmdebstrap"), ("systemd-nspawn", "systemd-container"),
                          ("nsenter", "util-linux")):
        if shutil.which(tool) is None:
            return f"no {tool} here (Debian package {package})"
    if not SOURCES.is_file():
        return f"no {SOURCES} to take Debian's archive from"
    return None


def wanted_stamp():
    """What the cached tree must have been made from."""
    sources = SOURCES.read_bytes()
    return {
        "suite": SUITE,
        "packages": sorted(PACKAGES),
        "servers_disabled": list(SERVERS),
        "timers_disabled": list(TIMERS),
        "sources_sha256": hashlib.sha256(sources).hexdigest(),
    }


def stamp_verdict(stamp_path, wanted, now=None, made_after=0.0):
    """(fresh, why) for the tree whose stamp is at stamp_path: fresh when it
    was made from what wanted says, less than a week ago and after
    made_after (a forced rebuild's start)."""
    now = time.time() if now is None else now
    try:
        stamp = json.loads(stamp_path.read_text())
    except (OSError, ValueError):
        return False, "no stamp"
    made = stamp.pop("made", 0)
    if stamp != wanted:
        return False, "what goes into it changed"
    if now - made > MAX_AGE:
        return False, "older than a week"
    if made < made_after:
        return False, "made before the rebuild asked for"
    return True, "fresh"


class Rootfs:
    """The cached tree, held with a shared lock while machines use it (a
    rebuild takes the lock exclusively, so it never replaces a tree that a
    running machine has as its lower layer)."""

    def __init__(self, cache, log_path):
        self.cache = pathlib.Path(cache)
        self.root = self.cache / "root"
        self.stamp = self.cache / "stamp.json"
        self.log_path = log_path
        self.built = False
        self.build_seconds = None
        self._lock = None

    def acquire(self, rebuild=False, timeout=1800.0):
        """Makes sure a fresh tree is there, building it if needed, and holds
        it (a shared lock, so that other runs boot it too); gives self.
        rebuild: make it again unless it was made after this call began
        (several pytest-xdist workers asking at once build it once)."""
        self.cache.parent.mkdir(parents=True, exist_ok=True)
        self._lock = open(self.cache.parent / (self.cache.name + ".lock"), "w")
        asked = time.time() if rebuild else 0.0
        deadline = time.monotonic() + timeout
        try:
            wanted = wanted_stamp()
            while True:
                fcntl.flock(self._lock, fcntl.LOCK_SH)
                if self._fresh(wanted, asked):
                    return self
                # Stale: only a run that holds the lock alone may replace
                # the tree, once no machine boots the old one. Another run
                # may be building it; then the next look finds it fresh.
                fcntl.flock(self._lock, fcntl.LOCK_UN)
                try:
                    fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"{self.cache} stayed stale and in use for {timeout} s")
                    time.sleep(1.0)
                    continue
                if not self._fresh(wanted, asked):
                    self._build(wanted)
                fcntl.flock(self._lock, fcntl.LOCK_SH)
                return self
        except BaseException:
            self.release()
            raise

    def _fresh(self, wanted, made_after):
        fresh, _ = stamp_verdict(self.stamp, wanted, made_after=made_after)
        return fresh and (self.root / "usr/lib/systemd/systemd").exists()

    def release(self):
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def _build(self, wanted):
        """mmdebstrap into a new folder beside the cache, then swap it in."""
        parent = self.cache.parent
        new = parent / f"{self.cache.name}.new-{secrets.token_hex(4)}"
        old = parent / f"{self.cache.name}.old-{secrets.token_hex(4)}"
        new.mkdir()
        start = time.monotonic()
        try:
            argv = [
                "mmdebstrap", "--mode=root", "--variant=apt", "--format=directory",
                "--include=" + ",".join(PACKAGES),
                # Stock configs all on port 80: none starts at boot. The
                # machine gets its name from nspawn.
                "--customize-hook=chroot \"$1\" systemctl disable " + " ".join(SERVERS + TIMERS),
                "--customize-hook=rm -f \"$1/etc/hostname\"",
                SUITE, str(new / "root"), str(SOURCES),
            ]
            # A group of its own: an interrupted build stops apt and dpkg too.
            build = Group(argv, log_path=self.log_path)
            try:
                finished = wait_until(lambda: not build.running(), 1800.0, 0.5)
            finally:
                if build.running() or build.group_alive():
                    build.stop(timeout=10.0)
            if not finished or build.popen.returncode != 0:
                raise RuntimeError(f"mmdebstrap failed ({build.popen.returncode}):\n"
                                   f"{build.log()[-4000:]}")
            stamp = dict(wanted, made=time.time())
            (new / "stamp.json").write_text(json.dumps(stamp, indent=1) + "\n")
            if self.cache.exists():
                self.cache.rename(old)
            new.rename(self.cache)
        finally:
            shutil.rmtree(new, ignore_errors=True)
            shutil.rmtree(old, ignore_errors=True)
        self.built = True
        self.build_seconds = time.monotonic() - start


def _cgroup_mounts():
    """{hierarchy: mount point} for the hierarchies that track processes:
    "" for cgroup2, "name=systemd" for the named v1 one of a hybrid host."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            fstype, options = fields[sep + 1], fields[sep + 3].split(",")
            if fstype == "cgroup2":
                mounts.setdefault("", fields[4])
            elif fstype == "cgroup" and "name=systemd" in options:
                mounts.setdefault("name=systemd", fields[4])
    return mounts


class Cgroups:
    """A cgroup of its own for one machine, in each hierarchy that tracks
    processes, below the cgroup this process is in.

    nspawn with --keep-unit runs the machine in the cgroup it was started
    in (its systemd builds system.slice/... there). Two machines in one
    cgroup would share every service's cgroup: one machine's systemd then
    fails to signal the other's processes ("Failed to kill control group
    ... Input/output error") and reports a service stopped while its
    processes run on."""

    def __init__(self, name):
        self.paths = []
        mounts = _cgroup_mounts()
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, hierarchy, path = line.rstrip("\n").split(":", 2)
                if hierarchy in mounts:
                    self.paths.append(pathlib.Path(mounts[hierarchy] + path.rstrip("/")) / name)

    def create(self):
        self.entries = []
        for path in self.paths:
            # Written down first: a run killed while the machine runs leaves
            # the cgroup and what is in it to the next run's start.
            self.entries.append(leftovers.made("cgroup", path))
            path.mkdir()

    def wrap(self, argv):
        """argv run by a shell that first moves itself into the cgroups (and
        then execs argv, which so starts there, before it forks anything)."""
        script = ('while [ "$1" != -- ]; do echo 0 > "$1/cgroup.procs" || exit 125; shift; done; '
                  'shift; exec "$@"')
        return ["/bin/sh", "-c", script, "sh"] + [str(p) for p in self.paths] + ["--"] + list(argv)

    def pids(self):
        found = set()
        for path in self.paths:
            for procs in path.rglob("cgroup.procs"):
                try:
                    found.update(int(p) for p in procs.read_text().split())
                except OSError:
                    pass
        return found

    def remove(self):
        """Kills what is left in the cgroups (their own processes only) and
        removes them, innermost first."""
        for path in self.paths:
            leftovers.remove_cgroup(path)
        for entry in getattr(self, "entries", []):
            leftovers.forget(entry)

    def left(self):
        return [str(p) for p in self.paths if p.exists()]


class Result:
    def __init__(self, argv, returncode, stdout, stderr):
        self.argv, self.returncode, self.stdout, self.stderr = argv, returncode, stdout, stderr

    def __repr__(self):
        return (f"command {self.argv!r} exited {self.returncode}\n"
                f"stdout: {self.stdout[-3000:]}\nstderr: {self.stderr[-3000:]}")


class Machine:
    """One booted machine on the cached tree."""

    def __init__(self, rootfs, work_dir):
        self.rootfs = rootfs
        self.work = pathlib.Path(work_dir)
        self.work_entry = leftovers.made("path", self.work)
        self.name = "sumora-bed-" + secrets.token_hex(4)
        self.group = None
        self.leader = None
        self.boot_seconds = None
        self.group_returncode = None
        self.state = None
        self.failed_units = ""
        self.cgroups = Cgroups(self.name)
        # Where nspawn keeps a folder of the machine's, which it leaves
        # behind when it is killed.
        self.propagate = pathlib.Path("/run/systemd/nspawn/propagate") / self.name
        self.propagate_entry = None

    # -- start and stop -------------------------------------------------

    def boot(self, timeout=120.0):
        """Starts nspawn and waits until systemd inside says the system is
        running or degraded (then failed_units names the failed units)."""
        argv = ["systemd-nspawn", "--boot", "--keep-unit", "--register=no", "--private-network",
                "--volatile=overlay", "--console=read-only",
                "--machine", self.name, "--hostname", self.name,
                "--directory", str(self.rootfs.root)]
        start = time.monotonic()
        # A stock Debian 12 boots with cgroup v2 alone, also on a host that
        # mounts both versions.
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        self.cgroups.create()
        self.propagate_entry = leftovers.made("path", self.propagate)
        self.group = Group(self.cgroups.wrap(argv), log_path=self.work / "console.log", env=env)
        wait_until(lambda: not self.group.running() or self._find_init(), 20.0, 0.05)
        if not self.group.running():
            # nspawn could not start a machine here at all (namespaces,
            # cgroups or capabilities refused): the bed cannot run.
            console = self.console()
            self.stop()
            raise BedUnavailable(f"systemd-nspawn cannot start a machine here (exit "
                                 f"{self.group_returncode}): {console.strip()[-1500:]}")
        self.leader = self._find_init()
        if not self.leader:
            self._fail("systemd-nspawn started no init")
        # Until systemd has its private socket, systemctl says "offline"
        # (and --wait does not wait for it).
        def reachable():
            r = self.run(["systemctl", "is-system-running"], timeout=10, check=False)
            return r.stdout.strip() not in ("", "offline")
        remaining = lambda: max(5.0, timeout - (time.monotonic() - start))
        if not wait_until(reachable, remaining(), 0.1):
            self._fail("systemd inside never answered")
        state = self.run(["systemctl", "is-system-running", "--wait"], timeout=remaining(),
                         check=False)
        self.boot_seconds = time.monotonic() - start
        self.state = state.stdout.strip()
        if self.state == "degraded":
            # Up, with some unit failed: the tests go on, and the failed
            # units are named in their output.
            self.failed_units = self.run(["systemctl", "--failed", "--no-legend", "--plain"],
                                         check=False).stdout.strip()
        elif self.state != "running":
            self._fail(f"the machine booted to {self.state!r} (want running)")
        return self

    def _fail(self, message):
        console = self.console()[-4000:]
        self.stop()
        raise RuntimeError(f"{message}\nthe machine's console:\n{console}")

    def _find_init(self):
        """The machine's PID 1 as this machine sees it: the child of the
        nspawn process this object started, or None."""
        pid = self.group.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            return None
        for child in children:
            try:
                with open(f"/proc/{child}/status") as f:
                    status = f.read()
            except FileNotFoundError:
                continue
            nspid = next((l.split()[1:] for l in status.splitlines() if l.startswith("NSpid:")), [])
            if nspid and nspid[-1] == "1":
                return child
        return None

    def stop(self, timeout=30.0):
        """Powers the machine off, waits for nspawn to exit, kills its group
        if it does not; removes the work folder. Safe to call twice, and
        when interrupted (Ctrl-C while it waits) it still kills and removes
        everything before passing the interruption on."""
        interrupted = None
        try:
            deadline = time.monotonic() + timeout
            while self.group is not None and self.group.running() and time.monotonic() < deadline:
                self._ask_poweroff()
                # A machine stopped while it boots may miss the request (its
                # init takes signals only once it is up): asked again.
                wait_until(lambda: not self.group.running(), 3.0, 0.05)
        except BaseException as e:  # noqa: B902 -- passed on below
            interrupted = e
        if self.group is not None:
            if self.group.running() or self.group.group_alive():
                self.group.stop(timeout=10.0, sig=signal.SIGKILL)
            self.group_returncode = self.group.popen.returncode
            self.group = None
            # nspawn leaves this empty folder behind when it is killed.
            if self.propagate.is_dir():
                shutil.rmtree(self.propagate, ignore_errors=True)
            leftovers.forget(self.propagate_entry)
        self.cgroups.remove()
        shutil.rmtree(self.work, ignore_errors=True)
        leftovers.forget(self.work_entry)
        if interrupted is not None:
            raise interrupted

    def _ask_poweroff(self):
        if not self.leader:
            self.leader = self._find_init()
        if self.leader:
            asked = self.run(["systemctl", "poweroff", "--no-block"], timeout=15, check=False)
            if asked.returncode == 0:
                return
        # Not up far enough to take the request: nspawn asks the machine's
        # init itself.
        try:
            os.kill(self.group.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def console(self):
        return self.group.log() if self.group else ""

    # -- inside ------------------------------------------------------------

    def run(self, argv, timeout=120.0, check=True, input=None, env=None):
        """Runs argv inside (all of the machine's namespaces, its root and
        /); gives a Result. check: fail on a non-zero status."""
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                       "LANG": "C.UTF-8", "HOME": "/root", "TERM": "dumb",
                       "DEBIAN_FRONTEND": "noninteractive"}
        environment.update(env or {})
        full = ["nsenter", "--target", str(self.leader), "--all", "--root", "--wd",
                "env", "-i"] + [f"{k}={v}" for k, v in environment.items()] + list(argv)
        proc = subprocess.Popen(full, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate(timeout=60)
            raise RuntimeError(f"{argv!r} inside {self.name} did not end within {timeout} s:\n"
                               f"{out.decode(errors='replace')[-2000:]}"
                               f"{err.decode(errors='replace')[-2000:]}")
        result = Result(list(argv), proc.returncode, out.decode("utf-8", "replace"),
                        err.decode("utf-8", "replace"))
        result.stdout_bytes = out
        if check and result.returncode != 0:
            raise AssertionError(repr(result))
        return result

    def path(self, inside):
        """A path inside the machine, as this machine reaches it."""
        return pathlib.Path(f"/proc/{self.leader}/root") / str(inside).lstrip("/")

    def copy_in(self, source, inside):
        """Copies a file into the machine; gives the path inside."""
        target = self.path(inside)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
        os.chmod(target, 0o644)
        return str(inside)

    def unit_state(self, unit):
        """ActiveState/SubState/LoadState of a unit, as a dict."""
        out = self.run(["systemctl", "show", unit, "--property=LoadState,ActiveState,SubState,"
                        "NeedDaemonReload"], check=False).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def serve_with(self, server, timeout=30.0):
        """Stops the other web servers, (re)starts server and waits until it
        listens on port 80, as a server that ran before.

        Debian's lighttpd unit is Type=simple: `systemctl restart` returns
        once the process is forked, and a reload then (`kill -USR1`) comes
        before lighttpd has its handler and kills it ("Main process
        exited, code=killed, status=10/USR1" in the journal)."""
        for other in SERVERS:
            if other != server:
                self.run(["systemctl", "stop", other], check=False)
        self.run(["systemctl", "restart", server])

        def listening():
            return bool(self.run(["ss", "-Hltn", "sport = :80"], check=False).stdout.strip())
        if not wait_until(listening, timeout, 0.05):
            raise AssertionError(f"{server} does not listen on port 80 {timeout} s after its start")

    def curl(self, url, data=None, timeout=20):
        """GET (or POST data) url from inside; gives (status, headers text,
        body bytes)."""
        argv = ["curl", "-sS", "--max-time", str(timeout), "-D", "/dev/stderr", "-o", "-"]
        if data is not None:
            argv += ["--data-binary", "@-", "-H", "Content-Type: application/x-www-form-urlencoded"]
        argv.append(url)
        r = self.run(argv, input=data, timeout=timeout + 10, check=False)
        if r.returncode != 0:
            raise AssertionError(f"curl {url} inside failed: {r.stderr}")
        head = r.stderr
        status = int(head.split(None, 2)[1]) if head.startswith("HTTP/") else 0
        return status, head, r.stdout_bytes


# -- what the tests do on a machine --------------------------------------------

def install_packages(box, debs):
    """apt-get install of both packages inside, as the guide does it (from
    files, with no network: everything they need is in the bed)."""
    names = []
    for name, path in debs.items():
        names.append("./" + box.copy_in(path, f"/root/debs/{path.name}").rsplit("/", 1)[1])
    return box.run(["sh", "-c", "cd /root/debs && apt-get install -y --no-install-recommends "
                    + " ".join(names)], timeout=300)


def edit_file(box, inside, old, new, count=1):
    """Replaces old with new in a file of the machine; fails unless old is
    found exactly count times (so that a reworded file never leaves the
    change undone)."""
    path = box.path(inside)
    text = path.read_text()
    found = text.count(old)
    if found != count:
        raise AssertionError(f"{inside}: {old!r} found {found} times, want {count}")
    path.write_text(text.replace(old, new))


def worked_examples(source_dir):
    """The README's worked examples (harness.readme): (id, path under
    /sumora/, body to post or None, answer's bytes), bare answers first."""
    from harness import readme

    order = ["sumbare_query", "sumbare_body", "ajax-sumbare_either", "sumpage_query", "sumpage_body"]
    examples = {e.id: e for e in readme.worked_examples(source_dir)}
    return [(name, examples[name].path, examples[name].data, examples[name].answer) for name in order]


# -- load from this computer into the machine's network, and its processes --------

LOAD_CLIENT = pathlib.Path(__file__).resolve().parent / "load.py"


class Load:
    """tests/harness/load.py started on this computer inside the machine's
    network namespace (nsenter --net), against a server on the machine's
    loopback interface; result() waits for its counts. client: another
    client taking the same options and printing the same counts;
    retry_closed: retry a request cut off by the server's close of a reused
    connection, as HTTP clients do (load.py --retry-closed); allow_refused:
    count a 503 answer as refused, not wrong (--allow-refused)."""

    def __init__(self, box, kind, seconds, connections=8, port=80, prefix="/sumora",
                 client=LOAD_CLIENT, label=None, retry_closed=False, allow_refused=False):
        self.kind = label or kind
        self.seconds = seconds
        self.log_path = box.work / f"load-{self.kind}-{secrets.token_hex(3)}.log"
        argv = ["nsenter", f"--net=/proc/{box.leader}/ns/net", "/usr/bin/python3", str(client),
                "--host", "127.0.0.1", "--port", str(port), "--kind", kind,
                "--seconds", str(seconds), "--connections", str(connections), "--prefix", prefix]
        if retry_closed:
            argv.append("--retry-closed")
        if allow_refused:
            argv.append("--allow-refused")
        self.group = Group(argv, log_path=self.log_path)

    def result(self, timeout=None):
        """The client's counts (sent, exact, lost, wrong, examples, ...)."""
        timeout = self.seconds + 30 if timeout is None else timeout
        try:
            if not wait_until(lambda: not self.group.running(), timeout, 0.1):
                raise AssertionError(f"the load client did not end within {timeout} s")
        finally:
            self.stop()
        from harness import load
        counts = load.printed_counts(self.group.log())
        if counts is None:
            raise AssertionError(f"the load client printed no counts:\n{self.group.log()[-2000:]}")
        return counts

    def stop(self):
        if self.group.running() or self.group.group_alive():
            self.group.stop(timeout=5.0)


def unit_processes(box, units):
    """[(unit, pid, exe)] of the processes in each unit's cgroup on the
    machine (systemctl show -p ControlGroup, then cgroup.procs below it),
    exe as /proc/PID/exe reads there: " (deleted)" ends it when the file it
    runs was removed or replaced."""
    script = r'''
for unit in "$@"; do
    cg=$(systemctl show -p ControlGroup --value "$unit")
    [ -n "$cg" ] && [ -d "/sys/fs/cgroup$cg" ] || continue
    find "/sys/fs/cgroup$cg" -name cgroup.procs -exec cat {} + | while read -r pid; do
        printf '%s\t%s\t%s\n' "$unit" "$pid" "$(readlink "/proc/$pid/exe" || true)"
    done
done'''
    out = box.run(["sh", "-c", script, "sh"] + list(units), check=False).stdout
    return [tuple(line.split("\t", 2)) for line in out.splitlines() if line.count("\t") == 2]
