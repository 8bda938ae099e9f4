"""Sumora's image, built with container/build and run with podman on a
loopback port, for each variant (cgi: the programs under lighttpd; fastcgi:
lighttpd with pools of the responders): the image's configuration, the
server request table and its bursts, the worked examples read by strict
clients, the security headers and refusals, dotfiles not served, the health
check, the read-only root, the user of every process in it, and the stop on
SIGTERM. Images and containers carry names of this run's own and are removed
afterwards.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_container_image.py -k 'fastcgi and burst'
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import site_checks
from podman_here import HEALTH_PATH, VARIANTS, podman, report_figure, status_fields

TABLE_KINDS = {variant: VARIANTS[variant]["kind"] for variant in VARIANTS}
# Both variants answer with lighttpd's CGI environment, so the same rows.
CASES = site_checks.read_cases(TABLE_KINDS["cgi"])


@pytest.fixture(scope="module", params=list(VARIANTS))
def variant(request):
    return request.param


@pytest.fixture(scope="module")
def image(image_of, variant):
    return image_of(variant)


@pytest.fixture(scope="module")
def served(image, run_container, busybox_tools, variant):
    """The image run as documented (podman run --read-only
    --read-only-tmpfs=false -p 8080:8080), with a static busybox mounted
    read-only for the checks inside it."""
    return run_container(image, variant, "-v", f"{busybox_tools}:/sumora-test-tools:ro")


@pytest.fixture(scope="module")
def planted_site(image, run_container, source_dir, scratch, variant):
    """A second container of the image with a copy of the page's folder,
    holding planted dotfiles and backups, mounted read-only over its own."""
    docroot = pathlib.Path(tempfile.mkdtemp(prefix=f"www-{variant}.", dir=scratch)) / "www"
    shutil.copytree(source_dir / "www", docroot)
    site_checks.plant(docroot)
    subprocess.run(["chmod", "-R", "a+rX", str(docroot)], check=True, timeout=300)
    return run_container(image, f"{variant}-planted", "-v", f"{docroot}:/srv/sumora/www:ro")


# ---- the image as built ------------------------------------------------------

def test_build_prints_image_name_last(image):
    assert image.build_lines[-1] == image.name


CONFIG = {  # id: (Go template, expected value)
    "user-65534": ("{{.Config.User}}", "65534:65534"),
    "exposes-only-8080": ("{{range $port, $_ := .Config.ExposedPorts}}{{$port}} {{end}}", "8080/tcp"),
    "healthcheck-asks-1+1": ("{{json .HealthCheck.Test}}",
                             f'["CMD","/usr/libexec/sumora/healthcheck","{HEALTH_PATH}","2"]'),
}


@pytest.mark.parametrize("template, want", CONFIG.values(), ids=CONFIG.keys())
def test_config(image, template, want):
    assert image.inspect(template) == want


def label(image, name):
    return image.inspect(f'{{{{index .Labels "org.opencontainers.image.{name}"}}}}')


def test_version_label_from_cmake(image, version):
    assert label(image, "version") == version


@pytest.mark.parametrize("name", ["source", "licenses", "revision"])
def test_label_set(image, name):
    assert label(image, name) not in ("", "<no value>")


def test_source_label_is_url_or_noassertion(image):
    """Never a local path of the machine that built it."""
    source = label(image, "source")
    assert "://" in source or re.fullmatch(r".+@.+:.+", source) or source == "NOASSERTION", source


def test_image_under_8_mib(image):
    size = int(image.inspect("{{.Size}}"))
    report_figure(f"{image.variant} image: {size} bytes ({size / 1048576:.2f} MiB)")
    assert size < 8 * 1024 * 1024


def body_cap(path):
    found = re.findall(r"^server\.max-request-size *= *([0-9]+)", path.read_text(), re.M)
    assert len(found) == 1, f"{path}: {len(found)} server.max-request-size lines"
    return found[0]


def test_body_cap_as_shipped(source_dir, variant):
    """The image's lighttpd carries the body cap of deploy/lighttpd.conf, 16 KiB."""
    assert body_cap(source_dir / VARIANTS[variant]["config"]) == body_cap(source_dir / "deploy/lighttpd.conf") == "16"


# ---- what it serves ----------------------------------------------------------

@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_request_table(served, variant, case):
    if case.id not in {c.id for c in site_checks.read_cases(TABLE_KINDS[variant])}:
        pytest.skip(f"the row is not for {TABLE_KINDS[variant]}")
    assert site_checks.check_case(served.url, case) == []


@pytest.mark.parametrize("burst", list(site_checks.BURSTS))
def test_burst(served, burst):
    assert site_checks.check_burst(served.url, burst) == []


@pytest.mark.parametrize("client", list(site_checks.STRICT_CLIENTS))
@pytest.mark.parametrize("example", list(site_checks.WORKED_EXAMPLES))
def test_strict_client_reads_worked_example(served, client, example):
    assert site_checks.check_worked_example(served.url, client, site_checks.WORKED_EXAMPLES[example]) == []


@pytest.mark.parametrize("answer", list(site_checks.ANSWERS))
def test_answer_headers(served, answer):
    assert site_checks.check_answer(served.url, answer) == []


