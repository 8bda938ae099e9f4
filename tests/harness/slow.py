"""Slow and idle clients held against a server, and a new client timed
while they are held (tests/servers/test_server_slow_clients.py and
tests/haproxy/test_haproxy_slow_clients.py).

    with slow.Held(host, port) as held:
        held.slow(256)          # half a request line or half a header block each
        held.idle(64)           # one request each, sent together, answered, kept open
        seconds, response = slow.timed_worked_example(url)
        held.check_open()       # every held connection still open
    # closed on the way out, whatever happened

Every socket is the test's own, on loopback; every wait is bounded.
"""
import resource
import select
import socket
import time

from . import http
from .procs import wait_until

# A slow client sends one of these and then nothing: half a request line, or
# a request line and part of its headers.
SLOW_STARTS = [
    b"GET /cgi-bin/sumbare_query?a=3",
    b"GET /cgi-bin/sumbare_query?a=3&b=4 HTTP/1.1\r\nHost: sumora.test\r\nUser-Agent: slow",
]

# The new client's request and its exact answer (the README's first worked
# example).
WORKED_PATH = "/cgi-bin/sumbare_query?a=3&b=4"
WORKED_ANSWER = b"7"


def raise_nofile(need):
    """Raises this process's soft limit on open files to at least need (up
    to the hard limit); gives the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        target = need if hard == resource.RLIM_INFINITY else min(need, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        soft = target
    return soft


class HeldError(AssertionError):
    pass


class Held:
    """Connections this test holds open to host:port; close() closes all."""

    def __init__(self, host, port, connect_timeout=5.0, budget=60.0):
        self.host = host
        self.port = port
        self.connect_timeout = connect_timeout
        self.deadline = time.monotonic() + budget
        self.slow_socks = []
        self.idle_socks = []  # (socket, kept): kept is False when the answer said it closes
        self.released = []  # (what, index): closed by the server, then here by release_closed
        # When each connection began to wait, as the server's timer sees it:
        # a slow one once its part was sent, an idle one once its answer came.
        self.waiting_since = {"slow": [], "idle": []}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for sock in self.slow_socks + [s for s, _ in self.idle_socks]:
            try:
                sock.close()
            except OSError:
                pass
        self.slow_socks, self.idle_socks = [], []

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise HeldError("the held connections took longer than their time budget to open")
        return left

    def _connect(self):
        # One at a time: a short listen backlog (BusyBox's) would drop a
        # burst of SYNs and turn each into a retry a second later.
        sock = socket.create_connection((self.host, self.port), timeout=min(self.connect_timeout, self._left()))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def slow(self, count):
        """count connections, each sent a part of a request and no more."""
        for n in range(count):
            sock = self._connect()
            self.slow_socks.append(sock)
            sock.sendall(SLOW_STARTS[n % len(SLOW_STARTS)])
            self.waiting_since["slow"].append(time.monotonic())

    def idle(self, count, timeout=10.0, keeps_alive=True):
        """count connections, each asking for a sum with keep-alive: all the
        requests sent first, then every answer read and checked; the
        connections stay open afterwards. keeps_alive False: the server
        closes every connection after its answer (BusyBox), so none of these
        is expected to stay open."""
        socks = [self._connect() for _ in range(count)]
        self.idle_socks += [(s, True) for s in socks]
        for n, sock in enumerate(socks):
            path = f"/cgi-bin/sumbare_query?a={n}&b=1"
            sock.sendall(http.request_bytes("GET", path, f"{self.host}:{self.port}", close=False))
        end = time.monotonic() + timeout
        kept = []
        for n, sock in enumerate(socks):
            sock.settimeout(max(0.1, end - time.monotonic()))
            response, rest = http.read_response(sock)
            if response.status != 200 or response.body != str(n + 1).encode():
                raise HeldError(f"idle client {n}: {response.status} {response.body[:200]!r}, "
                                f"not 200 {n + 1}")
            if rest:
                raise HeldError(f"idle client {n}: {len(rest)} bytes after the answer")
            self.waiting_since["idle"].append(time.monotonic())
            connection = (response.header("Connection") or "").lower()
            kept.append(keeps_alive and "close" not in connection)
        self.idle_socks[-count:] = list(zip(socks, kept))

    def trickle(self):
        """One more byte on every slow connection, as a client that
        dribbles its request does: a server that times out only silence
        keeps them open."""
        for n, sock in enumerate(self.slow_socks):
            try:
                sock.send(b"w" if n % len(SLOW_STARTS) else b"3")
            except OSError:
                pass

    def closed(self):
        """The held connections the server has closed (or sent anything
        on), but for those release_closed has closed: [(what, index, why)]."""
        out = []
        groups = [("slow", s, True) for s in self.slow_socks] + [("idle", s, k) for s, k in self.idle_socks]
        index = {"slow": 0, "idle": 0}
        for what, sock, expect_open in groups:
            n = index[what]
            index[what] += 1
            if not expect_open or sock.fileno() < 0:
                continue
            # poll, not select: a thousand held sockets reach past select's
            # limit of descriptor 1023.
            poller = select.poll()
            poller.register(sock, select.POLLIN)
            if poller.poll(0):
                try:
                    data = sock.recv(4096, socket.MSG_PEEK)
                except OSError as err:
                    out.append((what, n, f"error {err}"))
                    continue
                out.append((what, n, "closed" if not data else f"sent {data[:60]!r}"))
        return out

    def release_closed(self):
        """Closes this end of every held connection the server has closed,
        as a browser does when it reads the server's FIN, so that the server
        can free its place; records each in self.released. A server that
        waits for its client's close keeps the place until then."""
        for what, n, why in self.closed():
            if why != "closed":
                continue
            sock = self.slow_socks[n] if what == "slow" else self.idle_socks[n][0]
            sock.close()
            self.released.append((what, n))

    def waited(self, timeout, interval=0.05):
        """Watches every held connection until the server has closed them
        all or timeout passes; gives {what: [seconds each waited from the
        moment its server's timer began to its close, None when still
        open]}."""
        closed_at = {}
        total = len(self.slow_socks) + len(self.idle_socks)

        def all_closed():
            now = time.monotonic()
            for what, n, why in self.closed():
                closed_at.setdefault((what, n), now)
            return len(closed_at) == total
        wait_until(all_closed, timeout, interval)
        return {what: [closed_at[(what, n)] - since if (what, n) in closed_at else None
                       for n, since in enumerate(self.waiting_since[what])] for what in ("slow", "idle")}

    def counts(self):
        idle_kept = sum(1 for _, k in self.idle_socks if k)
        return {"slow": len(self.slow_socks), "idle": len(self.idle_socks), "idle_kept": idle_kept}

    def check_open(self):
        gone = self.closed()
        if gone:
            sample = ", ".join(f"{w} {n}: {why}" for w, n, why in gone[:8])
            raise HeldError(f"{len(gone)} held connections were closed or answered: {sample}")


