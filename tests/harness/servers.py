"""The web servers the tests run Sumora behind, each from its shipped config
in deploy/, rendered the way the guides install it: the site (the install
prefix), the runtime folder and the port replaced by this run's own.

KINDS lists every server kind and what it needs. A new server is one Kind
here (and its config in deploy/):

    name      the kind's name in test ids (nginx-fastcgi)
    packages  the Debian packages it needs
    commands  the commands it runs (missing: the test skips, naming packages)
    config    its config file in deploy/
    table     the name its CGI variables go by in cases.tsv and
              body_cases.tsv (a FastCGI kind answers as its CGI server)
    start     start(server): starts its processes in server.groups
    fastcgi   it talks FastCGI to Sumora's responders
    sets_headers / refuses_files / compresses   False where the server
              cannot (BusyBox)
    chunked_length  it reads a chunked body whole and passes CONTENT_LENGTH
              (True, or the longest body it does so for)
    crlf_head  it writes a header block of its own, each line ending in CR LF
              (BusyBox relays the programs' lines, ending in a bare LF)
    listen_backlog  its listen backlog where that is short enough for the
              tests' groups of connections to overflow (BusyBox: 9)
    runtime_folder  its config names /run/sumora (BusyBox's does not)

    with servers.running("nginx", stage) as server:   # or the fixture
        server.url ...

A Server is stopped by its process groups (each started process leads its
own) and by the PIDs the FastCGI pools wrote, and its site is removed.
"""
import contextlib
import os
import pathlib
import pwd
import shutil
import signal
import tempfile

from . import http, leftovers, procs, variants

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
DEPLOY_DIR = SOURCE_DIR / "deploy"
PROGRAMS = ["sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body"]
PEER = pathlib.Path(__file__).resolve().parent / "fastcgi_peer.py"


def www_data_ids():
    www = pwd.getpwnam("www-data")
    return www.pw_uid, www.pw_gid


class StartError(RuntimeError):
    """The server did not come up; the message holds the end of its logs."""


class Kind:
    def __init__(self, name, packages, commands, config, table, start, fastcgi=False,
                 sets_headers=True, refuses_files=True, compresses=True, chunked_length=False,
                 crlf_head=True, listen_backlog=None, needs_root=True, runtime_folder=True):
        self.name = name
        self.packages = tuple(packages)
        self.commands = tuple(commands)
        self.config = config
        self.table = table
        self.start = start
        self.fastcgi = fastcgi
        self.sets_headers = sets_headers
        self.refuses_files = refuses_files
        self.compresses = compresses
        self.chunked_length = chunked_length
        self.crlf_head = crlf_head
        self.listen_backlog = listen_backlog
        self.needs_root = needs_root
        self.runtime_folder = runtime_folder

    def missing(self):
        """Why this kind cannot run here, or None."""
        absent = [c for c in self.commands if shutil.which(c) is None]
        if absent:
            return (f"{self.name} needs {', '.join(absent)}: apt-get install "
                    f"{' '.join(self.packages)}")
        if self.needs_root and os.geteuid() != 0:
            return f"{self.name} needs root: it runs the programs as www-data"
        return None

    def __repr__(self):
        return f"<Kind {self.name}>"


