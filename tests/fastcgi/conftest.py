"""Fixtures of the FastCGI tests that start responders for real: the
installed responders and CGI programs, the tools that reach them (spawn-fcgi
makes a listening socket and puts it on a responder's descriptor 0; cgi-fcgi
relays a CGI request to a socket), and a pool of one responder per program.

CTest passes the installed folders; run by hand, they are STAGE/fcgi-bin and
STAGE/cgi-bin.
"""
import os
import pathlib
import shutil
import signal
import tempfile

import pytest

from harness import procs

# The programs by their path under the install folder.
PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")

# How long a responder may take to bind its socket, and to end after SIGTERM
# (it finishes requests already begun for at most 8 s).
START_TIMEOUT = 10.0
STOP_TIMEOUT = 12.0


def pytest_addoption(parser):
    parser.addoption("--fcgi-dir", default=None,
                     help="the installed FastCGI responders (default STAGE/fcgi-bin)")
    parser.addoption("--fcgi-reference-dir", default=None,
                     help="the installed CGI programs the responders' answers are compared with "
                          "(default STAGE/cgi-bin)")


def _folder(request, stage, option, default):
    path = pathlib.Path(request.config.getoption(option) or stage / default).resolve()
    missing = [name for name in PROGRAMS if not os.access(path / name, os.X_OK)]
    if missing:
        pytest.skip(f"no programs {', '.join(missing)} in {path}: build and install the release preset "
                    f"(the responders need SUMORA_FASTCGI=ON)")
    return path


@pytest.fixture(scope="session")
def fcgi_dir(request, stage):
    return _folder(request, stage, "--fcgi-dir", "fcgi-bin")


@pytest.fixture(scope="session")
def cgi_dir(request, stage):
    return _folder(request, stage, "--fcgi-reference-dir", "cgi-bin")


def _tool(name, package):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed (Debian: {package})")
    return path


@pytest.fixture(scope="session")
def spawn_fcgi():
    return _tool("spawn-fcgi", "spawn-fcgi")


@pytest.fixture(scope="session")
def cgi_fcgi():
    return _tool("cgi-fcgi", "libfcgi-bin")


def socket_folder():
    """A new private folder for Unix sockets. A socket's path holds at most
    107 bytes, which a deep build tree or pytest's own temporary folders can
    pass, so the folder is a short one in /tmp."""
    return pathlib.Path(tempfile.mkdtemp(prefix="sumora-fcgi-", dir="/tmp"))


def children(pid):
    """The PIDs of the direct children of process pid, which the test
    started (a responder's workers)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def start_responder(groups, spawn_fcgi, program, socket, log, env=None):
    """Starts PROGRAM on a new Unix socket SOCKET through spawn-fcgi -n: the
    responder replaces spawn-fcgi, so the group's leader is the responder
    itself, and its standard output and error go to LOG (spawn-fcgi without
    -n forks and points them at /dev/null)."""
    return groups.start([spawn_fcgi, "-n", "-s", socket, "-M", "0600", "--", program],
                        log_path=log, env=env)


def end_responder(group, timeout=STOP_TIMEOUT):
    """Sends SIGTERM to the responder alone, as systemd's KillMode=mixed
    does (its workers are its own to stop), and gives its exit status, or
    None when it has not ended within timeout; then stops what is left of
    its group."""
    group.popen.send_signal(signal.SIGTERM)
    procs.wait_until(lambda: group.popen.poll() is not None, timeout)
    status = group.popen.poll()
    group.stop()
    return status


class Pool:
    """One responder per program, each on a socket at its program's path
    under a folder of sockets, so that `cgi-fcgi -bind -connect SOCKETS/NAME`
    reaches the responder of NAME."""

    def __init__(self, sockets, logs):
        self.sockets = sockets
        self.logs = logs
        self.groups = {}
        self.statuses = None

    def log_sizes(self):
        return {name: os.path.getsize(self.logs / self.log_name(name)) for name in PROGRAMS}

    @staticmethod
    def log_name(name):
        return name.replace("/", "-") + ".log"

    def written_since(self, sizes=None):
        """What each responder wrote to standard output or error after the
        sizes given (all it wrote when none are), for those that wrote."""
        written = {}
        for name in PROGRAMS:
            with open(self.logs / self.log_name(name), "rb") as f:
                f.seek((sizes or {}).get(name, 0))
                text = f.read()
            if text:
                written[name] = text.decode("utf-8", "replace")
        return written

    def stop(self):
        """Ends every responder (SIGTERM to each, then its group) and keeps
        their exit statuses; a second call does nothing."""
        if self.statuses is None:
            self.statuses = {name: end_responder(group) for name, group in self.groups.items()}
        return self.statuses


@pytest.fixture(scope="module")
def pool(fcgi_dir, spawn_fcgi, tmp_path_factory):
    sockets = socket_folder()
    logs = tmp_path_factory.mktemp("responders")
    groups = procs.Groups()
    pool = Pool(sockets, logs)
    try:
        (sockets / "ajax").mkdir()
        for name in PROGRAMS:
            pool.groups[name] = start_responder(groups, spawn_fcgi, fcgi_dir / name, sockets / name,
                                                logs / Pool.log_name(name))
        for name, group in pool.groups.items():
            bound = procs.wait_until(lambda: (sockets / name).is_socket() or not group.running(),
                                     START_TIMEOUT)
            assert bound and group.running(), \
                f"no responder on {sockets / name}: {pool.written_since().get(name, 'it wrote nothing')}"
        yield pool
    finally:
        pool.stop()
        groups.stop_all()
        shutil.rmtree(sockets, ignore_errors=True)
