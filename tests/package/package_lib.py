"""What the package tests share: the .debs under test, readelf's view of a
program, commands, apt-get and dpkg, the undo list of what an install test
changes, the network namespace its servers run in, and the processes it
started. The stock servers and the pools are in package_servers, what each
server must serve in package_checks."""
import concurrent.futures
import ctypes
import glob
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from harness import procs

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True, timeout=300).stdout.strip()


def changelog_version(source_dir):
    return subprocess.run(["dpkg-parsechangelog", "-l", str(source_dir / "debian/changelog"), "-S", "Version"],
                          check=True, capture_output=True, text=True, timeout=300).stdout.strip()


def given_debs(config, source_dir):
    """The .debs to test: those of --deb, or scripts/package's for this
    machine where they exist. [(path, package, architecture)]"""
    paths = [pathlib.Path(p).resolve() for p in config.getoption("--deb")]
    if not paths:
        try:
            version = changelog_version(source_dir)
            arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                                  text=True, timeout=300).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return []
        paths = [source_dir / f"build/package/{name}_{version}_{arch}.deb" for name in ("sumora", "sumora-fastcgi")]
        paths = [p for p in paths if p.is_file()]
    found = []
    for path in paths:
        if not path.is_file():
            raise pytest.UsageError(f"--deb {path}: no such file")
        found.append((path, deb_field(path, "Package"), deb_field(path, "Architecture")))
    return found

PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")


class Elf:
    """What readelf says of one program: its machine and type, the loader it
    asks for, the libraries it needs, its dynamic flags and RELRO."""

    def __init__(self, path):
        self.path = path
        out = subprocess.run(["readelf", "-hldW", str(path)], check=True, capture_output=True,
                             text=True, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}, timeout=300).stdout
        self.text = out

        def header(name):
            for line in out.splitlines():
                if line.strip().startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
            return ""
        self.machine = header("Machine")
        self.type = header("Type")
        self.interp = any(line.split()[:1] == ["INTERP"] for line in out.splitlines())
        self.needed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
        self.flags_1 = " ".join(line.split("Flags:", 1)[1].strip() for line in out.splitlines()
                                if "(FLAGS_1)" in line)
        self.relro = any(line.split()[:1] == ["GNU_RELRO"] for line in out.splitlines())

    @property
    def static_pie(self):
        """Position-independent, with no loader and no shared library."""
        return self.type.startswith("DYN") and not self.interp and not self.needed

    def __repr__(self):
        return (f"<{self.path}: {self.machine}, {self.type}, interp {self.interp}, needed {self.needed}, "
                f"flags_1 '{self.flags_1}', relro {self.relro}>")


# ---------------------------------------------------------------------------
# Commands, apt-get and dpkg.

def sh(argv, timeout=120, env=None, check=True, cwd=None):
    """Runs argv, its output captured; fails the test with that output when
    it exits non-zero (unless check is false)."""
    argv = [str(a) for a in argv]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                            timeout=timeout, env=env, cwd=cwd)
    if check and result.returncode != 0:
        pytest.fail(f"{' '.join(argv)} exited {result.returncode}:\n{result.stdout}{result.stderr}", pytrace=False)
    return result


def apt_get(*args):
    """apt-get, waiting a bounded time for another apt or dpkg to finish."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return sh(["apt-get", "-o", "DPkg::Lock::Timeout=300", "-q", *args], timeout=900, env=env)


def package_status(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True, timeout=300)
    return result.stdout.strip() if result.returncode == 0 else ""


def is_installed(name):
    """Whether dpkg lists name as installed (wholly or half)."""
    return "installed" in package_status(name)


def deb_paths(*debs):
    """Every path the packages install, as a sorted list."""
    paths = set()
    for deb in debs:
        tarfile = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True, timeout=300).stdout
        listing = subprocess.run(["tar", "-t"], input=tarfile, check=True, capture_output=True, timeout=300).stdout.decode()
        for line in listing.splitlines():
            path = "/" + line.removeprefix("./").rstrip("/")
            if path != "/":
                paths.add(path)
    return sorted(paths)


def path_state(paths):
    """'present PATH' or 'absent PATH' for each path."""
    return [f"{'present' if os.path.lexists(p) else 'absent'} {p}" for p in paths]


def enabled_state(folders, named=()):
    """Every entry of the servers' config folders, with where a link points,
    and the entries named like sumora under the folders of `named`."""
    lines = []
    for folder in folders:
        for entry in sorted(pathlib.Path(folder).rglob("*")) if os.path.isdir(folder) else ():
            lines.append(f"{entry} -> {os.readlink(entry) if entry.is_symlink() else ''}")
    for folder in named:
        for entry in sorted(pathlib.Path(folder).rglob("*sumora*")) if os.path.isdir(folder) else ():
            lines.append(f"{entry} -> {os.readlink(entry) if entry.is_symlink() else ''}")
    return sorted(lines)


def need_root_and_namespaces(what):
    """Skips the calling test unless it can install packages and make
    network namespaces here, and is the only one doing so: pytest-xdist
    would run a module's cases on several workers, each installing."""
    if int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")) > 1:
        pytest.skip(f"{what} installs the package system-wide: run it without -n")
    if os.geteuid() != 0:
        pytest.skip(f"{what} must run as root: it installs and purges the package system-wide")
    for tool in ("apt-get", "dpkg-deb", "unshare", "nsenter"):
        if shutil.which(tool) is None:
            pytest.skip(f"{what} needs {tool}")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=300).returncode != 0:
        pytest.skip(f"{what} needs network namespaces (unshare --net)")


