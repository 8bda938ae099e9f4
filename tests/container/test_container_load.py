"""Each image under load within its own memory limit: run with podman under
the Kubernetes example's memory limit (deploy/kubernetes.yaml), swap as large
as the limit (so none), holding 1 024 slow clients (half a request each,
one more byte every few seconds so that the server's timeout of silence
never ends them), and sent 256 active connections at once, far more than
the programs it runs at once, for LOAD_SECONDS (default 15) seconds by
harness/load.py (the worked examples in turn). Every request must get its exact answer or the server's
refusal (503), none may be lost, the memory cgroup's own count of OOM kills
must stay 0, lighttpd must log no program killed, and the container must
still be up and healthy afterwards. The cgroup's peak memory, which
docs/container.md quotes, is printed in the summary.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_container_load.py -k fastcgi
"""
import os
import re
import subprocess
import threading

import pytest

import example_manifest
from harness import load, slow
from podman_here import VARIANTS, memory_cgroup, memory_limit, report_figure

CONNECTIONS = 256
HELD = 1024
# Each held client sends one more byte this often, well within the images'
# 10 s timeout of silence.
TRICKLE_SECONDS = 3
SECONDS = float(os.environ.get("LOAD_SECONDS", "15"))


@pytest.fixture(scope="module", params=list(VARIANTS))
def variant(request):
    return request.param


@pytest.fixture(scope="module")
def limit_mib(source_dir):
    return example_manifest.memory_mib(example_manifest.deployment(source_dir / "deploy/kubernetes.yaml"))


@pytest.fixture(scope="module")
def loaded(image_of, run_container, variant, limit_mib):
    """The container after the load, with the client's counts and the
    cgroup's figures."""
    container = run_container(image_of(variant), f"{variant}-load", "--memory", f"{limit_mib}m",
                              "--memory-swap", f"{limit_mib}m")
    folder, v1 = memory_cgroup(container.pid)
    if v1:
        (folder / "memory.max_usage_in_bytes").write_text("0")  # the peak from here on
    slow.raise_nofile(HELD + CONNECTIONS + 256)
    with slow.Held("127.0.0.1", container.port) as held:
        held.slow(HELD)
        done = threading.Event()

        def trickle():
            while not done.wait(TRICKLE_SECONDS):
                held.trickle()
        dribbler = threading.Thread(target=trickle, daemon=True)
        dribbler.start()
        try:
            # An answer slower than 30 s counts as lost: no request may wait forever.
            container.counts = load.load(container.url, "examples", SECONDS, CONNECTIONS, timeout_ms=30000,
                                         allow_refused=True)
        finally:
            done.set()
            dribbler.join(timeout=TRICKLE_SECONDS + 5)
        container.held_closed = held.closed()
    if v1:
        container.peak = int((folder / "memory.max_usage_in_bytes").read_text())
        oom = re.search(r"^oom_kill ([0-9]+)$", (folder / "memory.oom_control").read_text(), re.M)
        container.limit_hits = int((folder / "memory.failcnt").read_text())
    else:
        container.peak = int((folder / "memory.peak").read_text())
        events = (folder / "memory.events").read_text()
        oom = re.search(r"^oom_kill ([0-9]+)$", events, re.M)
        container.limit_hits = int(re.search(r"^max ([0-9]+)$", events, re.M).group(1))
    container.oom_kills = int(oom.group(1)) if oom else None
    counts = container.counts
    report_figure(f"{variant} under load: {HELD} slow clients held, {CONNECTIONS} active connections for "
                  f"{SECONDS:g} s: exact {counts['exact']}, "
                  f"refused (503) {counts['refused']}, wrong {counts['wrong']}, lost {counts['lost']}, "
                  f"slowest {counts['slowest_ms']} ms; cgroup peak {container.peak} bytes "
                  f"({container.peak / 1048576:.1f} MiB) under a {limit_mib} MiB limit, reached "
                  f"{container.limit_hits} times, OOM kills {container.oom_kills}")
    return container


def test_cgroup_limit_is_the_examples(loaded, limit_mib):
    assert memory_limit(loaded.pid) == limit_mib * 1024 * 1024


def test_held_clients_stayed_open(loaded):
    assert loaded.held_closed == []


def test_answers_came_back(loaded):
    assert loaded.counts["exact"] > 0, loaded.counts


@pytest.mark.parametrize("count", ["wrong", "lost"])
def test_no_answer(loaded, count):
    assert loaded.counts[count] == 0, loaded.counts["examples"]


def test_no_oom_kill(loaded):
    assert loaded.oom_kills == 0


def test_still_running(loaded):
    assert loaded.inspect("{{.State.Running}}") == "true"


def test_no_program_killed_in_log(loaded):
    killed = [line for line in loaded.logs().splitlines() if re.search(r"died|signal|killed", line)]
    assert killed == []


def test_healthcheck_after_load(loaded):
    done = subprocess.run(["podman", "healthcheck", "run", loaded.name], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
