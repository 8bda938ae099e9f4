"""A graceful stop of each image: requests begun when `podman stop` sends
SIGTERM are all answered exactly, POSTs whose body was half sent and a
request whose headers were half sent among them; an idle kept-alive
connection is closed without an answer, a new client is not served, and the
container exits 0 well within podman's 10 s.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_container_stop.py
"""
import os
import socket
import subprocess
import time

import pytest

from harness import http
from harness.procs import wait_until
from podman_here import VARIANTS, podman, report_figure

# Each begun request: its first part (sent before the stop), the rest (sent
# after it), and its exact body.
BEGUN = [
    ("sumbare_body", b"POST /cgi-bin/sumbare_body HTTP/1.1\r\nHost: sumora.test\r\nContent-Length: 7\r\n\r\na=1&",
     b"b=2", b"3"),
    ("ajax-either-post",
     b"POST /cgi-bin/ajax/sumbare_either HTTP/1.1\r\nHost: sumora.test\r\nContent-Length: 9\r\n\r\na=20&",
     b"b=22", b"42"),
    ("sumpage_body-chunk-of-headers",
     b"POST /cgi-bin/sumpage_body HTTP/1.1\r\nHost: sumora.test\r\nContent-Len",
     b"gth: 7\r\n\r\na=3&b=4", b"<p>The answer is: 3 + 4 = 7"),
    ("sumbare_query-half-headers", b"GET /cgi-bin/sumbare_query?a=3&b=4 HTTP/1.1\r\nHost: sumora.test\r\n",
     b"\r\n", b"7"),
]
# Of each, this many at once.
COPIES = 8
# How long the test waits for what it can see (a connection in the
# container's table, the listening socket gone), on a loaded machine.
WAIT = float(os.environ.get("SUMORA_CONTAINER_WAIT", "10"))


@pytest.fixture(scope="module", params=list(VARIANTS))
def variant(request):
    return request.param


def read_answer(sock, timeout=8.0):
    sock.settimeout(timeout)
    response, _ = http.read_response(sock)
    return response


def test_stop_answers_every_begun_request(image_of, run_container, variant):
    container = run_container(image_of(variant), f"{variant}-stop")
    begun = []
    for name, first, rest, body in BEGUN:
        for _ in range(COPIES):
            sock = socket.create_connection(("127.0.0.1", container.port), timeout=5)
            sock.sendall(first)
            begun.append((name, sock, rest, body))
    idle = socket.create_connection(("127.0.0.1", container.port), timeout=5)
    idle.sendall(http.request_bytes("GET", "/cgi-bin/sumbare_query?a=1&b=1", "sumora.test", close=False))
    assert read_answer(idle).body == b"2"
    # Every first part has reached the server: each connection is there
    # inside the container, and what came on it has been read.
    assert wait_until(lambda: container.connections_on(read=True) >= len(begun) + 1, WAIT, 0.02), \
        f"{container.connections_on()} connections inside the container, want {len(begun) + 1}"

    started = time.monotonic()
    stop = subprocess.Popen(["podman", "stop", "-t", "10", container.name], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        # The stop has begun: SIGTERM reached the image's init, which passed
        # it on, and the front has closed its listening socket.
        assert wait_until(lambda: not container.listening_on(), WAIT, 0.02), \
            "the front still listens after podman stop"
        # A new client is not served once the stop began.
        try:
            late = http.request(container.url + "/cgi-bin/sumbare_query?a=3&b=4", timeout=2)
            late_answer = f"{late.status} {late.body[:40]!r}"
        except (OSError, http.HttpError):
            late_answer = None
        # The idle connection was closed, with nothing sent on it.
        idle.settimeout(3)
        idle_got = idle.recv(100)

        for _, sock, rest, _ in begun:
            sock.sendall(rest)
        answers = {}
        for name, sock, _, body in begun:
            try:
                response = read_answer(sock)
                # A bare answer is the sum alone; a page holds its line.
                exact = response.status == 200 and (
                    body in response.body if name.startswith("sumpage") else response.body == body)
            except (OSError, http.HttpError):
                exact = False
            answers.setdefault(name, []).append(exact)
        stop.wait(timeout=30)
    finally:
        if stop.poll() is None:
            stop.kill()
        for _, sock, _, _ in begun:
            sock.close()
        idle.close()
    seconds = time.monotonic() - started
    answered = sum(sum(v) for v in answers.values())
    report_figure(f"{variant} image stopped in {seconds:.1f} s with {len(begun)} requests begun: "
                  f"{answered} answered exactly, {len(begun) - answered} lost")
    assert {name: all(v) for name, v in answers.items()} == {name: True for name, _, _, _ in BEGUN}
    assert late_answer is None, f"a client that came after the stop began was answered: {late_answer}"
    assert idle_got == b""
    assert stop.returncode == 0, stop.stderr
    assert wait_until(lambda: podman("inspect", "--format", "{{.State.Running}}", container.name) == "false", 10)
    assert podman("inspect", "--format", "{{.State.ExitCode}}", container.name) == "0"
    assert seconds < 9, "the stop took so long that podman's SIGKILL came near"
