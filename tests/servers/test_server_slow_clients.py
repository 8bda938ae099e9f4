"""Slow and idle clients never take a server setup down: with 256 slow
clients held (each sent half a request line or half its headers, then
nothing) and 64 idle keep-alive clients (one request each, all sent
together, answered, the connection left open), a new client's worked
example is answered exactly within ANSWER_WITHIN seconds, and every held
connection is still open when it is. The time measured is printed in the
run's summary (section "figures")."""
import os

from harness import figures, http, slow


SLOW = 256
IDLE = 64
# Generous for a loaded 2-core CI machine: most setups answer in
# milliseconds here. The new client itself waits up to NO_ANSWER seconds, so
# that a setup that is merely slow shows its time.
ANSWER_WITHIN = float(os.environ.get("SUMORA_SLOW_ANSWER_WITHIN", "1.0"))
NO_ANSWER = 10.0
# BusyBox's httpd closes every connection after its answer: it has no
# keep-alive, so it holds no idle client.
NO_KEEP_ALIVE = {"busybox"}


def test_slow_and_idle_clients(server):
    slow.raise_nofile(SLOW + IDLE + 256)
    host, port = http.split_url(server.url)
    worst, counts, problems = slow.hold_and_time(host, port, server.url, SLOW, IDLE, timeout=NO_ANSWER,
                                              keeps_alive=server.kind.name not in NO_KEEP_ALIVE)
    figure = (f"{counts['slow']} slow + {counts['idle']} idle ({counts['idle_kept']} kept open) held, "
              + (f"new client answered in {worst * 1000:.1f} ms" if worst != float("inf")
               else f"new client not answered within {NO_ANSWER:.0f} s"))
    figures.record(figure)
    assert not problems, "; ".join(problems) + f"\n{server.logs()}"
    keeps_alive = server.kind.name not in NO_KEEP_ALIVE
    assert counts == {"slow": SLOW, "idle": IDLE, "idle_kept": IDLE if keeps_alive else 0}, figure
    assert worst <= ANSWER_WITHIN, f"{figure}: more than {ANSWER_WITHIN} s"
    # Released: the server answers as before.
    response = http.request(server.url + slow.WORKED_PATH, timeout=NO_ANSWER)
    assert (response.status, response.body) == (200, slow.WORKED_ANSWER)
