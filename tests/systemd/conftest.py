"""Fixtures of the tests on the systemd bed (tests/harness/systemd_bed.py):
the cached root file system, the packages to install, and a machine booted
for each test.

The packages come from --debs (default build/package, where scripts/package
leaves them). Every machine is powered off and its folders removed at
teardown, also when the test fails or is interrupted.
"""
import os
import pathlib
import subprocess
import tempfile
import time

import pytest

from harness import figures, systemd_bed

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, timeout=300).stdout.strip() \
    if os.path.exists("/usr/bin/dpkg") else "amd64"

class _Figures:
    """What the bed measured in this run, printed at the end
    (harness/figures.py): `append(line)` records a line."""

    @staticmethod
    def append(line):
        figures.record(line)


FIGURES = _Figures()


def pytest_addoption(parser):
    parser.addoption("--debs", default=os.environ.get("SUMORA_DEBS", str(SOURCE_DIR / "build/package")),
                     help="the folder with sumora_*.deb and sumora-fastcgi_*.deb "
                          "(default build/package, scripts/package's output)")
    parser.addoption("--bed-rebuild", action="store_true",
                     help="make the bed's root file system again even when the cached one is fresh")


@pytest.fixture(scope="session")
def bed_figures():
    """A list whose lines the run prints at its end (timings worth seeing)."""
    return FIGURES


@pytest.fixture(scope="session")
def debs(request):
    """The two packages to install: {"sumora": path, "sumora-fastcgi": path}."""
    folder = pathlib.Path(request.config.getoption("--debs")).resolve()
    found = {}
    for name in ("sumora", "sumora-fastcgi"):
        matches = sorted(folder.glob(f"{name}_*_{ARCH}.deb"))
        if not matches:
            pytest.skip(f"no {name}_*_{ARCH}.deb in {folder}: build them with scripts/package")
        if len(matches) > 1:
            raise AssertionError(f"more than one {name} package in {folder}: {matches}")
        found[name] = matches[0]
    return found


@pytest.fixture(scope="session")
def bed_rootfs(request):
    why = systemd_bed.why_not_here()
    if why:
        pytest.skip(why)
    log_dir = tempfile.mkdtemp(prefix="sumora-systemd-bed-build-")
    log = pathlib.Path(log_dir) / "mmdebstrap.log"
    rootfs = systemd_bed.Rootfs(systemd_bed.cache_dir(), log_path=log)
    try:
        rootfs.acquire(rebuild=request.config.getoption("--bed-rebuild"))
        if rootfs.built:
            FIGURES.append(f"root file system made with mmdebstrap in {rootfs.build_seconds:.1f} s "
                           f"({rootfs.root})")
        else:
            FIGURES.append(f"root file system from the cache ({rootfs.root})")
    finally:
        subprocess.run(["rm", "-rf", log_dir], check=False, timeout=300)
    yield rootfs
    rootfs.release()


@pytest.fixture
def machine(bed_rootfs, request):
    """A machine booted for this test alone, powered off afterwards."""
    box = None
    try:
        box = systemd_bed.Machine(bed_rootfs, tempfile.mkdtemp(prefix="sumora-systemd-bed-"))
        try:
            box.boot()
        except systemd_bed.BedUnavailable as e:
            pytest.skip(str(e))
        FIGURES.append(f"booted to {box.state} in {box.boot_seconds:.2f} s")
        if box.failed_units:
            print(f"the machine is degraded; failed units:\n{box.failed_units}")
            FIGURES.append(f"failed units: {box.failed_units}")
        yield box
    finally:
        start = time.monotonic()
        if box is not None:
            box.stop()
        if box is not None and box.boot_seconds is not None:
            FIGURES.append(f"powered off in {time.monotonic() - start:.2f} s")