class Server:
    """One running server: url, site (its copy of the stage), run (its
    runtime folder), config (the rendered file), groups, pool."""

    def __init__(self, kind, stage, changes=(), pool_size=4, peer_log=None):
        self.kind = kind
        # A FastCGI kind with harness/fastcgi_peer.py in the place of every
        # responder, each request it gets a line in this log.
        self.peer_log = peer_log
        self.stage = pathlib.Path(stage)
        self.changes = list(changes)
        self.pool_size = pool_size
        self.groups = procs.Groups()
        self.daemons = []  # the groups that must keep running
        self.pool = []  # the pools' responders: (pid, start time, ledger entry)
        self.site_entry = None
        self.site = None
        self.run = None
        self.port = None
        self.url = None
        self.config = None

    # The steps a kind's start function uses.

    def render(self, name=None, changes=()):
        """deploy/NAME (default the kind's config) with this run's site,
        runtime folder and port, then changes (harness.variants) and the
        server's own, written into the runtime folder."""
        name = name or self.kind.config
        text = (DEPLOY_DIR / name).read_text()
        # Each must be there to be replaced (a reworded config fails here,
        # never serves the shipped paths), the port as a whole number.
        own = [variants.replace("/srv/sumora", str(self.site)),
               variants.sub(r"(?<![0-9])8080(?![0-9])", str(self.port), None)]
        if self.kind.runtime_folder:
            own.append(variants.replace("/run/sumora", str(self.run)))
        text = variants.apply(text, own + list(changes) + self.changes)
        path = self.run / name
        path.write_text(text)
        self.config = path
        return path

    def start(self, argv, log_name):
        """Starts a process that runs as long as the server does."""
        group = self.groups.start(argv, log_path=str(self.run / log_name))
        self.daemons.append(group)
        return group

    def give_run_to_www_data(self):
        # lighttpd and nginx open their logs after switching user.
        os.chown(self.run, *www_data_ids())

    def start_pools(self):
        """The spawn-fcgi pools of deploy/spawn-fcgi-pool.sh, pool_size
        responders per program, as www-data; or the counting peer on each
        pool's socket."""
        self.give_run_to_www_data()
        if self.peer_log is not None:
            (self.run / "fcgi" / "ajax").mkdir(parents=True)
            for name in PROGRAMS:
                socket = self.run / "fcgi" / f"{name}.sock"
                self.start(["/usr/bin/python3", PEER, self.peer_log, "--bind", socket], "peer.log")
                if not procs.wait_for_path(socket, 5.0):
                    raise StartError(f"the peer made no socket {socket}:\n{self.logs()}")
            return
        log = self.run / "spawn-fcgi.log"
        group = self.groups.start(["bash", DEPLOY_DIR / "spawn-fcgi-pool.sh", self.site, self.run,
                                   str(self.pool_size), "www-data", "www-data"], log_path=str(log))
        try:
            group.popen.wait(timeout=30)
        except Exception:
            group.stop()
            raise
        if group.popen.returncode != 0:
            raise StartError(f"spawn-fcgi-pool.sh ended with {group.popen.returncode}: {group.log()}")
        for name in PROGRAMS:
            self.adopt_pool(self.run / "fcgi" / f"{name}.pid")

    def adopt_pool(self, pidfile):
        """Takes on the responders a pool wrote to pidfile. Each leads a
        session of its own, outside the groups the server started: known by
        its PID and start time from here on, so that only it is ever
        signalled."""
        with contextlib.suppress(FileNotFoundError):
            for pid in (int(p) for p in pathlib.Path(pidfile).read_text().split()):
                started = leftovers.start_time(pid)
                self.pool.append((pid, started, leftovers.made("process", pid, start=started)))

    def pool_pids(self):
        return [pid for pid, started, _ in self.pool if leftovers.is_still(pid, started)]

    def leader(self):
        """The first process started that keeps running (the web server
        itself, or fcgiwrap)."""
        return self.daemons[0]

    # Up and down.

    def up(self, attempts=2):
        """Starts the kind on a free port; a second try on another port when
        the first was taken in the meantime."""
        last = None
        for _ in range(attempts):
            try:
                self._up_once()
                return self
            except StartError as err:
                last = err
                self.down()
        raise last

    def _up_once(self):
        # A folder every user can traverse: the programs run as www-data.
        self.site = pathlib.Path(tempfile.mkdtemp(prefix="sumora-site."))
        self.site_entry = leftovers.made("path", self.site)
        os.chmod(self.site, 0o755)
        shutil.copytree(self.stage, self.site, symlinks=True, dirs_exist_ok=True)
        self.run = self.site / "run"
        self.run.mkdir(exist_ok=True)
        self.port = procs.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.kind.start(self)
        if not procs.wait_until(self._answers, 10.0, 0.1):
            raise StartError(f"{self.kind.name} did not come up on {self.url}:\n{self.logs()}")

    def _answers(self):
        if not all(g.running() for g in self.daemons):
            raise StartError(f"{self.kind.name} ended at start:\n{self.logs()}")
        try:
            http.request(self.url + "/", timeout=1.0)
            return True
        except (OSError, http.HttpError):
            return False

    def down(self):
        """Stops every group (newest first) and the pools by their PIDs,
        then removes the site. Safe to call twice."""
        self.groups.stop_all()
        self.daemons = []
        self.stop_pools()
        if self.site is not None:
            shutil.rmtree(self.site, ignore_errors=True)
            leftovers.forget(self.site_entry)
            self.site = None

    def stop_pools(self, timeout=5.0):
        """Stops each responder of the pools, by the PID it had when it
        started and only while it is still that process."""
        def signal_each(sig):
            for pid, started, _ in self.pool:
                if leftovers.is_still(pid, started):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, sig)
        signal_each(signal.SIGTERM)
        procs.wait_until(lambda: not self.pool_pids(), timeout)
        signal_each(signal.SIGKILL)
        procs.wait_until(lambda: not self.pool_pids(), timeout)
        for _, _, entry in self.pool:
            leftovers.forget(entry)
        self.pool = []

    def logs(self, lines=20):
        out = []
        if self.run is None or not self.run.is_dir():
            return ""
        for log in sorted(self.run.glob("*.log")):
            text = log.read_text(errors="replace").splitlines()
            if text:
                out.append(f"--- {log.name}\n" + "\n".join(text[-lines:]))
        return "\n".join(out)

    def restart(self, changes=None):
        """Stops the server and starts it again (on a new port), with
        changes replacing the ones it had, if given."""
        self.down()
        if changes is not None:
            self.changes = list(changes)
        return self.up()


