"""What the package tests share: the .debs under test, readelf's view of a
program, apt-get and dpkg, the undo list of what an install test changes,
the network namespace its servers run in, and the stock servers."""
import codecs
import concurrent.futures
import ctypes
import glob
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import urllib.parse

import pytest

from harness import http, procs

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True).stdout.strip()


def changelog_version(source_dir):
    return subprocess.run(["dpkg-parsechangelog", "-l", str(source_dir / "debian/changelog"), "-S", "Version"],
                          check=True, capture_output=True, text=True).stdout.strip()


def given_debs(config, source_dir):
    """The .debs to test: those of --deb, or scripts/package's for this
    machine where they exist. [(path, package, architecture)]"""
    paths = [pathlib.Path(p).resolve() for p in config.getoption("--deb")]
    if not paths:
        try:
            version = changelog_version(source_dir)
            arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                                  text=True).stdout.strip()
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
                             text=True, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}).stdout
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
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def is_installed(name):
    """Whether dpkg lists name as installed (wholly or half)."""
    return "installed" in package_status(name)


def deb_paths(*debs):
    """Every path the packages install, as a sorted list."""
    paths = set()
    for deb in debs:
        listing = subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -t", shell=True, check=True,
                                 capture_output=True, text=True).stdout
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
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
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
# The three servers on Debian's stock configs, with what the test enabled in
# them, each started in the namespace in a process group of its own. Their
# pid files, logs and runtime folders go under the test's scratch folder.