def need_packages(*names):
    """Installs the Debian packages a test needs that the machine lacks."""
    missing = [n for n in names if package_status(n) != "install ok installed"]
    if missing:
        apt_get("install", "-y", "--no-install-recommends", *missing)


# ---------------------------------------------------------------------------
# What an install test changes on the machine, written down before each
# change is made. The fixture that owns the list undoes it in its teardown;
# a run that is killed outright (SIGKILL, a CI job cut off at its time
# limit) never gets there, and the next run of the same test finds the list
# and undoes what that run left, and only that. Each line is a kind and one
# argument, never a command:
#   package NAME          purged
#   apache-module NAME    a2dismod
#   lighttpd-module NAME  lighty-disable-mod
#   path PATH             removed (only under the prefixes of REMOVABLE)

UNDO_DIR = pathlib.Path("/var/lib/sumora-tests")
# Where a listed path may be removed: the runtime folders, the tests' own
# scratch folders, and files planted beside the packaged page.
REMOVABLE = ("/run/", "/tmp/sumora-", "/usr/share/sumora/www/")


class UndoList:
    def __init__(self, name):
        self.path = UNDO_DIR / f"{name}.undo"

    def begin(self, packages):
        """Undoes first what an earlier run left; then fails if one of
        packages is installed all the same: someone installed it, and the
        test will not purge it."""
        if self.path.exists() and self.path.stat().st_size:
            print(f"an earlier run was stopped before it could clean up; undoing what it left:\n"
                  f"{self.path.read_text()}")
            self.undo_all()
        for name in packages:
            if is_installed(name):
                pytest.fail(f"{name} is installed already; this test installs and purges it "
                            f"(apt-get purge {name} first)", pytrace=False)

    def will_change(self, kind, arg):
        UNDO_DIR.mkdir(parents=True, exist_ok=True)
        with open(self.path, "a") as f:
            f.write(f"{kind} {arg}\n")
            f.flush()
            os.fsync(f.fileno())

    def entries(self):
        if not self.path.exists():
            return []
        return [tuple(line.split(" ", 1)) for line in self.path.read_text().splitlines() if " " in line]

    def undo_all(self, keep=None):
        """Purges the packages written down, undoes the other changes last
        first, and forgets them; the path keep stays, and stays listed.
        Fails after trying them all when one could not be undone."""
        entries = self.entries()
        problems = []
        packages = [arg for kind, arg in entries if kind == "package"]
        if any(is_installed(name) for name in packages):
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            result = subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=300", "-q", "purge", "-y", *packages],
                                    capture_output=True, text=True, env=env, timeout=900)
            if result.returncode != 0:
                problems.append(f"could not purge {' '.join(packages)}: {result.stdout}{result.stderr}")
        for kind, arg in reversed(entries):
            if kind == "package":
                continue
            if kind == "apache-module":
                if os.path.exists(f"/etc/apache2/mods-enabled/{arg}.load"):
                    self._run(problems, ["a2dismod", "-q", "-f", arg])
            elif kind == "lighttpd-module":
                if glob.glob(f"/etc/lighttpd/conf-enabled/[0-9][0-9]-{arg}.conf"):
                    self._run(problems, ["lighty-disable-mod", arg])
            elif kind == "path":
                if arg == keep:
                    continue
                if not arg.startswith(REMOVABLE) or "/../" in arg:
                    problems.append(f"not removing {arg}: outside {', '.join(REMOVABLE)}")
                elif os.path.isdir(arg) and not os.path.islink(arg):
                    shutil.rmtree(arg, ignore_errors=True)
                elif os.path.lexists(arg):
                    os.unlink(arg)
            else:
                problems.append(f"unknown change '{kind} {arg}' in {self.path}")
        if keep is not None:
            self.path.write_text(f"path {keep}\n")
        else:
            self.path.unlink(missing_ok=True)
            try:
                UNDO_DIR.rmdir()
            except OSError:
                pass
        assert not problems, "\n".join(problems)

    @staticmethod
    def _run(problems, argv):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            problems.append(f"{' '.join(argv)} exited {result.returncode}: {result.stdout}{result.stderr}")


