"""Each image through slow and idle clients: run under the Kubernetes
example's memory limit, it holds 768 slow clients (half a request each, then
nothing) and 256 idle keep-alive ones (a sum each, answered, the connection
left open), 1 024 connections in all, and still answers a new client's
worked example within 1 s while every one of them stays open. Then the
server's own timeouts end them: the slow ones after 10 s of silence, the
idle ones after 5 s. With every one of the front's 2 048 places taken, the
idle ones are the first to go: a new client waits in the listen queue and
takes a place an idle connection left, while every slow one still holds its
own.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_container_slow_clients.py
"""
import concurrent.futures
import os
import time

import pytest

import example_manifest
from harness import slow
from harness.procs import wait_until
from podman_here import VARIANTS, report_figure

SLOW, IDLE = 768, 256
# A new client must be answered within this while they are held (the
# environment's figure as for the servers' slow-client tests).
ANSWER_WITHIN = float(os.environ.get("SUMORA_SLOW_ANSWER_WITHIN", "1.0"))
# The images' lighttpd drop a request silent for this long, and an idle
# kept-alive connection after IDLE_CLOSED.
SLOW_CLOSED, IDLE_CLOSED = 10, 5
# The front's places (server.max-connections of both images' front lighttpd).
# podman's port forwarder here (rootlessport) spends about 7 of its 20 000
# descriptors on each connection, so no test holds many more than these.
PLACES = 2048


@pytest.fixture(scope="module", params=list(VARIANTS))
def variant(request):
    return request.param


@pytest.fixture(scope="module")
def container(image_of, run_container, variant, source_dir):
    slow.raise_nofile(SLOW + IDLE + 256)
    limit = example_manifest.memory_mib(example_manifest.deployment(source_dir / "deploy/kubernetes.yaml"))
    return run_container(image_of(variant), f"{variant}-slow", "--memory", f"{limit}m",
                         "--memory-swap", f"{limit}m")


def test_new_client_answered_while_1024_are_held(container, variant):
    with slow.Held("127.0.0.1", container.port) as held:
        held.slow(SLOW)
        held.idle(IDLE)
        times = []
        for _ in range(3):
            seconds, response = slow.timed_worked_example(container.url, timeout=10)
            assert (response.status, response.body) == (200, slow.WORKED_ANSWER)
            times.append(seconds)
        held.check_open()
        assert held.counts() == {"slow": SLOW, "idle": IDLE, "idle_kept": IDLE}
    report_figure(f"{variant} image: {SLOW} slow and {IDLE} idle clients held, a new client answered in "
                  f"{max(times) * 1000:.1f} ms at worst of 3")
    assert max(times) < ANSWER_WITHIN, times


def test_timeouts_end_slow_and_idle_clients(container):
    """Each held connection is closed its timeout after the moment the
    server's timer for it began (a slow one's part sent, an idle one's
    answer read), on ticks of a second."""
    with slow.Held("127.0.0.1", container.port) as held:
        held.slow(16)
        held.idle(16)
        waited = held.waited(SLOW_CLOSED + 5)
    for what, bound in (("idle", IDLE_CLOSED), ("slow", SLOW_CLOSED)):
        assert None not in waited[what], f"{what} clients still open: {waited[what]}"
        assert all(bound - 1 < seconds < bound + 4 for seconds in waited[what]), (what, waited[what])


def test_a_full_front_frees_the_idle_places_first(container, variant):
    slow.raise_nofile(PLACES + 256)
    idle, slow_count = PLACES // 4, PLACES - PLACES // 4
    with slow.Held("127.0.0.1", container.port) as held:
        held.idle(idle)
        held.slow(slow_count)
        assert wait_until(lambda: container.connections_on(8080) >= PLACES, 10, 0.1), \
            f"{container.connections_on(8080)} of the {PLACES} held connections reached the front"
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            new_client = pool.submit(slow.timed_worked_example, container.url, SLOW_CLOSED + 5)
            deadline = time.monotonic() + SLOW_CLOSED + 10
            while not new_client.done() and time.monotonic() < deadline:
                held.release_closed()
                time.sleep(0.1)
            seconds, response = new_client.result(timeout=max(0.0, deadline - time.monotonic()))
        assert (response.status, response.body) == (200, slow.WORKED_ANSWER)
        released = [what for what, _ in held.released]
        # Answered only once idle places were freed: the front was full.
        assert released.count("idle") > 0, f"answered in {seconds:.2f} s with no place freed: the front was not full"
        assert "slow" not in released and not any(w == "slow" for w, _, _ in held.closed()), \
            "a slow client lost its place before the new client was answered"
    report_figure(f"{variant} image: every place taken by {slow_count} slow and {idle} idle clients, "
                  f"a new client answered in {seconds:.2f} s, after {released.count('idle')} idle "
                  f"connections had ended, with every slow one still open")
    assert seconds < SLOW_CLOSED
