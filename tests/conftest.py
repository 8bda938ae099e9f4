"""Options and fixtures that every folder of the suite shares.

CTest passes the build tree and the installed stage; run by hand, the
defaults are the release preset's folders.
"""
import os
import pathlib
import signal

import pytest

from harness import figures, leftovers

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("SUMORA_BUILD_DIR", str(SOURCE_DIR / "build/release")),
                     help="the CMake build tree (default build/release)")
    parser.addoption("--stage", default=os.environ.get("SUMORA_STAGE"),
                     help="a folder that `cmake --install` filled (default BUILD_DIR/stage)")


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE_DIR


@pytest.fixture(scope="session")
def build_dir(request):
    path = pathlib.Path(request.config.getoption("--build-dir")).resolve()
    if not path.is_dir():
        pytest.skip(f"no build tree at {path}: build first (cmake --workflow --preset release)")
    return path


@pytest.fixture(scope="session")
def stage(request, build_dir):
    path = pathlib.Path(request.config.getoption("--stage") or build_dir / "stage").resolve()
    if not (path / "cgi-bin").is_dir():
        pytest.skip(f"no installed programs in {path}: run `cmake --install BUILD --prefix {path}`")
    return path


def _interrupted(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def _deadline_passed(signum, frame):
    raise KeyboardInterrupt(f"the run reached its deadline ({DEADLINE_VARIABLE}={os.environ[DEADLINE_VARIABLE]} s "
                            f"less {_grace(int(os.environ[DEADLINE_VARIABLE]))} s for the teardown)")


# CTest ends an entry that outlives its TIMEOUT with SIGKILL, which no
# teardown survives; its entries pass the timeout here, and the run stops
# itself that much earlier, as if by Ctrl-C.
DEADLINE_VARIABLE = "SUMORA_CTEST_TIMEOUT"


def _grace(timeout):
    """The time kept back for the teardown of a run of `timeout` seconds."""
    return min(90, max(20, timeout // 6))


def pytest_configure(config):
    # A run ended with SIGTERM (a CI job cancelled, the deadline below)
    # stops the way Ctrl-C does, so that every fixture's teardown still stops
    # what it started: servers, pools, beds, machines, containers.
    signal.signal(signal.SIGTERM, _interrupted)
    # A shell runs a command in the background (`scripts/run-tests &` in a
    # script) with SIGINT and SIGQUIT ignored, and an ignored signal stays
    # ignored in every program started from then on, which no shell can
    # undo: a recipe's Ctrl-C would no longer stop its server. Handled here,
    # they are back to their defaults in every process a test starts.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if signal.getsignal(signal.SIGQUIT) is signal.SIG_IGN:
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    timeout = os.environ.get(DEADLINE_VARIABLE)
    if timeout and timeout.isdigit():
        signal.signal(signal.SIGALRM, _deadline_passed)
        signal.alarm(max(1, int(timeout) - _grace(int(timeout))))


def pytest_sessionstart(session):
    # What runs killed before their teardown left (leftovers.py).
    taken = leftovers.reap()
    if taken:
        print(f"\nremoved what earlier runs left: {', '.join(taken)}")


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    # Last of all, after pytest's own session end has torn down every
    # fixture, also those an interrupt left set up: what this process still
    # has in the ledger is what no teardown reached.
    taken = leftovers.reap(own=True)
    if taken:
        print(f"\nremoved what this run's teardowns left: {', '.join(taken)}")
    # Under CTest a run in which every test was skipped ends with 77, which
    # CTest reports as skipped (SKIP_RETURN_CODE), never as passed.
    if os.environ.get("SUMORA_CTEST") != "1":
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        return
    passed = len(reporter.stats.get("passed", []))
    failed = len(reporter.stats.get("failed", [])) + len(reporter.stats.get("error", []))
    skipped = len(reporter.stats.get("skipped", []))
    if exitstatus == 0 and passed == 0 and failed == 0 and skipped > 0:
        session.exitstatus = 77


def pytest_runtest_setup(item):
    figures.running(item)


def pytest_runtest_teardown(item):
    figures.running(item)


def pytest_runtest_logreport(report):
    # Every report, also those of xdist's workers, for the summary below.
    _REPORTS.append(report)


_REPORTS = []


def pytest_terminal_summary(terminalreporter):
    """The figures the tests measured (harness/figures.py), one line each,
    under the test that measured it."""
    lines = figures.from_reports(_REPORTS)
    if lines:
        terminalreporter.section("figures")
        for nodeid, line in lines:
            terminalreporter.write_line(f"{nodeid.split('::')[-1]}: {line}")
