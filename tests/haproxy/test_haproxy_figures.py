"""The figures with many hosts behind HAProxy (deploy/haproxy.cfg, FastCGI
hosts of deploy/lighttpd-fastcgi.conf): HAProxy's exporter answers
Prometheus' text from loopback and refuses 127.0.0.2 with 403; each host's
pool status and server status refuse every address but the host's own
loopback, so that neither a client through HAProxy nor another machine
reaches them."""
import pytest

from harness import http

pytestmark = pytest.mark.root


@pytest.fixture
def bed(bed2):
    if bed2.mode != "fastcgi":
        pytest.skip("CGI hosts run no pools: run with -k fastcgi")
    return bed2


def test_haproxy_exporter_answers_loopback_only(bed):
    metrics = http.request(f"http://127.0.0.1:{bed.stats_port}/metrics")
    assert metrics.status == 200, metrics
    assert b'\nhaproxy_server_status{proxy="sumora_hosts",server="host1",state="UP"} 1\n' in metrics.body
    refused = http.request(f"http://127.0.0.1:{bed.stats_port}/metrics", source="127.0.0.2")
    assert refused.status == 403 and b"haproxy_" not in refused.body, refused
    assert http.request(f"http://127.0.0.1:{bed.stats_port}/stats", source="127.0.0.2").status == 403


@pytest.mark.parametrize("path", ["/fcgi-status/sumbare_query/0", "/fcgi-ping/ajax/sumbare_either/3", "/server-status"])
def test_hosts_figures_refused_through_haproxy_and_from_other_hosts(bed, path):
    through = http.request(bed.url + path)
    assert through.status == 403, f"{path} through HAProxy: {through}"
    for i in (1, 2):
        direct = http.request(bed.host_url(i) + path)
        assert direct.status == 403, f"{path} on host {i} from the bed's bridge: {direct}"
        assert b"sumora_" not in direct.body and b"pong" not in direct.body
    assert http.request(bed.url + "/cgi-bin/sumbare_query?a=3&b=4").body == b"7"