# How each kind starts, given a Server with site, run and port set.

def start_lighttpd(server, changes=()):
    conf = server.render(changes=changes)
    server.give_run_to_www_data()
    server.start(["lighttpd", "-D", "-f", conf], "lighttpd-start.log")


def start_apache(prefork):
    def start(server, changes=()):
        conf = server.render(changes=changes)
        server.start(["apache2", "-f", conf, "-DFOREGROUND"] + (["-DSUMORA_PREFORK"] if prefork else []),
                     "apache2-start.log")
    return start


def as_www_data(argv):
    if os.geteuid() != 0:
        return list(argv)
    return ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups"] + list(argv)


def start_nginx_fcgiwrap(server):
    conf = server.render()
    server.give_run_to_www_data()
    sock = server.run / "fcgiwrap.sock"
    server.start(as_www_data(["fcgiwrap", "-c", "4", "-s", f"unix:{sock}"]), "fcgiwrap.log")
    if not procs.wait_for_path(sock, 5.0):
        raise StartError(f"fcgiwrap made no socket:\n{server.logs()}")
    server.start(["nginx", "-e", server.run / "nginx-start.log", "-c", conf, "-g", "daemon off;"],
                 "nginx-start-out.log")


def start_busybox(server):
    conf = server.render()
    www = server.site / "www"
    (www / "cgi-bin").symlink_to("../cgi-bin")
    server.start(as_www_data(["busybox", "httpd", "-f", "-p", f"127.0.0.1:{server.port}", "-h", www,
                              "-c", conf]), "busybox.log")


def start_lighttpd_fastcgi(server):
    # lighttpd starts the pools itself (bin-path), pool_size per program.
    changes = variants.lighttpd_max_procs(server.pool_size) if server.pool_size != 4 else []
    if server.peer_log is not None:
        # The counting peer as each program's bin-path: lighttpd runs it
        # with the pool's listening socket on descriptor 0.
        script = server.site / "fcgi-peer"
        script.write_text(f"#!/bin/sh\nexec /usr/bin/python3 {PEER} {server.peer_log}\n")
        script.chmod(0o755)
        changes = changes + [variants.sub(r'"bin-path" => [^,]*,', f'"bin-path" => "{script}",',
                                          len(PROGRAMS))]
    start_lighttpd(server, changes)


