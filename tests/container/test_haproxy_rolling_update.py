"""A rolling update of two image instances behind HAProxy, under load, the
way an operator does it (or Kubernetes with maxSurge 1, maxUnavailable 0).

The many-hosts test bed (harness/testbed.py) in image mode: four hosts, each
a network namespace in which a container of the image serves on the host's
address and port 8080, behind HAProxy with deploy/haproxy.cfg (its retries
are what users get). Hosts 1 and 2 run the old instances; the server lines
of hosts 3 and 4 start disabled. With the load client (harness/load.py, the
worked examples in turn) running through HAProxy the whole time, each old
instance in turn is replaced:

  1. start the new instance on a free host and wait until it answers the
     health path (1 + 1) with exactly 2;
  2. set it ready in HAProxy's runtime API and wait until HAProxy's checks
     report it UP;
  3. drain the old one (no new requests; those in flight finish);
  4. wait the pre-stop pause;
  5. `podman stop` it: SIGTERM, and SIGKILL only after the grace period.

Every request the client sent must get its exact answer: none wrong, none
lost, and every old container must have exited 0 (a stop, not a kill). The
summary prints the counts (exact answers, HAProxy's retries and
redispatches, its failed requests), how long HAProxy still had requests on
an old instance after its drain, and how long the old instance took from
SIGTERM to exit: what the Kubernetes example's pre-stop pause and grace
period must cover.

  taskset -c 0,1 /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests \\
      tests/container/test_haproxy_rolling_update.py
"""
import asyncio
import pathlib
import threading
import time

import pytest

import example_manifest
import podman_here
from harness import load, testbed
from podman_here import VARIANTS, podman, report_figure

pytestmark = pytest.mark.root

CONNECTIONS = 16
# Load alone before the first replacement and after the last.
STEADY_SECONDS = 1.5
# The operator's pause between the drain and the stop, in place of the
# Kubernetes example's preStop pause.
PRE_STOP_SECONDS = 2.0
# podman stop's time before SIGKILL: the Kubernetes example's
# terminationGracePeriodSeconds less its pause, as a pod's grace period
# covers its preStop hook too.
GRACE_SECONDS = example_manifest.grace_after_pre_stop(
    example_manifest.deployment(pathlib.Path(__file__).resolve().parents[2] / "deploy/kubernetes.yaml"))
# (old host, new host): each new instance on a host of its own, as a new pod
# gets an address of its own.
REPLACEMENTS = [(1, 3), (2, 4)]


def run_flags():
    """podman run's flags for a bed host: this machine's, without the
    slirp4netns network (the bed gives the namespace), and the image run as
    documented (a read-only root)."""
    flags = list(podman_here.FLAGS)
    at = flags.index("--network")
    del flags[at:at + 2]
    return flags + ["--read-only", "--read-only-tmpfs=false"]


@pytest.fixture(scope="module")
def bed_possible():
    reason = testbed.require()
    if reason:
        pytest.skip(reason)


@pytest.fixture(params=list(VARIANTS))
def image_bed(request, bed_possible, image_of):
    image = image_of(request.param)
    bed = testbed.Bed(None, 4, "image", image=image.name, podman_flags=run_flags(), started=[1, 2])
    try:
        bed.up()
    except testbed.BedError as error:
        bed.down()
        if podman_here.start_refused(str(error)):
            pytest.skip(f"podman cannot start a container on this machine: {str(error)[:300]}")
        pytest.fail(f"the test bed did not come up: {error}")
    except BaseException:
        bed.down()
        raise
    bed.variant = request.param
    try:
        yield bed
    finally:
        bed.down()


class Load:
    """The load client through HAProxy in a thread of its own, until
    stopped."""

    def __init__(self, bed):
        self.stop_event = threading.Event()
        self.counts = None
        self.error = None

        def run():
            try:
                # The bound on the whole run; the test stops it long before.
                self.counts = asyncio.run(load.run("127.0.0.1", bed.http_port, "examples", 120, CONNECTIONS,
                                                   stop=self.stop_event))
            except BaseException as error:  # reported by stop()
                self.error = error

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        """Stops the load and waits for its last answers (each bounded by
        the client's 10 s timeout)."""
        self.stop_event.set()
        self.thread.join(timeout=30)

    def result(self):
        assert not self.thread.is_alive(), "the load client did not stop"
        assert self.error is None, f"the load client failed: {self.error!r}"
        return self.counts


def int_stat(bed, name, field):
    value = bed.stat(name, field)
    return int(value) if value not in (None, "") else 0


