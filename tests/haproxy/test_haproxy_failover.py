"""Failover behind HAProxy: 4 Sumora hosts, 64 client connections for a
fixed time (FAILOVER_SECONDS, default 7), and half way one host fails, by
SIGKILL of its process group (lighttpd and the programs or responders it
runs) or by its network link going down. For each fault and each client
kind (GET, POST, POST with its body in a packet after the headers) not one
answer may be lost or wrong, and HAProxy must mark the host down. Then the
host comes back and must rejoin the pool: HAProxy marks it up and sends it
requests again. With CGI and with FastCGI hosts."""
import os
import pathlib
import sys
import time

import pytest

from harness import figures, http, load
from harness.procs import Group

pytestmark = pytest.mark.root

CLIENT = pathlib.Path(__file__).resolve().parent.parent / "harness" / "load.py"
SECONDS = float(os.environ.get("FAILOVER_SECONDS", "7"))
CONNECTIONS = 64
FAULTS = ["kill", "link-down"]
KINDS = ["get", "post", "split"]
RUNS = [pytest.param(f, k, n, id=f"{f}-{k}") for n, (f, k) in
        enumerate((f, k) for f in FAULTS for k in KINDS)]


def run_client(bed, kind, log):
    return Group([sys.executable, CLIENT, "--port", bed.http_port, "--kind", kind, "--seconds", SECONDS,
                  "--connections", CONNECTIONS], log_path=log)


def client_counts(client, log):
    """The client's counts once it ends (bounded: its own hard stop comes
    15 s after its run)."""
    try:
        client.popen.wait(timeout=SECONDS + 30)
    finally:
        client.stop()
    counts = load.printed_counts(log.read_text(errors="replace"))
    if counts is not None:
        return counts
    raise AssertionError(f"the load client printed no counts: {log.read_text(errors='replace')[-2000:]}")


def rejoined(bed, i):
    """Host i is back in the pool when HAProxy reports it up and a burst of
    requests reaches it."""
    if not bed.host_status_within(i, "UP", 15):
        return f"host {i} is {bed.host_stat(i, 'status')}, not UP, 15 s after it came back"
    before = int(bed.host_stat(i, "stot"))
    for n in range(1, 41):
        http.request(f"{bed.url}/cgi-bin/sumbare_query?{n}&1", timeout=5)
    after = int(bed.host_stat(i, "stot"))
    return None if after > before else f"host {i} gets no requests after rejoining ({before} -> {after})"


@pytest.mark.parametrize("fault,kind,run", RUNS)
def test_failover(bed4, fault, kind, run, tmp_path):
    bed = bed4
    host = run % bed.count + 1
    retries_before = int(bed.host_stat(host, "wretr"))
    log = tmp_path / "client.log"
    client = run_client(bed, kind, log)
    killed = linked_down = False
    try:
        time.sleep(SECONDS / 2)
        fault_at = time.monotonic()
        if fault == "kill":
            bed.host_sigkill(host)
            killed = True
        else:
            bed.link_down(host)
            linked_down = True
        # How long HAProxy kept the host in the pool.
        marked_down = bed.host_status_within(host, "DOWN", 5)
        down_after_ms = round((time.monotonic() - fault_at) * 1000) if marked_down else "never"
        counts = client_counts(client, log)
        down_status = bed.host_stat(host, "status")
        outlived = False
        if killed:
            bed.host_kill(host)
            # The whole host died: its responders were in its process group.
            outlived = bed.mode == "fastcgi" and bed.host_runs(host, bed.responder)
    finally:
        client.stop()
        if killed:
            bed.host_kill(host)
            bed.host_start(host)
        if linked_down:
            bed.link_up(host)
    not_back = rejoined(bed, host)
    figures.record((
        f"host{host} sent={counts['sent']} exact={counts['exact']} lost={counts['lost']} "
        f"wrong={counts['wrong']} slowest_ms={counts['slowest_ms']} "
        f"retries_on_host={int(bed.host_stat(host, 'wretr')) - retries_before} "
        f"marked={down_status} down_after_ms={down_after_ms} rejoined={'no' if not_back else 'yes'}"))
    assert counts["sent"] > 0 and counts["lost"] == 0 and counts["wrong"] == 0 and not counts["stuck"], \
        f"{counts['lost']} lost, {counts['wrong']} wrong of {counts['sent']}: {counts['examples']}"
    assert counts["exact"] == counts["sent"]
    # "UP 1/3" is a host still in the pool, its checks only beginning to fail.
    assert marked_down, f"HAProxy did not mark host {host} DOWN within 5 s of the fault (status {down_status})"
    assert down_status.startswith("DOWN"), f"HAProxy has host {host} {down_status!r} after the fault"
    assert not outlived, f"host {host}'s responders outlived the SIGKILL of its process group"
    assert not_back is None, not_back
