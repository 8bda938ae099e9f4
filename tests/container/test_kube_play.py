"""The Kubernetes example, deploy/kubernetes.yaml, run under podman kube
play: the image built by container/build, the Deployment's pod as written
except for what podman cannot do (below), published on a loopback port. The
worked examples read by strict clients through it, the pod holding the
example's user, read-only root, capabilities, privileges and memory limit as
the kernel sees its server process, then podman kube down taking it all away.

The variant differs from the example in what podman cannot do:
- one replica: podman publishes every replica's port on the same host port,
  so a second replica fails with "address already in use" (a cluster gives
  each pod an address of its own);
- the port published on 127.0.0.1 (hostIP, hostPort), which a cluster does
  through the Service instead; podman ignores Services and
  PodDisruptionBudgets (and the topology spread, having one node);
- no livenessProbe: podman turns an httpGet probe into "curl ... || exit 1"
  run by a shell inside the container, and the image has neither, so the
  probe would fail and podman would restart a healthy container. podman
  ignores the readiness and startup probes and the preStop hook, and keeps
  no HEALTHCHECK of the image: the tests run the image's check program and
  the pause themselves.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_kube_play.py
"""
import contextlib
import os
import pathlib
import subprocess
import time

import pytest

import example_manifest
import site_checks
from harness import leftovers
from harness.procs import free_port, wait_until
from podman_here import (CONTAINERS_CONF, HEALTH_PATH, Container, answers, memory_limit, podman, report_figure,
                         status_fields)

yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")


def kube(env, *args, timeout=180):
    return subprocess.run(["podman", "kube", *args], capture_output=True, text=True, timeout=timeout, env=env)


@contextlib.contextmanager
def played(source_dir, image, scratch, name):
    """The example's Deployment, under name, played with the image; taken
    down on the way out whatever happened."""
    work = scratch / f"kube-{name}"
    work.mkdir()
    # What `podman run` gets from podman_here.FLAGS, kube play takes from a
    # containers.conf of the test's own.
    (work / "containers.conf").write_text(CONTAINERS_CONF)
    env = dict(os.environ, CONTAINERS_CONF=str(work / "containers.conf"))
    port = free_port()
    deployment = example_manifest.deployment(source_dir / "deploy/kubernetes.yaml")
    deployment["metadata"]["name"] = name
    example_manifest.holding(deployment, "replicas")["replicas"] = 1
    container = example_manifest.container(deployment)
    container["image"] = image.name
    container["ports"][0].update(hostIP="127.0.0.1", hostPort=port)
    del container["livenessProbe"]
    manifest = work / "pod.yaml"
    manifest.write_text(yaml.safe_dump(deployment))
    # kube play builds the pod's infra image, localhost/podman-pause, when
    # there is none; one this test made is removed again.
    pause_images = podman("images", "--filter", "reference=localhost/podman-pause", "--format", "{{.Id}}")
    # Written down first: a run killed while the pod runs leaves it to the
    # next run's start. kube play names a Deployment's pod NAME-pod-0.
    entry = leftovers.made("pod", f"{name}-pod-0")
    # slirp4netns, as in podman_here.FLAGS: the pod's own network namespace,
    # its port published on loopback only.
    played = kube(env, "play", "--network", "slirp4netns", manifest)
    try:
        assert played.returncode == 0, f"podman kube play failed: {played.stdout}{played.stderr}"
        served = Container(f"{name}-pod-0-sumora", port)
        served.manifest, served.env, served.pod_name = manifest, env, name
        assert wait_until(lambda: answers(served.url + HEALTH_PATH), 30, 0.1), \
            f"the pod did not answer on {served.url}:\n{served.logs()[-2000:]}"
        yield served
    finally:
        if manifest.exists():
            kube(env, "down", manifest)
        leftovers.forget(entry)
        if not pause_images:
            # Not forced: another pod of someone else's may be using it.
            for image in podman("images", "--filter", "reference=localhost/podman-pause", "--format",
                                "{{.Id}}").split():
                subprocess.run(["podman", "rmi", image], capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def pod(source_dir, image_of, scratch):
    """The example's Deployment, as the variant above, played for the
    module's tests."""
    with played(source_dir, image_of("cgi"), scratch, f"sumora-kube-test-{os.getpid()}") as served:
        yield served


@pytest.mark.parametrize("client", list(site_checks.STRICT_CLIENTS))
@pytest.mark.parametrize("example", list(site_checks.WORKED_EXAMPLES))
def test_strict_client_reads_worked_example(pod, client, example):
    assert site_checks.check_worked_example(pod.url, client, site_checks.WORKED_EXAMPLES[example]) == []


def test_demo_page_the_liveness_probe_asks_for(pod):
    assert site_checks.check_answer(pod.url, "demo-page") == []


def test_image_healthcheck_passes_in_pod(pod):
    """kube play keeps no HEALTHCHECK of the image; its program still runs."""
    done = pod.exec("/usr/libexec/sumora/healthcheck", HEALTH_PATH, "2")
    assert done.returncode == 0, done.stdout + done.stderr


def test_pre_stop_pause_runs_in_pod(pod):
    """The pre-stop hook's command pauses for the seconds it is given, in
    the pod (podman never calls the hook itself)."""
    started = time.monotonic()
    done = pod.exec("/usr/libexec/sumora/pause", "1")
    paused = time.monotonic() - started
    assert done.returncode == 0, done.stdout + done.stderr
    assert 1.0 <= paused < 10.0, f"the pause took {paused:.2f} s"


IDS = "65534 65534 65534 65534"
KERNEL_VIEW = {  # id: (field of /proc/PID/status, value)
    "uid-65534-runAsUser": ("Uid", IDS),
    "gid-65534-runAsGroup": ("Gid", IDS),
    **{f"no-{field}-drop-ALL": (field, "0000000000000000") for field in ("CapInh", "CapPrm", "CapEff", "CapBnd",
                                                                          "CapAmb")},
    "NoNewPrivs": ("NoNewPrivs", "1"),
    "seccomp-RuntimeDefault": ("Seccomp", "2"),
}


@pytest.mark.parametrize("field, want", KERNEL_VIEW.values(), ids=KERNEL_VIEW.keys())
def test_server_process(pod, field, want):
    """The pod's server process as the kernel sees it."""
    assert status_fields(pod.pid)[field] == want


def test_root_mounted_read_only(pod):
    mounts = [line.split() for line in pathlib.Path(f"/proc/{pod.pid}/mountinfo").read_text().splitlines()]
    root = [fields[5] for fields in mounts if fields[4] == "/"][-1]
    assert root.split(",")[0] == "ro"


def test_memory_limit_is_the_examples(pod, source_dir):
    limit_mib = example_manifest.memory_mib(example_manifest.deployment(source_dir / "deploy/kubernetes.yaml"))
    assert memory_limit(pod.pid) == limit_mib * 1024 * 1024


def test_kube_down_removes_the_pod(source_dir, image_of, scratch):
    """A pod of its own, played and then taken down: nothing of it is left."""
    with played(source_dir, image_of("cgi"), scratch, f"sumora-kube-down-{os.getpid()}") as pod:
        started = time.monotonic()
        down = kube(pod.env, "down", pod.manifest)
        report_figure(f"podman kube down took {(time.monotonic() - started) * 1000:.0f} ms")
        assert down.returncode == 0, down.stderr
        pod.manifest.unlink()
        left = subprocess.run(["podman", "ps", "-a", "--filter", f"name=^{pod.pod_name}-pod-0", "--format",
                               "{{.Names}}"], capture_output=True, text=True, timeout=60)
        assert left.stdout.strip() == ""
