"""A bounded load of new connections: each request goes on a connection of
its own (Connection: close), so that no request is ever sent on a connection
that the server may be closing as idle, which is what a client that retries
such requests sees of a server's reload.

  python3 tests/systemd/fresh_load.py --port PORT [--kind get|post] [--seconds S]
        [--connections C] [--host HOST] [--prefix /sumora]

It prints one JSON line with the counts of tests/harness/load.py (kind, sent,
exact, lost, wrong, slowest_ms, examples) and exits 0 only when every request
got its right answer. Run it inside the server's network namespace with
nsenter --net=... as load.py is run.
"""
import argparse
import json
import pathlib
import random
import socket
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness.load import Lost, make_request, parse_response  # noqa: E402


def answer(buf):
    """(status, body) of a whole response read to its end."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        raise Lost(f"no complete head in {len(buf)} bytes")
    head = bytes(buf[:end]).decode("latin-1").lower()
    if "content-length:" in head or "transfer-encoding:" in head:
        parsed = parse_response(buf)
        if parsed is None:
            raise Lost(f"a cut answer ({len(buf)} bytes)")
        return parsed[0], parsed[1]
    try:
        status = int(head.split("\r\n", 1)[0].split(" ")[1])
    except (IndexError, ValueError):
        raise Lost(f"not a status line: {head[:80]!r}")
    return status, bytes(buf[end + 4:])


def one(host, port, kind, rng, prefix, timeout):
    head, body, expected = make_request(kind, f"{host}:{port}", rng, prefix)
    head = head[:-2] + b"Connection: close\r\n\r\n"
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(head + body)
        buf = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    status, got = answer(buf)
    return status, got, expected


def run(host, port, kind, seconds, connections, prefix="", timeout=10.0, seed=None, allow_refused=False):
    counts = {"kind": kind + "-fresh", "sent": 0, "exact": 0, "refused": 0, "lost": 0, "wrong": 0,
              "slowest_ms": 0.0, "examples": []}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds
    master = random.Random(seed)

    def worker(rng):
        while time.monotonic() < deadline:
            started = time.monotonic()
            try:
                status, got, expected = one(host, port, kind, rng, prefix, timeout)
                outcome = "exact" if (status, got) == (200, expected) else "wrong"
                if status == 503 and allow_refused:
                    outcome = "refused"
                note = None if outcome == "exact" else f"status {status} body {got[:80]!r}"
            except (OSError, Lost) as error:
                outcome, note = "lost", repr(error)
            took = (time.monotonic() - started) * 1000
            with lock:
                counts["sent"] += 1
                counts[outcome] += 1
                counts["slowest_ms"] = max(counts["slowest_ms"], round(took, 1))
                if note and len(counts["examples"]) < 5:
                    counts["examples"].append(note)
            if outcome == "lost":
                time.sleep(0.05)

    threads = [threading.Thread(target=worker, args=(random.Random(master.random()),), daemon=True)
               for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + timeout + 5)
    counts["stuck"] = sum(t.is_alive() for t in threads)
    return counts


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--kind", choices=("get", "post"), default="get")
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--allow-refused", action="store_true", help="count a 503 as refused, not wrong")
    args = parser.parse_args(argv)
    with_lock = run(args.host, args.port, args.kind, args.seconds, args.connections, args.prefix,
                    allow_refused=args.allow_refused)
    print(json.dumps(with_lock), flush=True)
    good = with_lock["sent"] > 0 and with_lock["exact"] == with_lock["sent"] and not with_lock["stuck"]
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
