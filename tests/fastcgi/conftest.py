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

import pytest

from harness import procs
from responders import PROGRAMS, START_TIMEOUT, Pool, socket_folder, start_responder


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


@pytest.fixture
def pool(fcgi_dir, spawn_fcgi, tmp_path_factory):
    """One responder per program, for one test alone."""
    with socket_folder() as sockets:
        yield from _pool(fcgi_dir, spawn_fcgi, sockets, tmp_path_factory.mktemp("responders"))


def _pool(fcgi_dir, spawn_fcgi, sockets, logs):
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
