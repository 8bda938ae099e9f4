"""Fixtures of the web-server tests: a server of each kind (harness.servers),
started from its shipped config and always stopped again.

A test that takes `server` runs once per kind (test_x[nginx]); one marked
@pytest.mark.rows(of=FUNCTION) runs once per kind and row, FUNCTION(kind)
giving the kind's rows as [(id, row)] (test_x[nginx-GET-sumbare_query]);
@pytest.mark.kinds(where=PREDICATE) keeps the kinds for which
PREDICATE(kind) holds. The server fixtures are module scoped: pytest runs a module's tests
kind by kind, one server at a time.

    --kind NAME   only this kind (repeatable), e.g. --kind nginx-fastcgi
"""
import signal

import pytest

from harness import servers, variants

# The fixtures a test may take that start a server of the kind it runs for.
SERVER_FIXTURES = ("server", "timeout_server", "raised_cap_server")


def pytest_addoption(parser):
    parser.addoption("--kind", action="append", default=[], choices=sorted(servers.KINDS),
                     help="run the web-server tests for this server kind only (repeatable)")


def pytest_configure(config):
    config.addinivalue_line("markers", "rows(of=function): parametrize over kinds x function(kind)")
    config.addinivalue_line("markers", "kinds(where=predicate): only the kinds for which predicate(kind) holds")
    # A SIGTERM (CTest's timeout, a CI job cancelled) stops the run the way
    # Ctrl-C does, so that every fixture's teardown stops its servers.
    def interrupt(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupt)


def selected_kinds(config, predicate=None):
    names = config.getoption("--kind") or list(servers.KINDS)
    return [n for n in names if predicate is None or predicate(servers.KINDS[n])]


def pytest_generate_tests(metafunc):
    used = [f for f in SERVER_FIXTURES if f in metafunc.fixturenames]
    if not used and "kind" not in metafunc.fixturenames:
        return
    marker = metafunc.definition.get_closest_marker("kinds")
    kinds = selected_kinds(metafunc.config, marker.kwargs["where"] if marker else None)
    argname = used[0] if used else "kind"
    indirect = [argname] if used else []
    rows = metafunc.definition.get_closest_marker("rows")
    if rows:
        params = [pytest.param(name, row, id=f"{name}-{row_id}")
                  for name in kinds for row_id, row in rows.kwargs["of"](servers.KINDS[name])]
        metafunc.parametrize([argname, "row"], params, indirect=indirect, scope="module" if used else None)
    else:
        metafunc.parametrize(argname, [pytest.param(n, id=n) for n in kinds], indirect=indirect,
                             scope="module" if used else None)


def _start(stage, name, changes=(), pool_size=4):
    reason = servers.why_not(name, stage)
    if reason:
        pytest.skip(reason)
    return servers.running(name, stage, changes, pool_size)


@pytest.fixture(scope="module")
def server(request, stage):
    """The kind's server with its shipped config."""
    with _start(stage, request.param) as started:
        yield started


@pytest.fixture(scope="module")
def timeout_server(request, stage):
    """The kind's server with a 2 s body timeout (the stalled bodies)."""
    kind = servers.KINDS[request.param]
    changes = [] if kind.name == "busybox" else variants.body_timeout(kind.config, 2)
    with _start(stage, request.param, changes) as started:
        yield started


@pytest.fixture(scope="module")
def raised_cap_server(request, stage):
    """The kind's server with its 16 KiB body cap raised to 256 KiB."""
    kind = servers.KINDS[request.param]
    with _start(stage, request.param, variants.body_cap(kind.config, 256)) as started:
        yield started


@pytest.fixture
def start_server(stage):
    """start_server(name, changes=(), pool_size=4): a server of its own for
    one test, stopped when the test ends."""
    stack = []

    def start(name, changes=(), pool_size=4):
        context = _start(stage, name, changes, pool_size)
        started = context.__enter__()
        stack.append(context)
        return started

    yield start
    while stack:
        stack.pop().__exit__(None, None, None)
