"""Options and fixtures that every folder of the suite shares.

CTest passes the build tree and the installed stage; run by hand, the
defaults are the release preset's folders.
"""
import os
import pathlib
import signal

import pytest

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


def pytest_configure(config):
    # A run ended with SIGTERM (CTest's timeout, a CI job cancelled) stops
    # the way Ctrl-C does, so that every fixture's teardown still stops what
    # it started: servers, pools, beds, machines, containers.
    signal.signal(signal.SIGTERM, _interrupted)


def pytest_sessionfinish(session, exitstatus):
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