def watch_drain(bed, old, seconds):
    """Polls HAProxy's stats of the drained host for seconds (the pause);
    gives how long after the drain it was still given new requests (its
    session total grew) and still had requests in flight (current sessions
    above 0), in ms."""
    drained_at = time.monotonic()
    total = int_stat(bed, f"host{old}", "stot")
    last_new = last_busy = 0.0
    while time.monotonic() - drained_at < seconds:
        now_total = int_stat(bed, f"host{old}", "stot")
        current = int_stat(bed, f"host{old}", "scur")
        elapsed = time.monotonic() - drained_at
        if now_total != total:
            total, last_new = now_total, elapsed
        if current > 0:
            last_busy = elapsed
        time.sleep(0.01)
    return round(last_new * 1000), round(last_busy * 1000)


def replace(bed, old, new):
    """One step of the update; gives its figures."""
    started = time.monotonic()
    bed.host_start(new)
    assert bed.host_answers_within(new, 30), f"the new instance on host {new} never answered:\n{bed.logs()}"
    answering = time.monotonic()
    bed.set_host_state(new, "ready")
    assert bed.host_status_within(new, "UP", 10), \
        f"host {new} is {bed.host_stat(new, 'status')} in HAProxy, not UP, 10 s after it was set ready"
    up = time.monotonic()
    retries_before = int_stat(bed, "BACKEND", "wretr")
    bed.set_host_state(old, "drain")
    last_new_ms, last_busy_ms = watch_drain(bed, old, PRE_STOP_SECONDS)
    name = bed.container(old)
    sigterm = time.monotonic()
    podman("stop", "-t", GRACE_SECONDS, name, timeout=GRACE_SECONDS + 60)
    stopped = time.monotonic()
    retries = int_stat(bed, "BACKEND", "wretr") - retries_before
    return {"old": old, "new": new, "answering_ms": round((answering - started) * 1000),
            "up_ms": round((up - answering) * 1000), "last_new_ms": last_new_ms, "last_busy_ms": last_busy_ms,
            "stop_ms": round((stopped - sigterm) * 1000), "retries": retries,
            "exit_code": podman("inspect", "--format", "{{.State.ExitCode}}", name),
            "oom_killed": podman("inspect", "--format", "{{.State.OOMKilled}}", name)}


def test_rolling_update(image_bed):
    bed = image_bed
    client = Load(bed)
    steps = []
    try:
        time.sleep(STEADY_SECONDS)
        for old, new in REPLACEMENTS:
            steps.append(replace(bed, old, new))
        time.sleep(STEADY_SECONDS)
    finally:
        client.stop()
    counts = client.result()
    rows = bed.stats()
    backend = {f: int(testbed.stat_of(rows, "BACKEND", f) or 0) for f in ("wretr", "wredis", "econ", "eresp")}
    frontend = next(r for r in rows if r["pxname"] == "sumora" and r["svname"] == "FRONTEND")
    failed = {"5xx": int(frontend["hrsp_5xx"] or 0), "ereq": int(frontend["ereq"] or 0)}
    new_hosts_served = [int_stat(bed, f"host{new}", "stot") for _, new in REPLACEMENTS]

    report_figure(f"rolling update, {bed.variant} image, {CONNECTIONS} connections through HAProxy: sent "
                  f"{counts['sent']}, exact {counts['exact']}, wrong {counts['wrong']}, lost {counts['lost']}, "
                  f"slowest {counts['slowest_ms']} ms; HAProxy retries {backend['wretr']}, redispatches "
                  f"{backend['wredis']}, connection errors {backend['econ']}, response errors {backend['eresp']}, "
                  f"answered 5xx {failed['5xx']}, bad requests {failed['ereq']}")
    for step in steps:
        report_figure(f"rolling update, {bed.variant} image, host {step['old']} -> host {step['new']}: new "
                      f"instance answering {step['answering_ms']} ms after podman run, UP in HAProxy "
                      f"{step['up_ms']} ms later; after the drain HAProxy gave the old one new requests for "
                      f"{step['last_new_ms']} ms and had requests on it for {step['last_busy_ms']} ms "
                      f"(pause {PRE_STOP_SECONDS:g} s); SIGTERM to exit (podman stop) {step['stop_ms']} ms, "
                      f"exit code {step['exit_code']}; HAProxy retries from the drain to the exit {step['retries']}")

    # HAProxy's whole log (host up, down and drain events), then the tails
    # of the others.
    logs = (bed.work / "haproxy.log").read_text(errors="replace") + bed.logs()
    assert counts["sent"] > 0 and counts["exact"] > 0, counts
    assert counts["wrong"] == 0, f"{counts['examples']}\n{logs}"
    assert counts["lost"] == 0, f"{counts['examples']}\n{logs}"
    assert counts["stuck"] == 0, counts
    for step in steps:
        assert step["exit_code"] == "0" and step["oom_killed"] == "false", step
    # The new instances carry the load once the old ones are gone.
    assert all(served > 0 for served in new_hosts_served), new_hosts_served
