"""The server request table and bursts (tests/servers/cases.tsv) sent
through HAProxy to two lighttpd hosts, so that HAProxy's framing is checked
like every server's; then what HAProxy itself decides: the body cap (16 KiB
answered, a byte more refused with 413, chunked or not; a declared length
over the cap refused at once), a POST whose body comes late, the security
headers, and that a host whose program answers a wrong sum leaves the pool.
Each test runs with CGI and with FastCGI hosts."""
import os
import shutil
import signal
import socket
import time

import pytest

import haproxy_headers as headers
from harness import cases, http

pytestmark = pytest.mark.root

# The hosts are lighttpd: the table's rows for it (a FastCGI host answers as
# lighttpd does).
TABLE_SERVER = "lighttpd"
ROWS = cases.rows_for(TABLE_SERVER)
assert ROWS, f"no row of {cases.CASES_TSV} is for {TABLE_SERVER}"


@pytest.mark.parametrize("row", ROWS, ids=[row.id for row in ROWS])
def test_case(bed2, row):
    cases.check_row(bed2.url, row)


@pytest.mark.parametrize("requests", [pytest.param(cases.sums_requests(200), id="sums"),
                                      pytest.param(cases.unread_requests(300), id="unread")])
def test_burst(bed2, requests):
    """The requests, 20 at a time: each answer must be its own."""
    cases.check_burst(bed2.url, requests, parallel=20)


def body_of(size):
    """A body of size bytes that sums 1 + 2."""
    return b"a=1&b=2&" + b"x" * (size - 8)


@pytest.mark.parametrize("size,chunked,status,answer", [
    pytest.param(16384, False, 200, b"3", id="16KiB-length-answered"),
    pytest.param(16384, True, 200, b"3", id="16KiB-chunked-answered"),
    pytest.param(16385, False, 413, None, id="16KiB+1-length-refused"),
    pytest.param(16385, True, 413, None, id="16KiB+1-chunked-refused"),
    pytest.param(100000, False, 413, None, id="100000-length-refused"),
])
def test_body_cap(bed2, size, chunked, status, answer):
    sent_on = int(bed2.stat("BACKEND", "stot"))
    got = http.request(bed2.url + "/cgi-bin/sumbare_body", "POST", body_of(size), chunked=chunked)
    assert got.status == status, got
    if answer is not None:
        assert got.body == answer
    else:
        # HAProxy refuses it itself: no host sees the request (lighttpd's own
        # cap would answer 413 too).
        assert int(bed2.stat("BACKEND", "stot")) == sent_on, "the refused body was sent on to a host"


def raw_exchange(bed, head, parts, pause=0.0, timeout=5.0):
    """Sends head and then each of parts, pause seconds apart, on one
    connection; gives the response and the seconds from the head to it."""
    with socket.create_connection(("127.0.0.1", bed.http_port), timeout=timeout) as sock:
        started = time.monotonic()
        sock.sendall(head)
        for part in parts:
            time.sleep(pause)
            sock.sendall(part)
        answer, _ = http.read_response(sock)
        return answer, time.monotonic() - started


# A declared length over the cap is refused as soon as the headers are in,
# whatever its size (2^31 and past overflow a 32-bit integer), with one byte
# of the body sent. A length past 2^64 - 1 is no number HAProxy's parser can
# hold: it refuses the request as malformed (400).
@pytest.mark.parametrize("length,status", [
    ("16385", 413), ("20000", 413), ("2147483648", 413), ("4294967296", 413), ("0000016385", 413),
    ("9223372036854775807", 413), ("18446744073709551615", 413), ("99999999999999999999999", 400),
], ids=lambda v: str(v))
def test_declared_length_refused_at_once(bed2, length, status):
    head = (f"POST /cgi-bin/sumbare_body HTTP/1.1\r\nHost: sumora.test\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {length}\r\n"
            f"Connection: close\r\n\r\nx").encode()
    sent_on = int(bed2.stat("BACKEND", "stot"))
    answer, seconds = raw_exchange(bed2, head, [])
    assert answer.status == status, answer
    assert int(bed2.stat("BACKEND", "stot")) == sent_on, "the request was sent on to a host"
    # Refused before the wait for the body (http-request wait-for-body
    # time 10s): an answer after it would be a wait that ran out. The bound
    # leaves room for a loaded machine.
    assert seconds < 2.0, f"refused after {seconds:.2f} s, not at once"


def test_body_after_headers(bed2):
    """A POST whose body comes 300 ms after its headers is still answered:
    HAProxy waits for the body, then sends it whole."""
    head = (b"POST /cgi-bin/sumbare_body HTTP/1.1\r\nHost: sumora.test\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"
            b"Connection: close\r\n\r\n")
    answer, _ = raw_exchange(bed2, head, [b"a=3&b=4"], pause=0.3)
    assert (answer.status, answer.body) == (200, b"7"), answer


@pytest.mark.parametrize("answer", headers.ANSWERS, ids=[a.id for a in headers.ANSWERS])
def test_headers(bed2, answer):
    assert headers.check_answer(bed2.url, answer) == []


@pytest.mark.parametrize("file", headers.GZIP_FILES)
def test_static_gzip(bed2, file):
    assert headers.check_gzip(bed2.url, file) == []


def test_trace_refused(bed2):
    assert headers.check_trace(bed2.url) == []


@pytest.mark.parametrize("file", headers.PLANTED)
def test_planted_file_not_served(bed2, file):
    assert headers.check_planted(bed2.url, bed2.site / "www", file) == []


def test_wrong_sum_leaves_pool(fresh_bed2):
    """The hosts share one install: once its sumbare_query answers something
    else than 2 to the check's 1 + 1, every host must leave the pool on the
    content of the answer. A CGI host runs the program anew for each check; a
    FastCGI host's responders are resident, so the file is replaced (by a
    rename: a running program's file cannot be written) with the page
    responder, which answers a page, and the running ones are killed:
    lighttpd starts their replacements from the new file."""
    bed = fresh_bed2
    if bed.mode == "fastcgi":
        program = bed.site / "fcgi-bin/sumbare_query"
        shutil.copy(bed.site / "fcgi-bin/sumpage_query", f"{program}.new")
        os.rename(f"{program}.new", program)
        for i in (1, 2):
            for pid in bed.host_pids(i):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == f"{program} (deleted)":
                        os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
    else:
        program = bed.site / "cgi-bin/sumbare_query"
        program.unlink()
        program.write_text('#!/bin/sh\nprintf "Content-type: text/html\\n\\n12"\n')
        program.chmod(0o755)
    for i in (1, 2):
        assert bed.host_status_within(i, "DOWN", 5), \
            f"host {i} answering 12 to 1 + 1 is {bed.host_stat(i, 'status')} ({bed.host_stat(i, 'check_status')})"
        assert bed.host_stat(i, "check_status") == "L7RSP", bed.host_stat(i, "last_chk")