@pytest.mark.parametrize("name", site_checks.STATIC_FILES)
def test_static_file_compressed(served, name):
    assert site_checks.check_compressed(served.url, name) == []


def test_trace_refused(served):
    assert site_checks.check_trace(served.url) == []


@pytest.mark.parametrize("name", site_checks.PLANTED)
def test_planted_file_not_served(planted_site, name):
    assert site_checks.check_planted(planted_site.url, name) == []


# ---- inside the container ----------------------------------------------------

def test_healthcheck_passes(served):
    done = subprocess.run(["podman", "healthcheck", "run", served.name], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def test_healthcheck_fails_on_wrong_answer(served):
    assert served.exec("/usr/libexec/sumora/healthcheck", HEALTH_PATH, "3").returncode != 0


def write_targets():
    return ["/probe", "/etc/probe", "/var/tmp/probe", "/srv/sumora/www/probe", "/srv/sumora/PROGRAMS/probe"]


@pytest.mark.parametrize("target", write_targets())
def test_write_to_root_fails(served, variant, target):
    target = target.replace("PROGRAMS", VARIANTS[variant]["programs"])
    done = served.exec("/sumora-test-tools/busybox", "touch", target)
    assert done.returncode != 0, f"wrote {target}"
    assert "Read-only file system" in done.stderr


def test_server_not_root(served):
    fields = status_fields(served.pid)
    assert (fields["Uid"], fields["Gid"]) == ("65534 65534 65534 65534", "65534 65534 65534 65534")


def test_exec_not_root(served):
    assert served.exec("/sumora-test-tools/busybox", "id", "-u").stdout.strip() == "65534"


def test_every_process_runs_as_65534(served):
    """lighttpd and (FastCGI) the responders it started, as podman top lists
    the container's own processes."""
    rows = podman("top", served.name, "pid", "user", "group", "args").splitlines()[1:]
    assert rows, "podman top listed no process"
    # podman names the ids from the image's /etc/passwd and /etc/group.
    wrong = [row for row in rows if row.split()[1:3] not in (["65534", "65534"], ["nobody", "nogroup"])]
    assert wrong == [], f"processes not run as 65534: {wrong}"


@pytest.fixture
def stopped_container(image, run_container, variant):
    """A container of its own, so that stopping it leaves the others up."""
    return run_container(image, f"{variant}-stop")


def test_stops_on_sigterm(stopped_container, variant):
    """podman stop sends SIGTERM and only after 10 s SIGKILL: a prompt stop
    and exit status 0 show that the server itself ended on SIGTERM."""
    started = time.monotonic()
    podman("stop", "-t", "10", stopped_container.name, timeout=60)
    seconds = time.monotonic() - started
    report_figure(f"{variant} container stopped in {seconds * 1000:.0f} ms")
    assert seconds < 5
    assert stopped_container.inspect("{{.State.ExitCode}}") == "0"


# ---- the FastCGI image's CPUs ---------------------------------------------------

FRONT = "/usr/sbin/lighttpd -D -f /etc/sumora/lighttpd.conf"
RESPONDERS = ["/srv/sumora/fcgi-bin/sumbare_query", "/srv/sumora/fcgi-bin/sumbare_body",
              "/srv/sumora/fcgi-bin/ajax/sumbare_either", "/srv/sumora/fcgi-bin/sumpage_query",
              "/srv/sumora/fcgi-bin/sumpage_body"]


@pytest.mark.parametrize("cpus", [1, 2], ids=["cpus-1", "cpus-2"])
def test_fastcgi_image_runs_a_front_and_a_worker_per_cpu(image, run_container, variant, cpus):
    """Under `podman run --cpus N` the image's init counts N CPUs (the
    cgroup's quota): N front lighttpd processes, and each program's responder
    with N workers, all answering."""
    if variant != "fastcgi":
        pytest.skip("the CGI image runs its two lighttpd whatever its CPUs")
    expected = min(cpus, len(os.sched_getaffinity(0)))
    container = run_container(image, f"{variant}-cpus{cpus}", "--cpus", cpus)
    rows = podman("top", container.name, "args").splitlines()[1:]
    commands = [row.strip() for row in rows]
    assert commands.count(FRONT) == expected, commands
    # One worker is the responder's own process; more have a parent that
    # starts them (SUMORA_FCGI_WORKERS).
    for responder in RESPONDERS:
        assert commands.count(responder) == (1 if expected == 1 else expected + 1), (responder, commands)
    # Each program's pool answers (the whole table: every row, on each CPU).
    for _ in range(expected):
        for case in CASES:
            assert site_checks.check_case(container.url, case) == [], case.id
    # Every responder process, parent and workers, confined itself on top
    # of podman's own filter: no new privileges and a filter of its own.
    rows = [row.split(None, 1) for row in podman("top", container.name, "hpid", "args").splitlines()[1:]]
    responders = [int(pid) for pid, args in rows if args.strip() in RESPONDERS]
    assert responders, rows
    seen = {pid: {name: status_fields(pid)[name] for name in ("NoNewPrivs", "Seccomp", "Seccomp_filters")}
            for pid in responders}
    assert all(f["NoNewPrivs"] == "1" and f["Seccomp"] == "2" and int(f["Seccomp_filters"]) >= 2
               for f in seen.values()), seen