# ---------------------------------------------------------------------------
# A network namespace that holds only a loopback interface. The stock configs
# listen on port 80 (Apache's ports.conf, and lighttpd's, which also adds
# [::]:80 whatever port one sets afterwards): in the namespace that port is
# free and reaches nothing outside. Servers start in it through nsenter; the
# test's own requests are sent from threads that have entered it (a socket
# belongs to the namespace of the thread that made it). The namespace is
# held by a descriptor of this process only, so it goes away with the test
# and the last process started in it.

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class NetNamespace:
    def __init__(self, workers=20):
        holder = procs.Group(["unshare", "--net", "sleep", "30"])
        try:
            own = os.stat("/proc/self/ns/net").st_ino
            made = procs.wait_until(lambda: self._inode(holder.pid) not in (None, own), 5)
            assert made, "unshare --net made no namespace"
            self.fd = os.open(f"/proc/{holder.pid}/ns/net", os.O_RDONLY)
        finally:
            holder.stop()
        self.path = f"/proc/{os.getpid()}/fd/{self.fd}"
        sh(self.prefix() + ["ip", "link", "set", "lo", "up"])
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, initializer=self._enter)

    @staticmethod
    def _inode(pid):
        try:
            return os.stat(f"/proc/{pid}/ns/net").st_ino
        except OSError:
            return None

    def _enter(self):
        if _libc.setns(self.fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into the test's network namespace")

    def prefix(self):
        """The command that runs a program in the namespace (nsenter execs
        it, so the program leads the process group the test starts)."""
        return ["nsenter", f"--net={self.path}", "--"]

    def call(self, fn, *args, **kwargs):
        return self.pool.submit(fn, *args, **kwargs).result()

    def map(self, fn, items):
        """fn over items, as many at once as the namespace has workers."""
        return list(self.pool.map(fn, items))

    def close(self):
        self.pool.shutdown(wait=True)
        os.close(self.fd)


# ---------------------------------------------------------------------------
# Processes: what the test started, and only that.

def process_facts(pid):
    """(executable, real uid, effective uid) of a process the test knows,
    or None once it is gone."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        with open(f"/proc/{pid}/status") as f:
            uids = next(line for line in f if line.startswith("Uid:")).split()[1:3]
    except (OSError, StopIteration):
        return None
    return exe, int(uids[0]), int(uids[1])


def leader_alive(group):
    return procs.process_alive(group.pid)


def group_processes(group):
    """{pid: (executable, real uid, effective uid)} of the processes of a
    group the test started: its leader and all that descend from it."""
    found = {}
    for pid in procs.group_members(group.pgid):
        facts = process_facts(pid)
        if facts:
            found[pid] = facts
    return found


# ---------------------------------------------------------------------------
# The fixtures both install tests begin with: the packages, the undo list,
# a work folder, the install itself.

def install_fixtures(what, names, needs, extra_paths=()):
    """Module fixtures for a test that installs the packages `names`:
    `packages` (their .debs), `undo` (what the test changes, undone at its
    end whatever happens), `work` (a folder apt and www-data may read) and
    `installed` (the packages installed with apt-get from copies in work).
    `needs` are the Debian packages the test uses; `extra_paths` paths the
    install makes besides the packages' own files. The module defines
    `before` (the state before the install) itself."""
    @pytest.fixture(scope="module")
    def packages(debs):
        need_root_and_namespaces(f"the {what}")
        missing = [name for name in names if name not in debs]
        if missing:
            pytest.skip(f"no {' and '.join(missing)} .deb for this machine: run scripts/package, "
                        f"or name them with --deb")
        return [debs[name] for name in names]

    @pytest.fixture(scope="module")
    def undo(packages):
        need_packages(*needs)
        undo = UndoList(what.replace(" ", "_"))
        undo.begin(list(names))
        try:
            yield undo
        finally:
            undo.undo_all()

    @pytest.fixture(scope="module")
    def work(undo):
        path = tempfile.mkdtemp(prefix=f"sumora-{what.replace(' ', '-')}.", dir="/tmp")
        undo.will_change("path", path)
        os.chmod(path, 0o755)  # apt's _apt user reads the packages, www-data the folders under it
        return pathlib.Path(path)

    @pytest.fixture(scope="module")
    def installed(packages, undo, work, before):
        copies = []
        for deb in packages:
            copies.append(work / deb.name)
            shutil.copy(deb, copies[-1])
            os.chmod(copies[-1], 0o644)
        for name in names:
            undo.will_change("package", name)
        for path in extra_paths:
            undo.will_change("path", path)
        apt_get("install", "-y", "--no-install-recommends", *copies)
        return packages

    return packages, undo, work, installed
