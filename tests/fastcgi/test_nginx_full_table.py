"""nginx with 16 workers in front of one responder process per program, on
the Debian package's snippets (keepalive 32 per upstream in each worker: up
to 512 kept connections to a responder whose table holds 256). Under a load
of many keep-alive clients each responder's table fills; kept connections
idle longest give their places to new ones, and every request is answered
exactly.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/fastcgi/test_nginx_full_table.py
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

from harness import procs

DEBIAN = pathlib.Path(__file__).resolve().parents[2] / "debian" / "nginx"
LOAD = pathlib.Path(__file__).resolve().parents[1] / "harness" / "load.py"
WORKERS = 16
LOAD_SECONDS = float(os.environ.get("SUMORA_FULL_TABLE_SECONDS", "10"))
CONNECTIONS = 900
# A responder process holds this many connections (FCGI_MAX_CONNECTIONS).
TABLE = 256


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


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return 0


def test_full_tables_behind_nginx_answer_every_request(pool, nginx):
    port, folder = nginx
    responders = {name: group.pid for name, group in pool.groups.items()}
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
    # A responder's descriptors: its socket, epoll, signalfd and the three
    # standard ones, then one per connection.
    full = [name for name, n in most.items() if n >= TABLE + 3]
    assert full, f"no responder's table was full: {most}"
    assert pool.written_since() == {}, pool.written_since()
    errors = (folder / "error.log").read_text() if (folder / "error.log").exists() else ""
    assert "upstream" not in errors, errors[-2000:]
