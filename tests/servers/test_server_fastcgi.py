"""The FastCGI kinds' own checks: long bodies the responders leave unread,
refused under the shipped cap and answered exactly under a raised one, and
behind lighttpd a responder killed in the middle of a burst. The config
variants are checked against the shipped configs first: each must change
them, and fail once the line it changes is reworded."""
import os
import pathlib
import signal

import pytest

from harness import cases, fastcgi_peer, http, leftovers, procs, servers, variants


FASTCGI = {"where": lambda kind: kind.fastcgi}

# 100 KiB, far over the shipped 16 KiB cap.
BIG_BODY = b"a=5&b=6&" + b"x" * (100 * 1024 - 8)


@pytest.mark.kinds(**FASTCGI)
def test_shipped_cap_refuses_long_body(server):
    """The shipped cap refuses a 100 KiB body before any responder sees it."""
    response = http.request(server.url + "/cgi-bin/sumbare_query?a=1&b=2", "POST", BIG_BODY)
    assert response.status == 413, f"a 100 KiB POST under the shipped cap: {response}"


def big_requests(count=300):
    """Under a raised cap the same bodies reach the responders, which leave
    them unread: a PUT to sumbare_either and a POST to a query program,
    between plain GETs."""
    out = []
    for i in range(1, count + 1):
        if i % 3 == 0:
            out.append(cases.Request("/cgi-bin/ajax/sumbare_either?a=1&b=1", b"0", "PUT", BIG_BODY))
        elif i % 3 == 1:
            out.append(cases.Request(f"/cgi-bin/sumbare_query?a={i}&b=2", str(i + 2).encode(), "POST", BIG_BODY))
        else:
            out.append(cases.Request(f"/cgi-bin/sumbare_query?a={i}&b=5", str(i + 5).encode()))
    return out


@pytest.mark.kinds(**FASTCGI)
def test_raised_cap_unread_bodies(raised_cap_server):
    """300 requests, a third with a 100 KiB body under a 256 KiB cap: every
    answer exact."""
    cases.check_burst(raised_cap_server.url, big_requests(300), 20)


