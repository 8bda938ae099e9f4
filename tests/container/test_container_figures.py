"""The FastCGI image's figures: each pool's status (the Prometheus text
format, OpenMetrics when asked) and ping on port 9180, which the image does
not publish unless asked; the pools count the requests sent through port
8080 exactly, and port 8080 never answers the figures' paths.

  python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_container_figures.py
"""
import subprocess

import pytest

from harness import http
from harness.procs import free_port, wait_until

PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")
PROMETHEUS_ACCEPT = "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"


@pytest.fixture(scope="module")
def image(image_of):
    return image_of("fastcgi")


@pytest.fixture(scope="module")
def published(image, run_container):
    """The image with its figures' port published on loopback as asked."""
    port = free_port()
    container = run_container(image, "figures", "-p", f"127.0.0.1:{port}:9180")
    container.figures = f"http://127.0.0.1:{port}"
    return container


def answered(url, program):
    body = http.request(f"{url}/fcgi-status/{program}").body.decode()
    line = next(line for line in body.splitlines() if line.startswith('sumora_requests_total{outcome="answered"}'))
    return float(line.split()[-1])


def test_figures_on_the_second_port(published):
    for program in PROGRAMS:
        text = http.request(f"{published.figures}/fcgi-status/{program}")
        assert text.status == 200 and text.header("Content-Type").startswith("text/plain; version=0.0.4"), text
        assert b"\n# TYPE sumora_workers gauge\n" in text.body
        om = http.request(f"{published.figures}/fcgi-status/{program}", headers=[("Accept", PROMETHEUS_ACCEPT)])
        assert om.status == 200 and om.body.endswith(b"# EOF\n"), om
        ping = http.request(f"{published.figures}/fcgi-ping/{program}")
        assert (ping.status, ping.body) == (200, b"pong"), ping
        # The service's port has nothing there.
        assert http.request(f"{published.url}/fcgi-status/{program}").status == 404
    for path in ("/", "/cgi-bin/sumbare_query?a=1&b=2", "/fcgi-status/nothing"):
        assert http.request(published.figures + path).status == 403, path


def test_pools_count_requests_through_the_service_port(published):
    before = answered(published.figures, "sumbare_query")
    for i in range(40):
        assert http.request(f"{published.url}/cgi-bin/sumbare_query?a={i}&b=1").body == str(i + 1).encode()
    assert wait_until(lambda: answered(published.figures, "sumbare_query") - before == 40, 5, 0.1), \
        answered(published.figures, "sumbare_query") - before


def test_figures_not_published_unless_asked(image, run_container):
    container = run_container(image, "figures-unpublished")
    ports = subprocess.run(["podman", "port", container.name], capture_output=True, text=True, timeout=60).stdout
    assert "8080/tcp" in ports and "9180" not in ports, ports
