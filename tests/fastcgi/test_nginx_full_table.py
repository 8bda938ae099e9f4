"""nginx with 16 workers in front of one responder process per program, on
the Debian package's snippets (keepalive 32 per upstream in each worker: up
to 512 kept connections to a responder whose table holds 256). The test
itself first fills most of sumbare_query's table with idle kept connections,
so that nginx's own connections find it full however fast this machine is;
under a load of many keep-alive clients the kept connections idle longest
give their places to new ones, and every request is answered exactly.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/fastcgi/test_nginx_full_table.py
"""
import contextlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading

import pytest

from harness import fastcgi_peer, procs

DEBIAN = pathlib.Path(__file__).resolve().parents[2] / "debian" / "nginx"
LOAD = pathlib.Path(__file__).resolve().parents[1] / "harness" / "load.py"
WORKERS = 16
LOAD_SECONDS = float(os.environ.get("SUMORA_FULL_TABLE_SECONDS", "10"))
CONNECTIONS = 900
# A responder process holds this many connections (FCGI_MAX_CONNECTIONS).
TABLE = 256
# The test's own idle connections in sumbare_query's table: nginx's first
# few connections fill the rest.
HELD = TABLE - 8
# What nginx logs when it sends a request on a kept connection the responder
# closes at that moment: the write fails, or the request arrives just as the
# responder closes the connection, unread. nginx then sends the request again
# on a new connection, as it does for any kept connection that fails.
RETRIED = ("writev() failed (32: Broken pipe) while sending request to upstream",
           "recv() failed (104: Connection reset by peer) while reading response header from upstream")


def rendered(text, replacements):
    """text with each (old, new) replaced; an old text that is not there
    fails, so that a reworded snippet cannot go untested."""
    for old, new in replacements:
        assert old in text, f"the snippet holds no {old!r}"
        text = text.replace(old, new)
    return text


@pytest.fixture
def nginx(pool, stage, tmp_path):
    """nginx on a free loopback port with the package's two snippets, their
    sockets those of the pool."""
    if shutil.which("nginx") is None:
        pytest.skip("nginx is not installed (Debian: nginx)")
    upstreams = rendered((DEBIAN / "sumora-fastcgi-upstreams.conf").read_text(),
                         [("/run/sumora/fcgi/", f"{pool.sockets}/"), (".sock;", ";")])
    snippet = rendered((DEBIAN / "sumora-fastcgi.conf").read_text(),
                       [("/usr/share/sumora/www/", f"{stage}/www/")])
    (tmp_path / "upstreams.conf").write_text(upstreams)
    (tmp_path / "sumora.conf").write_text(snippet)
    port = procs.free_port()
    # The pool's sockets are its own user's alone (mode 0600): as root,
    # nginx's workers stay root to reach them; otherwise they run as the
    # user who starts nginx, the pool's owner.
    user = "user root;" if os.geteuid() == 0 else ""
    (tmp_path / "nginx.conf").write_text(f"""
{user}
worker_processes {WORKERS};
pid {tmp_path}/nginx.pid;
error_log {tmp_path}/error.log warn;
daemon off;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    include {tmp_path}/upstreams.conf;
    server {{
        listen 127.0.0.1:{port};
        include {tmp_path}/sumora.conf;
    }}
}}
""")
    groups = procs.Groups()
    try:
        groups.start(["nginx", "-c", tmp_path / "nginx.conf"], log_path=tmp_path / "nginx.log")
        assert procs.wait_for_port("127.0.0.1", port), (tmp_path / "nginx.log").read_text()
        yield port, tmp_path
    finally:
        groups.stop_all()


def params(pairs):
    """A PARAMS record's content: short names and values only."""
    data = b""
    for name, value in pairs:
        assert len(name) < 128 and len(value) < 128
        data += bytes([len(name), len(value)]) + name + value
    return data


def kept_connection(path):
    """A connection to a responder that asked one request with
    FCGI_KEEP_CONN and read its whole answer: it stays open, idle."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(10)
    conn.connect(str(path))
    begin = bytes([0, 1, fastcgi_peer.KEEP_CONN, 0, 0, 0, 0, 0])
    conn.sendall(fastcgi_peer.record(fastcgi_peer.BEGIN_REQUEST, 1, begin) +
                 fastcgi_peer.record(fastcgi_peer.PARAMS, 1, params([(b"REQUEST_METHOD", b"GET"),
                                                                     (b"QUERY_STRING", b"a=3&b=4")])) +
                 fastcgi_peer.record(fastcgi_peer.PARAMS, 1) + fastcgi_peer.record(fastcgi_peer.STDIN, 1))
    while True:
        got = fastcgi_peer.read_record(conn)
        assert got is not None, "the responder closed a kept connection before its answer"
        if got[0] == fastcgi_peer.END_REQUEST:
            return conn


def closed_by_peer(conn):
    """Whether the responder has closed this idle connection."""
    conn.setblocking(False)
    try:
        return conn.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return 0


def test_full_tables_behind_nginx_answer_every_request(pool, nginx):
    port, folder = nginx
    responders = {name: group.pid for name, group in pool.groups.items()}
    held = contextlib.ExitStack()
    with held:
        held_connections = [held.enter_context(kept_connection(pool.sockets / "sumbare_query"))
                            for _ in range(HELD)]
        run_load(pool, folder, port, responders, held_connections)


def run_load(pool, folder, port, responders, held_connections):
    most = {name: 0 for name in responders}
    done = threading.Event()

    def watch():
        while not done.wait(0.02):
            for name, pid in responders.items():
                most[name] = max(most[name], open_descriptors(pid))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        load = subprocess.run([sys.executable, LOAD, "--port", str(port), "--kind", "get", "--prefix",
                               "/sumora", "--seconds", str(LOAD_SECONDS), "--connections", str(CONNECTIONS)],
                              capture_output=True, text=True, timeout=LOAD_SECONDS + 60)
    finally:
        done.set()
        watcher.join()
    counts = json.loads(load.stdout.strip().splitlines()[-1])
    print(f"nginx {WORKERS} workers, {CONNECTIONS} clients: {counts}; most descriptors open per responder: {most}")
    assert load.returncode == 0 and counts["lost"] == 0 and counts["wrong"] == 0, counts
    assert counts["exact"] == counts["sent"] > 0, counts
    # The responder made room for nginx's connections by closing the test's
    # own, the longest idle: its table was full.
    given_up = sum(closed_by_peer(conn) for conn in held_connections)
    print(f"of the test's {HELD} idle connections to sumbare_query, {given_up} gave their places")
    assert given_up > 0, f"no idle connection gave its place: the table never filled ({most})"
    assert pool.written_since() == {}, pool.written_since()
    errors = (folder / "error.log").read_text() if (folder / "error.log").exists() else ""
    # Once the test's connections have gone, nginx's own idle ones are the
    # longest idle and give their places in turn, and a worker may send its
    # next request on one as it closes (every answer above was exact).
    # Nothing else may reach the log.
    lines = [line for line in errors.splitlines() if "upstream" in line]
    for kind in RETRIED:
        print(f"nginx sent again {sum(kind in line for line in lines)} requests after: {kind}")
    others = [line for line in lines if not any(kind in line for kind in RETRIED)]
    assert not others, "\n".join(others[-10:])
