"""Fixtures of the container tests: podman usable here or a skip with the
reason, images built by container/build under names of the test's own, and
containers run from them, every one removed in teardown (also on failure or
Ctrl-C). Figures the tests measure (image size, stop time, peak memory) are
printed in the run's summary."""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

import podman_here  # noqa: E402
from harness import leftovers  # noqa: E402
from harness.procs import free_port, wait_until  # noqa: E402
from podman_here import (HEALTH_PATH, VARIANTS, Container, Image, answers, build_image,  # noqa: E402
                         remove_containers, remove_image)


@pytest.fixture(scope="session")
def podman_usable():
    reason = podman_here.unusable_reason()
    if reason:
        pytest.skip(reason)


@pytest.fixture(scope="session")
def version(build_dir):
    cache = build_dir / "CMakeCache.txt"
    for line in cache.read_text().splitlines():
        if line.startswith("CMAKE_PROJECT_VERSION:"):
            return line.split("=", 1)[1]
    pytest.fail(f"no CMAKE_PROJECT_VERSION in {cache}")


@pytest.fixture(scope="session")
def cache_value(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text().splitlines()

    def value(name):
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
        return None
    return value


@pytest.fixture(scope="session")
def scratch():
    """A folder of this run's own, removed at the end."""
    with leftovers.scratch_folder("sumora-container-test.") as path:
        path.chmod(0o755)
        yield path


@pytest.fixture(scope="module")
def image_of(source_dir, build_dir, version, cache_value, scratch, podman_usable):
    """image_of(variant): that variant's image, built once per module under a
    name of its own (a user's localhost/sumora:VERSION stays), removed at the
    module's end."""
    built = {}

    def make(variant):
        if variant in built:
            return built[variant]
        if variant == "fastcgi" and cache_value("SUMORA_FASTCGI") != "ON":
            pytest.skip(f"the FastCGI responders are not built in {build_dir} (SUMORA_FASTCGI is off)")
        name = f"localhost/sumora-test-{variant}:{version}-{os.getpid()}"
        remove_image(name)
        built[variant] = None
        log = scratch / f"build-{variant}-{os.getpid()}.log"
        lines = build_image(source_dir, name, VARIANTS[variant]["flags"], log, build_dir)
        built[variant] = Image(name, variant, lines)
        return built[variant]

    try:
        yield make
    finally:
        for variant, image in built.items():
            remove_image(image.name if image else f"localhost/sumora-test-{variant}:{version}-{os.getpid()}")


@pytest.fixture(scope="module")
def run_container():
    """run_container(image, suffix, *podman run flags): a container of the
    image, started as documented (read-only root, the published port on
    loopback) with this machine's flags, answering on its URL. Every one is
    removed at the module's end."""
    started = []

    def run(image, suffix, *flags):
        name = f"sumora-test-{suffix}-{os.getpid()}"
        remove_containers(name)
        started.append(name)
        # Written down first: a run killed while it runs leaves the
        # container to the next run's start (remove_containers forgets it).
        leftovers.made("container", name)
        port = free_port()
        done = subprocess.run(["podman", "run", "-d", "--name", name, *podman_here.FLAGS,
                               "--read-only", "--read-only-tmpfs=false", *map(str, flags),
                               "-p", f"127.0.0.1:{port}:8080", image.name],
                              capture_output=True, text=True, timeout=180)
        if done.returncode != 0:
            if podman_here.start_refused(done.stderr):
                pytest.skip(f"podman cannot start a container on this machine: {done.stderr.strip()[:300]}")
            pytest.fail(f"podman run {name} failed: {done.stderr.strip()[:800]}")
        container = Container(name, port)
        if not wait_until(lambda: answers(container.url + HEALTH_PATH), 30, 0.1):
            pytest.fail(f"the container {name} did not answer on {container.url}:\n{container.logs()[-2000:]}")
        return container

    try:
        yield run
    finally:
        remove_containers(*started)


@pytest.fixture(scope="session")
def busybox_tools(source_dir, scratch):
    """A static busybox in a folder of its own, to mount read-only into a
    container for the checks inside it (the image has no shell or tool)."""
    done = subprocess.run(["bash", "-c", '. container/busybox-static.sh && fetch_busybox_static "$1"', "_",
                           str(scratch / "tools")], capture_output=True, text=True, timeout=300, cwd=source_dir)
    if done.returncode != 0:
        pytest.fail(f"fetching busybox-static failed: {done.stderr.strip()[-800:]}")
    path = pathlib.Path(done.stdout.strip().splitlines()[-1])
    return path.parent
