"""Debian's prometheus, real, on loopback with a scratch storage folder,
scraping every second with deploy/prometheus/'s jobs and alert rules: the
pools behind nginx (deploy/nginx-fastcgi.conf, two workers a pool) through
their status paths, and HAProxy's exporter in front of two FastCGI hosts
(tests/harness/testbed.py). A counted load runs through both at once; then
Prometheus' HTTP API must give the requests counted equal to the load's count
exactly, the histogram's count equal to the requests; a full table, an
eviction and a killed worker; the pool-down alert firing while a pool is
stopped and resolved once it is back. Every query and its answer is printed
in the summary ("prometheus queries")."""
import json
import os
import pathlib
import re
import socket
import struct
import subprocess
import sys

import pytest

from harness import load, procs, servers, testbed
from harness.prometheus import Prometheus

pytestmark = pytest.mark.root

LOAD = pathlib.Path(__file__).resolve().parent.parent / "harness" / "load.py"
PROMETHEUS_DIR = servers.DEPLOY_DIR / "prometheus"
SECONDS = 4
WORKERS = 2


def scrape_config(server_port, stats_port):
    """deploy/prometheus/prometheus.yml at a scrape a second, its targets this
    test's nginx and HAProxy."""
    text = (PROMETHEUS_DIR / "prometheus.yml").read_text()
    text = text.replace("scrape_interval: 15s", "scrape_interval: 1s").replace("evaluation_interval: 15s",
                                                                               "evaluation_interval: 1s")
    assert text.count("targets: [127.0.0.1:8080]") == 5 and text.count("targets: [127.0.0.1:8404]") == 1
    return text.replace("targets: [127.0.0.1:8080]", f"targets: [127.0.0.1:{server_port}]").replace(
        "targets: [127.0.0.1:8404]", f"targets: [127.0.0.1:{stats_port}]")


def alert_rules():
    """The shipped rules, each waiting 2 s where it waits minutes (the waits
    themselves are promtool's cases)."""
    text = (PROMETHEUS_DIR / "sumora-alerts.yml").read_text()
    shortened, count = re.subn(r"(\n +for: )\d+m\n", r"\g<1>2s\n", text)
    assert count >= 5, "the rules' waits are no longer written as 'for: Nm'"
    return shortened


# ---- FastCGI records, to fill a pool's tables directly on its socket ------

def record(kind, content=b""):
    padding = -len(content) % 8
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), padding) + content + b"\0" * padding


def request_records():
    """A whole request for the pool, asking it to keep the connection."""
    pair = b"\x0c\x07QUERY_STRINGa=1&b=2"
    return record(1, struct.pack(">HB5x", 1, 1)) + record(4, pair) + record(4) + record(5)


def read_end_request(sock):
    """Reads records until END_REQUEST; False when the connection ends first."""
    data = b""
    while True:
        while len(data) >= 8:
            kind, size, padding = data[1], struct.unpack(">H", data[4:6])[0], data[6]
            if len(data) < 8 + size + padding:
                break
            if kind == 3:
                return True
            data = data[8 + size + padding:]
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk


def connections(path, count):
    out = []
    for _ in range(count):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(5)
        sock.connect(str(path))
        out.append(sock)
    return out


def close_all(socks):
    for sock in socks:
        sock.close()


# ---- the test ----------------------------------------------------------

def run_load(port, log):
    return procs.Group([sys.executable, LOAD, "--port", port, "--kind", "examples", "--seconds", SECONDS,
                        "--connections", 16], log_path=str(log))


def load_counts(group, log):
    try:
        group.popen.wait(timeout=SECONDS + 30)
    finally:
        group.stop()
    counts = load.printed_counts(pathlib.Path(log).read_text(errors="replace"))
    if counts is not None:
        return counts
    raise AssertionError(f"the load client printed no counts: {pathlib.Path(log).read_text()[-2000:]}")


