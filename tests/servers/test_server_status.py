"""The operator's figures through each FastCGI server's shipped config: every
pool's status (the Prometheus text format, OpenMetrics when the scraper's
Accept asks for it) and ping, and the server's own status, answered from
127.0.0.1 and refused with 403 from any other address (127.0.0.2 here, on
loopback); what the pools count matches the requests sent through the
server; the programs' own paths answer as before. nginx and Apache pass
/fcgi-status/NAME to the pool of spawn-fcgi-pool.sh (one responder and its
workers); lighttpd runs four responders of a process each per program
(max-procs), each its own pool at /fcgi-status/NAME/N."""
import re

import pytest

from harness import cases, http

PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")
# What each server names its own status, and a line it always holds.
SERVER_STATUS = {
    "nginx-fastcgi": ("/nginx-status", "Active connections:"),
    "lighttpd-fastcgi": ("/server-status", "Server-Status"),
    "apache-fastcgi": ("/server-status", "Apache Server Status"),
}
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
                     "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
SHIPPED = {"where": lambda kind: kind.name in SERVER_STATUS}


def samples(body):
    """A status answer's samples: {"name{labels}": value}."""
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def pools(kind):
    """Each pool's path after /fcgi-status/ and /fcgi-ping/."""
    if kind.name.startswith("lighttpd"):
        return [f"{p}/{n}" for p in PROGRAMS for n in range(4)]
    return list(PROGRAMS)


def pools_of(kind, program):
    return [pool for pool in pools(kind) if pool == program or pool.startswith(program + "/")]


def paths(kind):
    own = [f"/fcgi-status/{p}" for p in pools(kind)] + [f"/fcgi-ping/{p}" for p in pools(kind)]
    return own + [SERVER_STATUS[kind.name][0]]


@pytest.mark.kinds(**SHIPPED)
def test_figures_answer_loopback_and_refuse_other_addresses(server):
    """Each pool's status in both formats and its pong, and the server's own
    status, from 127.0.0.1; 403 for each from 127.0.0.2, never a figure."""
    for program in pools(server.kind):
        text = http.request(f"{server.url}/fcgi-status/{program}")
        assert text.status == 200, f"{program}: {text}"
        assert text.header("Content-Type").startswith("text/plain; version=0.0.4"), text
        assert b"\n# TYPE sumora_requests_total counter\n" in text.body and b"# EOF" not in text.body
        assert text.header("Cache-Control") == "no-store", text
        om = http.request(f"{server.url}/fcgi-status/{program}", headers=[("Accept", PROMETHEUS_ACCEPT)])
        assert om.status == 200 and om.header("Content-Type").startswith("application/openmetrics-text"), om
        assert om.body.endswith(b"# EOF\n"), om.body[-40:]
        ping = http.request(f"{server.url}/fcgi-ping/{program}")
        assert (ping.status, ping.body) == (200, b"pong"), f"{program}: {ping}"
    own, line = SERVER_STATUS[server.kind.name]
    answer = http.request(server.url + own)
    assert answer.status == 200 and line.encode() in answer.body, answer
    for path in paths(server.kind):
        refused = http.request(server.url + path, source="127.0.0.2")
        assert refused.status == 403, f"{path} from 127.0.0.2: {refused}"
        assert b"sumora_" not in refused.body and b"pong" not in refused.body, refused.body[:200]


@pytest.mark.kinds(**SHIPPED)
def test_pools_count_the_requests_sent_through_the_server(server):
    """Requests of known number to each program are counted by its pool
    exactly, answered, in the histogram too; a path near the figures' (a
    longer one, another pool's name) is the server's 404, as before."""
    before = {p: samples(http.request(f"{server.url}/fcgi-status/{p}").body) for p in pools(server.kind)}
    sent = {"sumbare_query": 30, "ajax/sumbare_either": 12, "sumpage_query": 7}
    for program, count in sent.items():
        requests = [cases.Request(f"/cgi-bin/{program}?a={i}&b=1", None) for i in range(count)]
        for request in requests:
            answer = http.request(server.url + request.path)
            assert answer.status == 200, answer
    answered = 'sumora_requests_total{outcome="answered"}'
    for program in PROGRAMS:
        got = 0
        for pool in pools_of(server.kind, program):
            after = samples(http.request(f"{server.url}/fcgi-status/{pool}").body)
            got += after[answered] - before[pool][answered]
            assert after["sumora_request_duration_seconds_count"] == after[answered]
            workers = 1 if server.kind.name.startswith("lighttpd") else 4
            assert after["sumora_workers"] == workers, (pool, after["sumora_workers"])
        assert got == sent.get(program, 0), f"{program} counted {got}, sent {sent.get(program, 0)}"
    for path in ("/fcgi-status/sumbare_query/x", "/fcgi-status/sumbare_query/4", "/fcgi-status/nothing",
                 "/fcgi-statusx/sumbare_query"):
        assert http.request(server.url + path).status == 404, path
    # The programs' own answers are what they always were.
    answer = http.request(f"{server.url}/cgi-bin/sumbare_query?a=3&b=4")
    assert (answer.status, answer.body) == (200, b"7")
    assert re.match(r"text/html", answer.header("Content-Type")), answer