def start_nginx_fastcgi(close):
    def start(server):
        # The shipped config keeps its connections to the responders; the
        # variant opens one per request.
        conf = server.render(changes=variants.nginx_close() if close else [])
        server.start_pools()
        server.start(["nginx", "-e", server.run / "nginx-start.log", "-c", conf, "-g", "daemon off;"],
                     "nginx-start-out.log")
    return start


def start_apache_fastcgi(reuse):
    def start(server):
        conf = server.render(changes=variants.apache_reuse() if reuse else [])
        server.start_pools()
        server.start(["apache2", "-f", conf, "-DFOREGROUND"], "apache2-start.log")
    return start


def _kinds():
    lighttpd = ("lighttpd",)
    apache = ("apache2",)
    fcgi = ("spawn-fcgi",)
    return [
        Kind("lighttpd", lighttpd, ["lighttpd"], "lighttpd.conf", "lighttpd", start_lighttpd,
             chunked_length=True),
        Kind("apache-cgid", apache, ["apache2"], "apache2.conf", "apache-cgid", start_apache(False)),
        Kind("apache-cgi", apache, ["apache2"], "apache2.conf", "apache-cgi", start_apache(True)),
        Kind("nginx", ("nginx", "fcgiwrap"), ["nginx", "fcgiwrap"], "nginx.conf", "nginx",
             start_nginx_fcgiwrap, chunked_length=True),
        # BusyBox relays the programs' header lines and adds none of its own;
        # its config has no rule by file name.
        Kind("busybox", ("busybox",), ["busybox"], "busybox-httpd.conf", "busybox", start_busybox,
             sets_headers=False, refuses_files=False, compresses=False, crlf_head=False, listen_backlog=9,
             runtime_folder=False),
        Kind("lighttpd-fastcgi", lighttpd, ["lighttpd"], "lighttpd-fastcgi.conf", "lighttpd",
             start_lighttpd_fastcgi, fastcgi=True, chunked_length=True),
        Kind("nginx-fastcgi", ("nginx",) + fcgi, ["nginx", "spawn-fcgi"], "nginx-fastcgi.conf", "nginx",
             start_nginx_fastcgi(False), fastcgi=True, chunked_length=True),
        Kind("nginx-fastcgi-close", ("nginx",) + fcgi, ["nginx", "spawn-fcgi"], "nginx-fastcgi.conf",
             "nginx", start_nginx_fastcgi(True), fastcgi=True, chunked_length=True),
        # mod_proxy_fcgi leaves CONTENT_LENGTH out for a GET, as mod_cgid
        # does, but reads a chunked body of up to 16 KiB whole and passes its
        # length (a longer one goes on without).
        Kind("apache-fastcgi", apache + fcgi, ["apache2", "spawn-fcgi"], "apache2-fastcgi.conf",
             "apache-fastcgi", start_apache_fastcgi(False), fastcgi=True, chunked_length=16384),
        Kind("apache-fastcgi-reuse", apache + fcgi, ["apache2", "spawn-fcgi"], "apache2-fastcgi.conf",
             "apache-fastcgi", start_apache_fastcgi(True), fastcgi=True, chunked_length=16384),
    ]


KINDS = {kind.name: kind for kind in _kinds()}
CGI_KINDS = [name for name, kind in KINDS.items() if not kind.fastcgi]
FASTCGI_KINDS = [name for name, kind in KINDS.items() if kind.fastcgi]


def fastcgi_built(stage):
    return (pathlib.Path(stage) / "fcgi-bin" / "sumbare_query").exists()


def why_not(name, stage):
    """Why kind name cannot run over stage here, or None."""
    kind = KINDS[name]
    if kind.fastcgi and not fastcgi_built(stage):
        return f"{name}: no FastCGI responders in {stage}/fcgi-bin (built with SUMORA_FASTCGI=OFF)"
    return kind.missing()


@contextlib.contextmanager
def running(name, stage, changes=(), pool_size=4, peer_log=None):
    """A started Server of kind name; stopped on the way out, whatever
    happens."""
    server = Server(KINDS[name], stage, changes, pool_size, peer_log)
    try:
        server.up()
        yield server
    finally:
        server.down()
