"""Slow and idle clients through HAProxy in front (deploy/haproxy.cfg, two
Sumora hosts of the bed): with 256 slow clients held (half a request line
or half its headers each, then nothing) and 64 idle keep-alive clients (one
request each, all sent together, answered, the connection left open), a new
client's worked example is answered exactly within ANSWER_WITHIN seconds,
and every held connection is still open when it is. HAProxy holds the slow
ones itself (timeout http-request) and passes on only whole requests."""
import os

import pytest

from harness import figures, http, slow

pytestmark = pytest.mark.root

SLOW = 256
IDLE = 64
# Generous for a loaded 2-core CI machine; the new client itself waits up to
# NO_ANSWER seconds so that a merely slow answer shows its time.
ANSWER_WITHIN = float(os.environ.get("SUMORA_SLOW_ANSWER_WITHIN", "1.0"))
NO_ANSWER = 10.0


def test_slow_and_idle_clients(bed2):
    slow.raise_nofile(SLOW + IDLE + 256)
    host, port = http.split_url(bed2.url)
    worst, counts, problems = slow.hold_and_time(host, port, bed2.url, SLOW, IDLE, timeout=NO_ANSWER)
    figure = (f"{bed2.mode} hosts: {counts['slow']} slow + {counts['idle']} idle "
              f"({counts['idle_kept']} kept open) held, "
              + (f"new client answered in {worst * 1000:.1f} ms" if worst != float("inf")
                 else f"new client not answered within {NO_ANSWER:.0f} s"))
    figures.record(figure)
    assert not problems, "; ".join(problems) + f"\n{bed2.logs()}"
    assert counts == {"slow": SLOW, "idle": IDLE, "idle_kept": IDLE}, figure
    assert worst <= ANSWER_WITHIN, f"{figure}: more than {ANSWER_WITHIN} s"
    response = http.request(bed2.url + slow.WORKED_PATH, timeout=NO_ANSWER)
    assert (response.status, response.body) == (200, slow.WORKED_ANSWER)