def apache_env(folder):
    """The environment apache2ctl gives Apache (Debian's envvars), with its
    runtime folders moved under folder, which are made as apache2ctl makes
    them (cgid's socket goes in run/socks)."""
    out = subprocess.run(["bash", "-c", "set +u; . /etc/apache2/envvars; env -0"], check=True,
                         capture_output=True).stdout.decode()
    env = dict(item.split("=", 1) for item in out.split("\0") if "=" in item)
    folder = pathlib.Path(folder)
    env.update(APACHE_RUN_DIR=f"{folder}/run", APACHE_LOCK_DIR=f"{folder}/lock", APACHE_LOG_DIR=f"{folder}/log",
               APACHE_PID_FILE=f"{folder}/run/apache2.pid")
    for sub in ("run/socks", "lock", "log"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    for sub in ("run/socks", "lock"):
        shutil.chown(folder / sub, user=env["APACHE_RUN_USER"])
    return env


def start_apache(site):
    """Apache with the stock apache2.conf and everything it includes
    (ports.conf, mods-enabled, conf-enabled, the default site), as
    apache2ctl would start it."""
    folder = site.work / "apache"
    return site.groups.start(site.ns.prefix() + ["apache2", "-DFOREGROUND"], env=apache_env(folder),
                        log_path=folder / "log" / "foreground.log")


def start_lighttpd(site):
    """lighttpd with the stock lighttpd.conf and its conf-enabled; only its
    pid file, log and upload folder are moved."""
    folder = site.work / "lighttpd"
    (folder / "uploads").mkdir(parents=True, exist_ok=True)
    conf = folder / "lighttpd.conf"
    conf.write_text(f'include "/etc/lighttpd/lighttpd.conf"\n'
                    f'server.pid-file    := "{folder}/lighttpd.pid"\n'
                    f'server.errorlog    := "{folder}/error.log"\n'
                    f'server.upload-dirs := ( "{folder}/uploads" )\n')
    # It opens its log after dropping to www-data.
    for path in [folder, *folder.rglob("*")]:
        shutil.chown(path, "www-data", "www-data")
    sh(["lighttpd", "-tt", "-f", conf])
    return site.groups.start(site.ns.prefix() + ["lighttpd", "-D", "-f", conf], log_path=folder / "foreground.log")


def start_nginx(site, http_lines=(), server_lines=()):
    """nginx with a test site of the lines given (the packaged snippets'
    includes), as a site of Debian's nginx would have them."""
    folder = site.work / "nginx"
    folder.mkdir(parents=True, exist_ok=True)
    http_block = "".join(f"    {line}\n" for line in http_lines)
    server_block = "".join(f"        {line}\n" for line in server_lines)
    conf = folder / "nginx.conf"
    conf.write_text(f"""user www-data;
worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{
    worker_connections 256;
}}
http {{
    include /etc/nginx/mime.types;
    access_log off;
{http_block}    server {{
        listen 127.0.0.1:80;
        server_name localhost;
{server_block}    }}
}}
""")
    return site.groups.start(site.ns.prefix() + ["nginx", "-e", folder / "error.log", "-c", conf, "-g", "daemon off;"],
                        log_path=folder / "foreground.log")


def config_tests(work):
    """Each server's own check of its stock config passes."""
    sh(["apache2", "-t"], env=apache_env(work / "apache-t"))
    sh(["lighttpd", "-tt", "-f", "/etc/lighttpd/lighttpd.conf"])
    sh(["nginx", "-t", "-q"])


def logs_of(folder):
    """The ends of every log under folder, for a failure's message."""
    text = []
    for path in sorted(pathlib.Path(folder).rglob("*.log")):
        lines = path.read_text(errors="replace").splitlines()[-20:]
        text.append(f"--- {path}\n" + "\n".join(lines))
    return "\n".join(text)


class Servers:
    """One server at a time, started on first use and kept while the tests
    ask for the same one. starters: {name: function(servers)}, each starting
    its processes in servers.groups and adding to servers.cleanups what must
    be undone when the server stops."""

    def __init__(self, ns, work, starters):
        self.ns, self.work, self.starters = ns, work, starters
        self.name = None
        self.groups = procs.Groups()
        self.cleanups = []
        # Every process the servers had when they were stopped.
        self.seen = {}

    def use(self, name):
        """The base URL of the site, served by the server name."""
        if self.name != name:
            self.stop()
            self.starters[name](self)
            self.name = name
            up = procs.wait_until(lambda: self.ns.call(procs.port_open, "127.0.0.1", 80), 15)
            if not up:
                log = logs_of(self.work / name)
                self.stop()
                pytest.fail(f"{name} did not start:\n{log}", pytrace=False)
        return BASE

    def stop(self):
        for group in self.groups.groups:
            self.seen.update(group_processes(group))
        self.groups.stop_all()
        while self.cleanups:
            self.cleanups.pop()()
        self.name = None


BASE = "http://127.0.0.1/sumora"


# ---------------------------------------------------------------------------
# What every server must serve at /sumora/.

# The README's worked examples, byte for byte.
EXAMPLES = [
    ("bare-query", "GET", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7"),
    ("bare-body", "POST", "/cgi-bin/sumbare_body", b"a=3&b=4", b"7"),
    ("bare-either", "GET", "/cgi-bin/ajax/sumbare_either?12&30", None, b"42"),
    ("page-query", "GET", "/cgi-bin/sumpage_query?first=3&second=4", None,
     b"Welcome to Sumora: THE Internet addition portal.\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n"),
    ("page-body", "POST", "/cgi-bin/sumpage_body", b"first=3&second=4",
     b"Welcome to Sumora: the Internet addition portal.\n\n<p>Environment variable CONTENT_LENGTH = 16\n"
     b"<p>The entity body from the POST method was [first=3&second=4]\n\n<p>The answer is: 3 + 4 = 7\n"
     b"<p>Thanks for visiting!\n"),
]

# The demo page and its assets, the files of www/ ("" is the folder's index).
PAGE_FILES = ["index.html", "sumora.css", "sumora.js", "favicon.ico", ""]


def request(ns, url, method="GET", body=None, headers=(), chunked=False, timeout=10.0):
    """One request from inside the namespace."""
    return ns.call(http.request, url, method=method, body=body, headers=headers, chunked=chunked,
                   timeout=timeout)


def read_security_headers(source_dir):
    """tests/servers/security_headers.tsv: [(where, name, value)]."""
    rows = []
    for line in (source_dir / "tests/servers/security_headers.tsv").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        where, header_line = line.split("\t", 1)
        name, value = header_line.split(": ", 1)
        rows.append((where, name, value))
    assert len(rows) >= 6, "security_headers.tsv lists fewer than 6 headers"
    return rows


def check_security_headers(response, kind, rows, what):
    """The headers listed for all answers and for kind (program or static),
    each exactly once with exactly its value."""
    wrong = []
    for where, name, value in rows:
        if where not in ("all", kind):
            continue
        got = response.header_values(name)
        if got != [value]:
            wrong.append(f"{name}: got {got}, want [{value!r}]")
    assert not wrong, f"{what}: " + "; ".join(wrong)


VERSION_IN_BODY = re.compile(rb"(lighttpd|Apache|nginx|HAProxy|BusyBox)[/ ]v?[0-9]")


def check_no_version(response, what):
    server = response.header("Server") or ""
    assert not re.search(r"[0-9]", server), f"{what}: Server '{server}' names a version"
    assert not VERSION_IN_BODY.search(response.body), f"{what}: the body names a version: {response.body[:200]!r}"


# ---------------------------------------------------------------------------
# The request table of the server tests, tests/servers/cases.tsv.

def unescape(text):
    """printf %b's escapes (\\n, \\t, \\\\, octal)."""
    return codecs.escape_decode(text.encode("latin-1"))[0]


def read_cases(source_dir, table_name):
    """The rows of cases.tsv that hold for table_name: [(id, method, path,
    body bytes or None, expected bytes or None)]. A row's id is its line
    number, its method and its program."""
    rows = []
    path = source_dir / "tests/servers/cases.tsv"
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        servers, method, target, body, expected = line.split("\t")
        if servers != "*" and table_name not in servers.split(","):
            continue
        program = target.split("?")[0].rsplit("/", 1)[-1]
        rows.append((f"L{number}-{method}-{program}", method, target,
                     None if body == "-" else unescape(body), None if method == "HEAD" else unescape(expected)))
    assert len(rows) >= 15, f"only {len(rows)} rows of {path} for {table_name}"
    return rows


def send_case(ns, base, method, target, body):
    """Sends one row's request as the server tests do: CHUNKED is a POST
    with a chunked body; any method but GET and HEAD carries a form body,
    empty when the row has none."""
    if method == "CHUNKED":
        return request(ns, base + target, "POST", body or b"", chunked=True)
    if method in ("GET", "HEAD"):
        return request(ns, base + target, method)
    return request(ns, base + target, method, body or b"")


def check_case(response, expected, what):
    assert (response.status, response.content_type) == (200, "text/html"), \
        f"{what}: status {response.status}, Content-Type '{response.content_type}'; want 200 text/html"
    if expected is not None:
        assert response.body == expected, f"{what}: answered {response.body[:200]!r}, want {expected[:200]!r}"


# 12 000 bytes: more than a program reads, less than nginx's body cap.
LONG_BODY = b"a=1&b=2&" + b"x" * 11992


def burst_sums(ns, base):
    """200 requests, 20 at a time: each answer must match its own numbers.
    Gives the wrong or lost ones."""
    def one(i):
        try:
            r = ns_request(base + f"/cgi-bin/sumbare_query?a={i}&b=1000", timeout=20)
            ok = (r.status, r.content_type, r.body) == (200, "text/html", str(i + 1000).encode())
            return None if ok else f"{i}: {r.status} {r.body[:40]!r}"
        except (OSError, http.HttpError) as e:
            return f"{i}: {e}"
    return [w for w in ns.map(one, range(1, 201)) if w]


def burst_unread(ns, base):
    """300 requests, 20 at a time, with bodies the program leaves unread: a
    PUT, a POST to a query program, a body longer than the programs read.
    Every finished answer must still arrive. Gives the wrong or lost ones."""
    def one(i):
        kind = i % 3
        if kind == 0:
            method, target, body, want = "PUT", "/cgi-bin/ajax/sumbare_either?a=1&b=1", f"a={i}&b=1".encode(), b"0"
        elif kind == 1:
            method, target, body, want = "POST", f"/cgi-bin/sumbare_query?a={i}&b=2", f"a={i}&b=1".encode(), \
                str(i + 2).encode()
        else:
            method, target, body, want = "POST", "/cgi-bin/sumbare_body", LONG_BODY, b"3"
        try:
            r = ns_request(base + target, method, body, timeout=20)
            ok = (r.status, r.content_type, r.body) == (200, "text/html", want)
            return None if ok else f"{i} {method} {target}: {r.status} {r.body[:40]!r}"
        except (OSError, http.HttpError) as e:
            return f"{i} {method} {target}: {e}"
    return [w for w in ns.map(one, range(1, 301)) if w]


def ns_request(url, method="GET", body=None, timeout=10.0):
    """http.request for a worker thread that is already in the namespace."""
    return http.request(url, method=method, body=body, timeout=timeout)


# ---------------------------------------------------------------------------
# The installed manual page: what a reader sees, and its EXAMPLES run as a
# reader would run them.

def render_man_page():
    """man's rendering of sumora(7) in a UTF-8 locale, 80 columns wide, and
    what man --warnings said on the way."""
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "MANWIDTH": "80", "MANPAGER": "cat"}
    result = subprocess.run(["man", "--warnings", "7", "sumora"], capture_output=True, text=True, env=env,
                            timeout=60)
    assert result.returncode == 0, f"man 7 sumora exited {result.returncode}: {result.stderr}"
    return result.stdout, result.stderr


def man_examples(rendered):
    """The EXAMPLES section cut into [(command, output)]: a line "$ COMMAND"
    and "> MORE" lines that continue it, then the lines the page prints
    under it. Preformatted lines are indented by 11 columns (7 for the
    section, 4 for the block), prose by 7; a blank line inside an output
    counts only when more output follows it."""
    cases, inside, mode, blanks = [], False, "", 0
    for line in rendered.splitlines():
        if line == "EXAMPLES":
            inside = True
            continue
        if inside and line and not line.startswith(" "):
            inside = False
        if not inside:
            continue
        if line == "":
            blanks += mode == "out"
            continue
        if line.startswith(" " * 11):
            text = line[11:]
            if text.startswith("$ "):
                cases.append([text[2:], ""])
                mode, blanks = "cmd", 0
            elif text.startswith("> ") and mode == "cmd":
                cases[-1][0] += "\n" + text[2:]
            elif mode:
                cases[-1][1] += "\n" * blanks + text + "\n"
                mode, blanks = "out", 0
            continue
        mode, blanks = "", 0
    return [tuple(c) for c in cases]


def run_man_example(command, cgi_dir):
    """Runs one example in cgi_dir in bash with nothing in its environment
    but PATH."""
    return subprocess.run(["bash", "-c", command], cwd=cgi_dir, env={"PATH": "/usr/bin:/bin"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


# ---------------------------------------------------------------------------
# Files planted beside the packaged page, as an editor, a version control
# checkout or a careless copy leaves them: none may ever be served.

DOCROOT = pathlib.Path("/usr/share/sumora/www")
PLANTED = [".git/HEAD", ".env", "index.html~", "index.html.bak", "index.html.orig", "index.html.swp",
           ".index.html.swp"]


class planted_file:
    """with planted_file(undo, ".git/HEAD"): the file exists in DOCROOT with
    a content that must never come back, and is removed afterwards with the
    folders it needed."""

    def __init__(self, undo, relative):
        self.undo, self.path = undo, DOCROOT / relative
        self.top = DOCROOT / pathlib.Path(relative).parts[0]

    def __enter__(self):
        assert not os.path.lexists(self.top), f"{self.top} exists already"
        self.undo.will_change("path", self.top)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.path.write_text(f"planted secret {self.path.name}\n")
        return self.path

    def __exit__(self, *exc):
        if self.top.is_dir():
            shutil.rmtree(self.top)
        else:
            self.top.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# The demo page in Debian's chromium (the Node test of tests/browser/).

def run_browser_test(ns, source_dir, base, screenshots, timeout=300):
    node = shutil.which("node")
    if node is None or shutil.which("chromium") is None:
        pytest.skip("the browser test needs node and chromium (Debian: nodejs, chromium)")
    browser = source_dir / "tests/browser"
    if not (browser / "node_modules/playwright-core").is_dir():
        if shutil.which("npm") is None:
            pytest.skip("the browser test needs npm to install its packages (Debian: npm)")
        sh(["npm", "ci", "--prefix", browser, "--no-audit", "--no-fund", "--loglevel=error"], timeout=600)
    screenshots.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, SUMORA_URL=base, SCREENSHOT_DIR=str(screenshots))
    log = screenshots / "node.log"
    log.unlink(missing_ok=True)
    group = procs.Group(ns.prefix() + [node, "--test", browser / "demo.test.mjs"], log_path=log, env=env)
    try:
        try:
            status = group.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = f"killed after {timeout} s"
    finally:
        group.stop()
    assert status == 0, f"the browser test at {base} ended with {status}:\n" + "\n".join(group.log().splitlines()[-40:])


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
# The pools of the socket units, started as systemd would start them: the
# socket unit's ListenStream, SocketUser, SocketGroup, SocketMode and
# DirectoryMode made by spawn-fcgi, which puts the listening socket on
# descriptor 0 as StandardInput=socket does, and the service's ExecStart run
# on it with the environment and the user of the unit and its drop-ins.

UNITS = pathlib.Path("/lib/systemd/system")


def unit_files():
    service = [UNITS / "sumora-fcgi@.service", *sorted((UNITS / "sumora-fcgi@.service.d").glob("*.conf"))]
    return UNITS / "sumora-fcgi@.socket", service


def unit_values(files, key):
    """The values key is given in the unit files, in order; a line ended
    by a backslash goes on on the next."""
    values = []
    for path in files:
        lines = pathlib.Path(path).read_text().splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith(key + "="):
                value = line[len(key) + 1:]
                while value.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    value = value[:-1] + lines[i]
                values.append(value)
            i += 1
    return values


def unit_value(files, key):
    """The value that holds (the last one)."""
    values = unit_values(files, key)
    assert values, f"no {key}= in {', '.join(map(str, files))}"
    return values[-1]


def start_pool(groups, ns, name):
    """The pool of sumora-fcgi@NAME.socket (NAME with "/"), as systemd would
    start it on the first connection; gives its group and socket."""
    socket_unit, service_units = unit_files()
    listen = unit_value([socket_unit], "ListenStream").replace("%I", name)
    user = unit_value([socket_unit], "SocketUser")
    group = unit_value([socket_unit], "SocketGroup")
    mode = unit_value([socket_unit], "SocketMode")
    dirmode = int(unit_value([socket_unit], "DirectoryMode"), 8)
    run_user = unit_value(service_units, "User")
    run_group = unit_value(service_units, "Group")
    assert unit_value(service_units, "StandardInput") == "socket", "the service does not take its socket on stdin"
    argv = shlex.split(unit_value(service_units, "ExecStart").replace("%I", name))
    environment = unit_values(service_units, "Environment")
    # The folders systemd makes for the socket, each with DirectoryMode.
    folder = pathlib.Path("/")
    for part in pathlib.Path(listen).parent.parts[1:]:
        folder = folder / part
        if not folder.is_dir():
            folder.mkdir(mode=dirmode)
            os.chmod(folder, dirmode)
    # spawn-fcgi gives a socket to root only as -U root, which it refuses:
    # the socket is made as the responders' and given to root at once,
    # before any server runs that could connect.
    owner = [] if user == "root" else ["-U", user]
    started = groups.start(ns.prefix() + ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", *environment,
                                          "spawn-fcgi", "-n", "-s", listen, "-M", mode, *owner, "-G", group,
                                          "-u", run_user, "-g", run_group, "--", *argv])
    assert procs.wait_for_path(listen), f"the pool of {name} made no socket at {listen}"
    shutil.chown(listen, user=user)
    return started, listen


# ---------------------------------------------------------------------------
# The checks both install tests make of each server, and their parameters:
# each test module lists its SERVERS ({server: its name in cases.tsv}) and
# calls these with the Servers of its fixture.

def per_server(servers, cases=None, ids=None):
    """pytest.mark.parametrize's arguments for (server, case) over every
    server and case, with ids SERVER-CASE; (server) alone without cases."""
    if cases is None:
        return {"argnames": "server", "argvalues": list(servers), "ids": list(servers)}
    return {"argnames": "server,case", "argvalues": [(s, c) for s in servers for c in cases],
            "ids": [f"{s}-{i}" for s in servers for i in ids]}


def table_params(servers):
    """The rows of cases.tsv for each server, ids SERVER-LLINE-METHOD-PROGRAM."""
    values, ids = [], []
    for server, table in servers.items():
        for row in read_cases(SOURCE_DIR, table):
            values.append((server, row))
            ids.append(f"{server}-{row[0]}")
    return {"argnames": "server,case", "argvalues": values, "ids": ids}


def check_worked_example(site, server, case):
    _, method, target, body, expected = case
    response = request(site.ns, site.use(server) + target, method, body)
    assert (response.status, response.body) == (200, expected), f"{method} {target}: {response}"


def check_page_file(site, server, name):
    response = request(site.ns, f"{site.use(server)}/{name}")
    want = (SOURCE_DIR / "www" / (name or "index.html")).read_bytes()
    assert response.status == 200 and response.body == want, f"/sumora/{name}: {response}"


def check_redirect_to_folder(site, server):
    base = site.use(server)
    response = request(site.ns, base)
    location = urllib.parse.urljoin(base, response.header("Location") or "")
    assert response.status in (301, 302, 307, 308), f"/sumora gave {response.status}"
    assert location.replace(":80/", "/") == base + "/", f"/sumora redirects to {location}"


def check_response_headers(site, server, path, kind, want, headers=()):
    """Status 200, exactly the bytes want (or the file of www/ it names),
    the security headers for kind, no version."""
    response = request(site.ns, site.use(server) + path, headers=headers)
    if isinstance(want, str):
        want = (SOURCE_DIR / "www" / want).read_bytes()
    assert response.status == 200 and response.body == want, f"{path}: {response}"
    check_security_headers(response, kind, read_security_headers(SOURCE_DIR), f"{server} {path}")
    check_no_version(response, f"{server} {path}")
    return response


def check_planted_file(site, undo, server, name):
    base = site.use(server)
    with planted_file(undo, name):
        response = request(site.ns, f"{base}/{name}")
    assert response.status in (403, 404) and b"planted secret" not in response.body, f"/{name}: {response}"
    check_no_version(response, f"{server} /{name}")


def check_table_row(site, server, case):
    _, method, target, body, expected = case
    check_case(send_case(site.ns, site.use(server), method, target, body), expected, f"{server} {method} {target}")


def check_burst(site, server, kind):
    wrong = {"sums": burst_sums, "unread": burst_unread}[kind](site.ns, site.use(server))
    assert not wrong, f"{len(wrong)} answers lost or wrong: {wrong[:10]}"


BURSTS = ["sums", "unread"]
PAGE_7 = EXAMPLES[3][4]
PAGE_FILE_IDS = [f or "folder" for f in PAGE_FILES]
EXAMPLE_IDS = [e[0] for e in EXAMPLES]
