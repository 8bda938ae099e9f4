"""Fixtures of the Prometheus tests: Debian's promtool and prometheus, which
skip every test that needs them, saying so, where they are missing."""
import shutil

import pytest


@pytest.fixture(scope="session")
def promtool():
    path = shutil.which("promtool")
    if path is None:
        pytest.skip("no promtool: install Debian's prometheus")
    return path


@pytest.fixture(scope="session")
def prometheus_binary():
    path = shutil.which("prometheus")
    if path is None:
        pytest.skip("no prometheus: install Debian's prometheus")
    return path


def pytest_terminal_summary(terminalreporter):
    """What the tests asked Prometheus, and its answers (record_property("queries", ...))."""
    lines = []
    for kind in ("passed", "failed"):
        for report in terminalreporter.stats.get(kind, []):
            if getattr(report, "when", None) != "call":
                continue
            for name, value in getattr(report, "user_properties", ()):
                if name == "queries":
                    lines += value
    if lines:
        terminalreporter.section("prometheus queries")
        for line in lines:
            terminalreporter.write_line(line)
