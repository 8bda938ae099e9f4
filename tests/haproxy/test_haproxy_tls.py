"""HTTP/2 over TLS in front of the hosts: with a certificate made for this
run, curl negotiates h2 by ALPN and gets the exact answers of all five
programs; HTTP/1.1 is still offered; many requests multiplexed at once over
one TLS connection all get their own right answers; the security headers
and HSTS over TLS; HAProxy holds no root while it serves."""
import grp
import os
import pwd
import subprocess

import pytest

import haproxy_headers as headers
from harness import figures, readme

pytestmark = pytest.mark.root

# The README's worked pages.
PAGE_BODY = readme.example("sumpage_body").answer
PAGE_QUERY = readme.example("sumpage_query").answer
# protocol, method, path, body, the exact answer
CASES = [
    pytest.param("2", "GET", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7", id="h2-sumbare_query"),
    pytest.param("2", "GET", "/cgi-bin/sumbare_query?a=2147483647&b=1", None, b"-2147483648",
                 id="h2-sumbare_query-wraps"),
    pytest.param("2", "POST", "/cgi-bin/sumbare_body", "first=3&second=4", b"7", id="h2-sumbare_body"),
    pytest.param("2", "GET", "/cgi-bin/ajax/sumbare_either?first=12&second=30", None, b"42",
                 id="h2-sumbare_either-GET"),
    pytest.param("2", "POST", "/cgi-bin/ajax/sumbare_either", "x=-5&y=2", b"-3", id="h2-sumbare_either-POST"),
    pytest.param("2", "GET", "/cgi-bin/sumpage_query?first=3&second=4", None, PAGE_QUERY, id="h2-sumpage_query"),
    pytest.param("2", "POST", "/cgi-bin/sumpage_body", "first=3&second=4", PAGE_BODY, id="h2-sumpage_body"),
    pytest.param("1.1", "GET", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7", id="http1.1-sumbare_query"),
    pytest.param("1.1", "POST", "/cgi-bin/sumpage_body", "first=3&second=4", PAGE_BODY, id="http1.1-sumpage_body"),
]


@pytest.fixture(scope="module")
def curl_h2():
    version = subprocess.run(["curl", "-V"], capture_output=True, text=True, timeout=10).stdout
    if "HTTP2" not in version.split():
        pytest.skip("this curl has no HTTP/2")


@pytest.mark.parametrize("protocol,method,path,body,expected", CASES)
def test_tls_answer(tls_bed, curl_h2, tmp_path, protocol, method, path, body, expected):
    out = tmp_path / "out"
    argv = ["curl", "-s", "--max-time", "10", "--cacert", tls_bed.cacert, "-o", out,
            "-w", "%{http_version} %{response_code} %{content_type}",
            "--http2" if protocol == "2" else "--http1.1"]
    if method == "POST":
        argv += ["-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", body]
    got = subprocess.run([str(a) for a in argv] + [tls_bed.tls_url + path], capture_output=True, text=True,
                         timeout=30).stdout
    assert got == f"{protocol} 200 text/html"
    assert out.read_bytes() == expected


def test_multiplexed(tls_bed, curl_h2, tmp_path):
    """Many streams at once on one connection: curl waits for the first
    connection's ALPN and then multiplexes every transfer over it."""
    count = 300
    config = tmp_path / "parallel.conf"
    config.write_text("".join(f'url = "{tls_bed.tls_url}/cgi-bin/sumbare_query?a={i}&b=1000"\n'
                              f'output = "{tmp_path}/p{i}"\n' for i in range(1, count + 1)))
    done = subprocess.run(["curl", "-s", "--http2", "--cacert", str(tls_bed.cacert), "--parallel",
                           "--parallel-max", "100", "--max-time", "60",
                           "-w", "%{http_version} %{response_code} %{num_connects}\n", "-K", str(config)],
                          capture_output=True, text=True, timeout=90)
    lines = [line.split() for line in done.stdout.splitlines()]
    connections = sum(int(line[2]) for line in lines)
    not_h2 = [line for line in lines if line[:2] != ["2", "200"]]
    wrong = [i for i in range(1, count + 1)
             if not (tmp_path / f"p{i}").exists() or (tmp_path / f"p{i}").read_text() != str(i + 1000)]
    figures.record(f"{len(lines)} transfers over {connections} connection(s), "
                               f"{len(not_h2)} not h2 200, {len(wrong)} wrong")
    assert len(lines) == count, f"{len(lines)} of {count} transfers reported: {done.stderr[-500:]}"
    assert connections == 1
    assert not_h2 == []
    assert wrong == [], f"{len(wrong)} of {count} answers lost or wrong"


# Over TLS the same security headers as over plain HTTP, and HSTS.
@pytest.mark.parametrize("answer", headers.ANSWERS, ids=[a.id for a in headers.ANSWERS])
def test_tls_headers(tls_bed, answer):
    assert headers.check_answer(tls_bed.tls_url, answer, tls_bed.cacert, tls=True) == []


@pytest.mark.parametrize("file", headers.GZIP_FILES)
def test_tls_static_gzip(tls_bed, file):
    assert headers.check_gzip(tls_bed.tls_url, file, tls_bed.cacert) == []


def test_tls_trace_refused(tls_bed):
    assert headers.check_trace(tls_bed.tls_url, tls_bed.cacert) == []


@pytest.mark.parametrize("file", headers.PLANTED)
def test_tls_planted_file_not_served(tls_bed, file):
    assert headers.check_planted(tls_bed.tls_url, tls_bed.site / "www", file, tls_bed.cacert) == []


def test_haproxy_account(tls_bed):
    """The side that faces the clients holds no root: HAProxy reads the
    certificate as root, then runs as haproxy inside /var/lib/haproxy."""
    pid = tls_bed.haproxy.pid
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    uids, gids = fields["Uid"].split(), fields["Gid"].split()
    identity = (sorted({pwd.getpwuid(int(u)).pw_name for u in uids}),
                sorted({grp.getgrgid(int(g)).gr_name for g in gids}), os.readlink(f"/proc/{pid}/root"))
    assert identity == (["haproxy"], ["haproxy"], "/var/lib/haproxy")