@pytest.fixture
def nginx(prometheus_binary, stage):
    reason = servers.why_not("nginx-fastcgi", stage)
    if reason:
        pytest.skip(reason)
    with servers.running("nginx-fastcgi", stage, pool_size=WORKERS) as server:
        yield server


@pytest.fixture
def bed(prometheus_binary, stage):
    reason = testbed.require()
    if reason:
        pytest.skip(reason)
    bed = testbed.Bed(stage, 2, "fastcgi")
    try:
        bed.up()
        yield bed
    finally:
        bed.down()


def test_prometheus_scrapes_pools_and_haproxy(nginx, bed, record_property, tmp_path):
    asked = []

    def ask(expr, value):
        asked.append(f"{expr} = {value}")
        return value

    with Prometheus(scrape_config(nginx.port, bed.stats_port), {"sumora-alerts.yml": alert_rules()}) as prom:
        up = prom.wait_value('sum(up{job="sumora-pools"}) + sum(up{job="haproxy"})', lambda v: v == 6, 20)
        assert ask('sum(up{job="sumora-pools"}) + sum(up{job="haproxy"})', up) == 6, prom.log()
        frontend = 'sum(haproxy_frontend_http_responses_total{proxy="sumora",code="2xx"})'
        before_haproxy = prom.value(frontend) or 0

        # A counted load through nginx and through HAProxy at once.
        nginx_log, haproxy_log = tmp_path / "nginx-load.log", tmp_path / "haproxy-load.log"
        through_nginx, through_haproxy = run_load(nginx.port, nginx_log), run_load(bed.http_port, haproxy_log)
        nginx_counts = load_counts(through_nginx, nginx_log)
        haproxy_counts = load_counts(through_haproxy, haproxy_log)
        asked.append(f"load through nginx: {json.dumps(nginx_counts)}")
        asked.append(f"load through HAProxy: {json.dumps(haproxy_counts)}")
        for counts in (nginx_counts, haproxy_counts):
            assert counts["exact"] == counts["sent"] > 0, counts

        answered = 'sum(sumora_requests_total{job="sumora-pools",outcome="answered"})'
        got = prom.wait_value(answered, lambda v: v == nginx_counts["exact"], 15)
        assert ask(answered, got) == nginx_counts["exact"], "the pools' count after the last scrape"
        histogram = 'sum(sumora_request_duration_seconds_count{job="sumora-pools"})'
        assert ask(histogram, prom.value(histogram)) == nginx_counts["exact"]
        by_pool = 'sum by (pool) (sumora_requests_total{job="sumora-pools",outcome="answered"})'
        asked.append(f"{by_pool} = " + ", ".join(f"{m['pool']} {v:g}" for m, v in sorted(
            prom.query(by_pool), key=lambda r: r[0]["pool"])))
        p99 = 'histogram_quantile(0.99, sum by (le) (rate(sumora_request_duration_seconds_bucket[10s])))'
        ask(p99, prom.value(p99))
        got = prom.wait_value(f"{frontend} - {before_haproxy}", lambda v: v == haproxy_counts["exact"], 15)
        assert ask(f"{frontend} - {before_haproxy}", got) == haproxy_counts["exact"], "HAProxy's count"
        hosts = 'sum(haproxy_server_status{proxy="sumora_hosts",state="UP"})'
        assert ask(hosts, prom.value(hosts)) == 2

        # The sumbare_query pool's two tables: 512 kept connections idle and
        # one more (an eviction), then 520 that never finish a record (the
        # tables full), then a worker killed.
        sock_path = nginx.run / "fcgi" / "sumbare_query.sock"
        idle = connections(sock_path, 2 * 256)
        try:
            for sock in idle:
                sock.sendall(request_records())
                assert read_end_request(sock)
            idle += connections(sock_path, 1)
            idle[-1].sendall(request_records())
            assert read_end_request(idle[-1])
        finally:
            close_all(idle)
        evictions = 'sum(sumora_connection_evictions_total{pool="sumbare_query"})'
        assert ask(evictions, prom.wait_value(evictions, lambda v: v >= 1, 15)) >= 1
        # Scrapes of the pool wait behind its full tables: the count shows
        # once they are freed.
        full = 'sum(sumora_connection_table_full_total{pool="sumbare_query"})'
        stalled = connections(sock_path, 2 * 256 + 8)
        try:
            for sock in stalled:
                sock.sendall(request_records()[:5])
        finally:
            close_all(stalled)
        assert ask(full, prom.wait_value(full, lambda v: v >= 1, 15)) >= 1
        table_alert = prom.wait_value('count(ALERTS{alertname="SumoraTableFull",pool="sumbare_query"})',
                                      lambda v: v >= 1, 15)
        assert ask('count(ALERTS{alertname="SumoraTableFull",pool="sumbare_query"})', table_alert) == 1

        pool_pid = int((nginx.run / "fcgi" / "sumbare_query.pid").read_text().split()[0])
        workers = [int(p) for p in pathlib.Path(f"/proc/{pool_pid}/task/{pool_pid}/children").read_text().split()]
        assert len(workers) == WORKERS, workers
        os.kill(workers[0], 9)
        killed = 'sum(sumora_workers_killed_total{pool="sumbare_query",signal="SIGKILL"})'
        assert ask(killed, prom.wait_value(killed, lambda v: v == 1, 15)) == 1
        started = 'sum(sumora_workers_started_total{pool="sumbare_query"})'
        assert ask(started, prom.wait_value(started, lambda v: v == WORKERS + 1, 15)) == WORKERS + 1
        restarting = 'count(ALERTS{alertname="SumoraWorkersRestarting",alertstate="firing"})'
        assert ask(restarting, prom.wait_value(restarting, lambda v: v == 1, 15)) == 1

        # The sumpage_body pool stopped: its alert fires; started again: it resolves.
        pidfile = nginx.run / "fcgi" / "sumpage_body.pid"
        stopped = int(pidfile.read_text().split()[0])
        os.kill(stopped, 15)
        assert procs.wait_until(lambda: not procs.process_alive(stopped), 15), "the pool did not stop"
        firing = procs.wait_until(lambda: [s for _, s in prom.alerts("SumoraPoolDown")] == ["firing"], 20, 0.25)
        asked.append(f"alerts SumoraPoolDown with the pool stopped: {prom.alerts('SumoraPoolDown')}")
        assert firing, f"SumoraPoolDown did not fire: {prom.alerts('SumoraPoolDown')}"
        restart_pool(nginx, "sumpage_body")
        resolved = procs.wait_until(lambda: prom.alerts("SumoraPoolDown") == [], 20, 0.25)
        asked.append(f"alerts SumoraPoolDown once it is back: {prom.alerts('SumoraPoolDown')}")
        assert resolved, f"SumoraPoolDown did not resolve: {prom.alerts('SumoraPoolDown')}"
        pool_up = 'up{job="sumora-pools",pool="sumpage_body"}'
        ask(pool_up, prom.value(pool_up))
    record_property("queries", asked)


def restart_pool(server, name):
    """One pool started again as deploy/spawn-fcgi-pool.sh starts it."""
    line = next(line for line in (servers.DEPLOY_DIR / "spawn-fcgi-pool.sh").read_text().splitlines()
                if "SUMORA_FCGI_STATUS_PATH=" in line)
    assert "SUMORA_FCGI_STATUS_PATH=/fcgi-status/$name" in line, line
    env = dict(os.environ, SUMORA_FCGI_WORKERS=str(WORKERS), SUMORA_FCGI_STATUS_PATH=f"/fcgi-status/{name}",
               SUMORA_FCGI_PING_PATH=f"/fcgi-ping/{name}")
    run = server.run / "fcgi"
    subprocess.run(["spawn-fcgi", "-s", run / f"{name}.sock", "-M", "0660", "-u", "www-data", "-g", "www-data",
                    "-U", "www-data", "-G", "www-data", "-P", run / f"{name}.pid", "--",
                    server.site / "fcgi-bin" / name], env=env, check=True, capture_output=True, timeout=30)
