"""Fixtures of the web-server tests: a server of each kind (harness.servers),
started from its shipped config and always stopped again.

A test that takes `server` runs once per kind (test_x[nginx]); one marked
@pytest.mark.rows(of=FUNCTION) runs once per kind and row, FUNCTION(kind)
giving the kind's rows as [(id, row)] (test_x[nginx-GET-sumbare_query]);
@pytest.mark.kinds(where=PREDICATE) keeps the kinds for which
PREDICATE(kind) holds. The tests of a module run kind by kind, against
one server at a time (Pool).

    --kind NAME   only this kind (repeatable), e.g. --kind nginx-fastcgi
    -n 4 --dist loadgroup   kinds side by side, each on one worker
"""

import pathlib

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
    config.addinivalue_line("markers", "requires(predicate, reason): the kinds for which predicate(kind) does not "
                                       "hold are skipped at collection, with 'KIND reason'")
    config.addinivalue_line("markers", "xdist_group(name): run on one pytest-xdist worker (--dist loadgroup)")


def selected_kinds(config, predicate=None):
    # None when this conftest came too late to add the option (pytest tests/).
    names = config.getoption("--kind", default=None) or list(servers.KINDS)
    return [n for n in names if predicate is None or predicate(servers.KINDS[n])]


def pytest_generate_tests(metafunc):
    used = [f for f in SERVER_FIXTURES if f in metafunc.fixturenames]
    if not used and "kind" not in metafunc.fixturenames:
        return
    marker = metafunc.definition.get_closest_marker("kinds")
    kinds = selected_kinds(metafunc.config, marker.kwargs["where"] if marker else None)
    argname = used[0] if used else "kind"
    indirect = [argname] if used else []
    requires = metafunc.definition.get_closest_marker("requires")
    rows = metafunc.definition.get_closest_marker("rows")
    if rows:
        params = [pytest.param(name, row, id=f"{name}-{row_id}", marks=_marks(name, requires))
                  for name in kinds for row_id, row in rows.kwargs["of"](servers.KINDS[name])]
        metafunc.parametrize([argname, "row"], params, indirect=indirect)
    else:
        metafunc.parametrize(argname, [pytest.param(n, id=n, marks=_marks(n, requires)) for n in kinds],
                             indirect=indirect)


def _marks(name, requires):
    # With pytest-xdist's --dist loadgroup, one worker runs all of a kind. A
    # kind that cannot do what the test checks is skipped before anything
    # starts, with the reason: the same line for each of its cases.
    marks = [pytest.mark.xdist_group(name)]
    if servers.KINDS[name].needs_root:
        marks.append(pytest.mark.root)  # it runs the programs as www-data
    if requires is not None and not requires.args[0](servers.KINDS[name]):
        marks.append(pytest.mark.skip(reason=f"{name} {requires.args[1]}"))
    return marks


def _kind_of(item):
    callspec = getattr(item, "callspec", None)
    if callspec is None:
        return None
    for name in SERVER_FIXTURES:
        if name in callspec.params:
            return name, callspec.params[name]
    return None


def _for_no_kind(item):
    """A test for kinds none of which this run selected (--kind): pytest
    would report it skipped for an empty parameter set."""
    mark = item.get_closest_marker("skip")
    return mark is not None and str(mark.kwargs.get("reason", "")).startswith("got empty parameter set")


HERE = pathlib.Path(__file__).resolve().parent


def _mine(item):
    """Whether a collected test is one of this folder's: the hook below is
    called with the whole run's tests, and leaves every other folder's as
    they are."""
    return HERE in pathlib.Path(str(item.fspath)).resolve().parents


def pytest_collection_modifyitems(config, items):
    # A test that applies to none of the kinds this run selected (the nginx
    # body test in lighttpd's entry) is not this run's test: deselected, not
    # skipped, so that the summary's skips are the real ones.
    deselected = [item for item in items if _mine(item) and _for_no_kind(item)]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = [item for item in items if item not in deselected]
    # A module's tests run kind by kind (and variant by variant), so that
    # each server starts once per module: the pool keeps one running. Only
    # this folder's tests are reordered, in the places they held.
    order = {name: i for i, name in enumerate(servers.KINDS)}
    places = [i for i, item in enumerate(items) if _mine(item)]
    mine = [items[i] for i in places]
    modules = {}
    for item in mine:
        modules.setdefault(item.module, len(modules))

    def key(pair):
        index, item = pair
        kind = _kind_of(item)
        if kind is None or kind[1] not in order:  # no kind, or an empty parameter set
            return (modules[item.module], -1, "", index)
        return (modules[item.module], order[kind[1]], kind[0], index)
    for place, item in zip(places, [item for _, item in sorted(enumerate(mine), key=key)]):
        items[place] = item


def _changes(fixture, kind):
    if fixture == "timeout_server":
        # BusyBox has no body timeout.
        return [] if kind.name == "busybox" else variants.body_timeout(kind.config, 2)
    if fixture == "raised_cap_server":
        return variants.body_cap(kind.config, 256)
    return []


class Pool:
    """The one server a module's tests run against at a time: asked for
    another kind or variant, it stops the one it has first."""

    def __init__(self, stage):
        self.stage = stage
        self.key = None
        self.context = None
        self.server = None

    def get(self, fixture, name):
        if self.key == (fixture, name):
            if isinstance(self.server, str):
                pytest.skip(self.server)
            if isinstance(self.server, Exception):
                raise self.server
            return self.server
        self.close()
        self.key = (fixture, name)
        reason = servers.why_not(name, self.stage)
        if reason:
            self.server = reason
            pytest.skip(reason)
        kind = servers.KINDS[name]
        self.context = servers.running(name, self.stage, _changes(fixture, kind))
        try:
            self.server = self.context.__enter__()
        except Exception as err:
            self.context = None
            self.server = err
            raise
        return self.server

    def close(self):
        context, self.context, self.server, self.key = self.context, None, None, None
        if context is not None:
            context.__exit__(None, None, None)


@pytest.fixture(scope="module")
def server_pool(stage):
    pool = Pool(stage)
    try:
        yield pool
    finally:
        pool.close()


@pytest.fixture
def server(request, server_pool):
    """The kind's server with its shipped config."""
    return server_pool.get("server", request.param)


@pytest.fixture
def timeout_server(request, server_pool):
    """The kind's server with a 2 s body timeout (the stalled bodies)."""
    return server_pool.get("timeout_server", request.param)


@pytest.fixture
def raised_cap_server(request, server_pool):
    """The kind's server with its 16 KiB body cap raised to 256 KiB."""
    return server_pool.get("raised_cap_server", request.param)


@pytest.fixture
def start_server(stage):
    """start_server(name, changes=(), pool_size=4, peer_log=None): a server
    of its own for one test, stopped when the test ends."""
    stack = []

    def start(name, changes=(), pool_size=4, peer_log=None):
        reason = servers.why_not(name, stage)
        if reason:
            pytest.skip(reason)
        context = servers.running(name, stage, changes, pool_size, peer_log)
        started = context.__enter__()
        stack.append(context)
        return started

    yield start
    while stack:
        stack.pop().__exit__(None, None, None)