def timed_worked_example(url, timeout=10.0):
    """The worked example on a new connection: (seconds to the whole
    answer, Response). Raises on no answer within timeout."""
    start = time.monotonic()
    response = http.request(url.rstrip("/") + WORKED_PATH, timeout=timeout)
    return time.monotonic() - start, response


def hold_and_time(host, port, url, slow_count, idle_count, tries=3, timeout=10.0, keeps_alive=True):
    """Holds slow_count slow and idle_count idle connections, times the
    worked example `tries` times on new connections while they are held,
    and checks they were all still open afterwards. Gives (worst seconds,
    counts, problems): problems lists what went wrong (empty when nothing
    did)."""
    problems = []
    times = []
    with Held(host, port) as held:
        held.slow(slow_count)
        try:
            held.idle(idle_count, timeout, keeps_alive)
        except (OSError, http.HttpError, HeldError) as err:
            return float("inf"), held.counts(), [f"the {idle_count} idle clients' requests were not "
                                                 f"all answered within {timeout} s: {err!r}"]
        for _ in range(tries):
            try:
                seconds, response = timed_worked_example(url, timeout)
            except (OSError, http.HttpError) as err:
                times.append(float("inf"))
                problems.append(f"the new client got no answer within {timeout} s: {err!r}")
                break
            times.append(seconds)
            if response.status != 200 or response.body != WORKED_ANSWER:
                problems.append(f"the new client got {response.status} {response.body[:200]!r}")
        gone = held.closed()
        if gone:
            sample = ", ".join(f"{w} {n}: {why}" for w, n, why in gone[:8])
            problems.append(f"{len(gone)} held connections were closed or answered meanwhile: {sample}")
        counts = held.counts()
    return max(times), counts, problems