def responders_of(server, program):
    """The PIDs of lighttpd's children running fcgi-bin/PROGRAM."""
    exe = str(server.site / "fcgi-bin" / program)
    found = []
    for pid in procs.group_members(server.leader().pgid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                found.append(pid)
        except OSError:
            pass
    return found


PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")


@pytest.mark.kinds(**FASTCGI)
def test_responders_serve_confined(server):
    """Every process of every responder, lighttpd's bin-path pools and
    spawn-fcgi's alike (the first and its workers), runs with a seccomp
    filter and no new privileges, and answers."""
    if server.kind.name.startswith("lighttpd"):
        firsts = [pid for program in PROGRAMS for pid in responders_of(server, program)]
    else:
        firsts = server.pool_pids()
    assert len(firsts) == 5 * (4 if server.kind.name.startswith("lighttpd") else 1), firsts
    processes = [pid for first in firsts for pid in procs.group_members(first)]
    unconfined = {pid: procs.confinement(pid) for pid in processes if procs.confinement(pid) != ("2", "1")}
    assert not unconfined, f"responder processes not confined (Seccomp, NoNewPrivs): {unconfined}"
    cases.check_sums_burst(server.url, 100, 20)


@pytest.mark.kinds(where=lambda kind: kind.name == "lighttpd-fastcgi")
def test_killed_responder(server):
    """A sumbare_query responder killed by PID in the middle of a burst.
    lighttpd gives each of the four responders a socket of its own and hands
    a request to the least busy one, so at the moment of the kill the dead
    responder holds the request it answers and those lighttpd queued on its
    socket: with 20 requests in flight, at most 20 / 4 + 1 = 6. Only those
    may fail; lighttpd starts the responder again, and every request after
    the burst is answered exactly."""
    before = responders_of(server, "sumbare_query")
    assert len(before) == 4, f"lighttpd runs {len(before)} sumbare_query responders, want 4"
    victim = before[0]

    def kill_at_150(i):
        if i == 149:
            os.kill(victim, signal.SIGKILL)

    requests = [cases.Request(f"/cgi-bin/sumbare_query?a={i}&b=7", str(i + 7).encode()) for i in range(1, 401)]
    wrong = cases.run_burst(server.url, requests, 20, between=kill_at_150)
    assert len(wrong) <= 6, f"killed responder {victim}: {len(wrong)} of 400 failed, at most 6 may: {wrong[:3]}"
    # lighttpd notices the death and starts a new responder within seconds.
    after = procs.wait_until(lambda: (lambda now: now if len(now) >= 4 and victim not in now else None)(
        responders_of(server, "sumbare_query")), 10.0, 0.1)
    assert after, f"{responders_of(server, 'sumbare_query')} run afterwards; {victim} not replaced"
    cases.check_sums_burst(server.url, 100, 20)


# What each config promises of its connections to the responders: kept
# between requests (nginx's fastcgi_keep_conn and keepalive, Apache's
# enablereuse=on), or one per request (lighttpd, Apache's shipped
# enablereuse=off, the nginx variant).
KEEPS_CONNECTIONS = {"nginx-fastcgi": True, "nginx-fastcgi-close": False, "lighttpd-fastcgi": False,
                     "apache-fastcgi": False, "apache-fastcgi-reuse": True}


@pytest.mark.kinds(**FASTCGI)
def test_connections_to_the_responders_as_the_config_says(kind, start_server):
    """The server before a counting peer in every responder's place
    (harness/fastcgi_peer.py): 30 requests one after the other, each on a
    client connection of its own; the peer sees them kept on fewer
    connections, each asked to be kept, or each on a connection of its own."""
    with leftovers.scratch_folder("sumora-peer-") as folder:
        folder.chmod(0o777)  # lighttpd starts its bin-path peers as www-data
        log = folder / "requests.log"
        server = start_server(kind, peer_log=log)
        for i in range(30):
            response = http.request(server.url + "/cgi-bin/sumbare_query?a=3&b=4")
            assert (response.status, response.body) == (200, b"7"), f"request {i + 1}: {response}"
        seen = fastcgi_peer.connections(log)
    requests = [kept for each in seen.values() for kept in each]
    assert len(requests) == 30, seen
    if KEEPS_CONNECTIONS[kind]:
        assert all(requests) and max(len(each) for each in seen.values()) > 1, \
            f"{kind} opened {len(seen)} connections for 30 requests, asking to keep {sum(requests)}: {seen}"
    else:
        assert not any(requests) and len(seen) == 30, \
            f"{kind} kept connections to the responders: {len(seen)} for 30 requests: {seen}"


# Every variant the tests use, by the config it changes.
DEPLOY = pathlib.Path(servers.DEPLOY_DIR)
VARIANTS = {
    "lighttpd-fastcgi-max-procs": ("lighttpd-fastcgi.conf", variants.lighttpd_max_procs(2)),
    "nginx-fastcgi-close": ("nginx-fastcgi.conf", variants.nginx_close()),
    "apache-fastcgi-reuse": ("apache2-fastcgi.conf", variants.apache_reuse()),
}
for config in ("lighttpd.conf", "lighttpd-fastcgi.conf", "nginx.conf", "nginx-fastcgi.conf", "apache2.conf",
               "apache2-fastcgi.conf"):
    VARIANTS[f"{config}-body-cap"] = (config, variants.body_cap(config, 256))
    VARIANTS[f"{config}-body-timeout"] = (config, variants.body_timeout(config, 2))


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_variant_changes_shipped_config(name):
    config, changes = VARIANTS[name]
    text = (DEPLOY / config).read_text()
    for change in changes:
        changed = change(text)
        assert changed != text, f"{change.__name__} left deploy/{config} as it was"
        text = changed


# A line each variant changes, reworded as an editor of the config might:
# (the variant, what the rewording does, the line, the line reworded).
REWORDED = [
    ("lighttpd-fastcgi-max-procs", "spaced", '"max-procs" => 4,', '"max-procs" =>  4,'),
    ("nginx-fastcgi-close", "keep-conn-spaced", "fastcgi_keep_conn on;", "fastcgi_keep_conn  on;"),
    ("nginx-fastcgi-close", "keepalive-spaced", "sumbare_body.sock; keepalive 32; }",
     "sumbare_body.sock; keepalive 32;  }"),
    ("apache-fastcgi-reuse", "capitalised", "fcgi://sumbare_body/\" enablereuse=off",
     "fcgi://sumbare_body/\" enablereuse=Off"),
    ("nginx-fastcgi.conf-body-cap", "other-value", "client_max_body_size 16k;", "client_max_body_size 1m;"),
    ("apache2-fastcgi.conf-body-cap", "spaced", "-gt16384", "-gt 16384"),
    ("lighttpd-fastcgi.conf-body-cap", "other-value", "server.max-request-size = 16 ",
     "server.max-request-size = 1024 "),
    ("lighttpd.conf-body-timeout", "unspaced", "server.max-request-size = ", "server.max-request-size= "),
    ("apache2.conf-body-timeout", "spaced", "\nLimitRequestBody 16384", "\nLimitRequestBody  16384"),
]


@pytest.mark.parametrize("name, old, new", [(n, o, w) for n, _, o, w in REWORDED],
                         ids=[f"{n}-{how}" for n, how, _, _ in REWORDED])
def test_variant_fails_on_reworded_line(name, old, new):
    """A variant whose line was reworded fails instead of testing the
    default config."""
    config, changes = VARIANTS[name]
    text = (DEPLOY / config).read_text()
    assert old in text, f"deploy/{config} holds no {old!r}"
    with pytest.raises(variants.VariantError):
        variants.apply(text.replace(old, new, 1), changes)
