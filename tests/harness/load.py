"""A bounded load client: CONNECTIONS keep-alive connections send requests
for SECONDS, and every answer is checked exactly (status 200 and exactly
the body it must have).

  python3 tests/harness/load.py (--port PORT [--host HOST] | --url URL) --kind KIND
        [--seconds S] [--connections C] [--prefix /sumora] [--allow-refused]
    KIND get       GET /cgi-bin/sumbare_query?a=N1&b=N2, random addends
         post      POST /cgi-bin/sumbare_body, headers and body in one write
         split     POST /cgi-bin/ajax/sumbare_either: the headers, a pause of
                   --pause-ms (20), then the body in a packet of its own
         examples  the README's worked examples in turn (a bare sum by GET,
                   one by POST and a page: a cheap, a body-reading and a
                   longer answer, so that every kind of program runs at once)

--prefix goes before each path (a packaged site serves under /sumora/).
--retry-closed does what HTTP clients do (RFC 9112, 9.3.1): a request on a
reused keep-alive connection that the server closed before any byte of an
answer is sent once more on a new connection, and counted as retried. A
server that closes an idle connection at the moment a request is on its way
(a graceful reload does) loses nothing a real client sees; anything else
still counts as lost.
Run inside another network namespace (nsenter --net=...) it loads a server
there, such as a machine booted with systemd-nspawn --private-network.

It prints one JSON line: kind, sent, exact, refused (status 503, the
server declining more work; counted only with --allow-refused, else it is
wrong), lost (no answer: connection refused, reset, closed, timed out),
wrong (an answer, but not the right one), slowest_ms and examples of what
went wrong; it exits 0 only when every request sent got its right answer
(or, with --allow-refused, a 503). Every request sent is counted as exactly
one of exact, refused, lost or wrong. A connection the server closes after
an answer (Connection: close) is opened again for the next request.
"""
import argparse
import asyncio
import json
import random
import sys
import time
import urllib.parse

try:
    from . import readme
except ImportError:  # run as a script: its folder is on the path
    import readme

PATHS = {"get": "/cgi-bin/sumbare_query", "post": "/cgi-bin/sumbare_body",
         "split": "/cgi-bin/ajax/sumbare_either"}

# The README's worked examples of a bare sum by GET, one by POST and a page:
# a cheap, a body-reading and a longer answer.
EXAMPLES = [readme.example(id) for id in ("sumbare_query", "sumbare_body", "sumpage_query")]
KINDS = sorted([*PATHS, "examples"])


class Lost(Exception):
    """The request got no answer."""


def wrap32(n):
    """n as a signed 32-bit number, as the programs' sums wrap."""
    return (n + 2**31) % 2**32 - 2**31


def make_request(kind, host, rng, prefix=""):
    # Whole 32-bit signed numbers, so that sums overflow and wrap as often as not.
    n1, n2 = rng.randrange(-2**31, 2**31), rng.randrange(-2**31, 2**31)
    expected = str(wrap32(n1 + n2)).encode()
    if kind == "get":
        return f"GET {prefix}{PATHS[kind]}?a={n1}&b={n2} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode(), b"", expected
    body = f"a={n1}&b={n2}".encode()
    head = (f"POST {prefix}{PATHS[kind]} HTTP/1.1\r\nHost: {host}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    return head, body, expected


def example_request(turn, host, prefix=""):
    """The worked example for turn, as (head, body, expected)."""
    example = EXAMPLES[turn % len(EXAMPLES)]
    body, expected = example.data, example.answer
    head = f"{example.method} {prefix}{example.target} HTTP/1.1\r\nHost: {host}\r\n"
    if body is not None:
        head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
    return (head + "\r\n").encode("latin-1"), body or b"", expected


def parse_response(buf):
    """One response from the front of buf: None while it is incomplete, else
    (status, body, close, rest)."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split(" ")[1])
    except (IndexError, ValueError):
        raise Lost(f"not a status line: {lines[0][:80]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    close = headers.get("connection", "").lower() == "close"
    at = end + 4
    if "chunked" in headers.get("transfer-encoding", "").lower():
        parts = []
        while True:
            line_end = buf.find(b"\r\n", at)
            if line_end < 0:
                return None
            size = int(bytes(buf[at:line_end]).split(b";")[0], 16)
            if len(buf) < line_end + 2 + size + 2:
                return None
            if size == 0:
                return status, b"".join(parts), close, buf[line_end + 4:]
            parts.append(bytes(buf[line_end + 2:line_end + 2 + size]))
            at = line_end + 2 + size + 2
    length = int(headers.get("content-length", "0"))
    if len(buf) < at + length:
        return None
    return status, bytes(buf[at:at + length]), close, buf[at + length:]


class Connection(asyncio.Protocol):
    """One connection; send() writes a request and waits for its response."""

    def __init__(self):
        self.buf = bytearray()
        self.waiting = None
        self.failed = None
        self.transport = None
        self.answered = 0  # responses this connection has carried

    def connection_made(self, transport):
        self.transport = transport

    def fail(self, why):
        if self.failed is None:
            self.failed = why
        if self.waiting and not self.waiting.done():
            self.waiting.set_exception(Lost(self.failed))

    def data_received(self, data):
        self.buf += data
        if self.waiting is None or self.waiting.done():
            self.fail("bytes without a request")
            self.transport.abort()
            return
        try:
            response = parse_response(self.buf)
        except (Lost, ValueError) as error:
            self.fail(str(error))
            self.transport.abort()
            return
        if response is None:
            return
        status, body, close, rest = response
        self.buf = bytearray()
        if rest:
            self.fail("bytes after the response")
            self.transport.abort()
        self.answered += 1
        self.waiting.set_result((status, body, close))

    def closed_before_answer(self):
        """Whether a request on this reused connection was cut off by the
        server's close before any byte of its answer came."""
        return self.answered > 0 and not self.buf and (self.failed or "").startswith("connection closed")

    def connection_lost(self, exc):
        self.fail(f"connection closed ({exc})" if exc else "connection closed")

    async def send(self, head, body, kind, pause, timeout):
        if self.failed:
            raise Lost(self.failed)
        self.waiting = asyncio.get_running_loop().create_future()
        if kind == "split":
            self.transport.write(head)
            await asyncio.sleep(pause)
            if not self.failed:
                self.transport.write(body)
        else:
            self.transport.write(head + body)
        try:
            return await asyncio.wait_for(self.waiting, timeout)
        except asyncio.TimeoutError:
            self.fail("timed out")
            self.transport.abort()
            raise Lost("timed out")


async def run(host, port, kind, seconds, connections, pause_ms=20, timeout_ms=10000, seed=None, prefix="",
              allow_refused=False, retry_closed=False, stop=None):
    """The load for seconds, or until stop (a threading.Event, for a load run
    in a thread of its own) is set: no request is begun after either."""
    rng = random.Random(seed)
    counts = {"kind": kind, "sent": 0, "exact": 0, "refused": 0, "lost": 0, "wrong": 0, "retried": 0,
              "slowest_ms": 0.0}
    examples = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds

    def note(text):
        if len(examples) < 5:
            examples.append(text)

    async def worker(index):
        conn = None
        turn = index
        while loop.time() < deadline and not (stop and stop.is_set()):
            if conn is None or conn.failed:
                if conn:
                    conn.transport.abort()
                try:
                    _, conn = await asyncio.wait_for(
                        loop.create_connection(Connection, host, port), timeout_ms / 1000)
                    conn.transport.get_extra_info("socket").setsockopt(6, 1, 1)  # TCP_NODELAY
                except (OSError, asyncio.TimeoutError) as error:
                    # A client that cannot reach HAProxy gets no answer either.
                    counts["sent"] += 1
                    counts["lost"] += 1
                    note(f"connect: {error!r}")
                    conn = None
                    await asyncio.sleep(0.05)
                    continue
            if kind == "examples":
                head, body, expected = example_request(turn, f"{host}:{port}", prefix)
                turn += 1
            else:
                head, body, expected = make_request(kind, f"{host}:{port}", rng, prefix)
            started = time.monotonic()
            counts["sent"] += 1
            try:
                status, answer, close = await conn.send(head, body, kind, pause_ms / 1000, timeout_ms / 1000)
            except Lost as error:
                retry = retry_closed and conn.closed_before_answer()
                conn.transport.abort()
                conn = None
                if retry:
                    try:
                        _, conn = await asyncio.wait_for(
                            loop.create_connection(Connection, host, port), timeout_ms / 1000)
                        status, answer, close = await conn.send(head, body, kind, pause_ms / 1000,
                                                                timeout_ms / 1000)
                        counts["retried"] += 1
                    except (OSError, asyncio.TimeoutError, Lost) as again:
                        error = f"{error}, then on a new connection: {again!r}"
                        retry = False
                        if conn:
                            conn.transport.abort()
                        conn = None
                if not retry:
                    counts["lost"] += 1
                    note(f"{error} after {(time.monotonic() - started) * 1000:.0f} ms")
                    continue
            counts["slowest_ms"] = max(counts["slowest_ms"], (time.monotonic() - started) * 1000)
            if status == 200 and answer == expected:
                counts["exact"] += 1
            elif status == 503 and allow_refused:
                counts["refused"] += 1
            else:
                counts["wrong"] += 1
                note(f"status {status} body {answer[:80]!r}, want {expected!r}")
            if close:
                conn.transport.abort()
                conn = None
        if conn:
            conn.transport.abort()

    tasks = [asyncio.ensure_future(worker(i)) for i in range(connections)]
    # A hard stop past the last request's own time bound, whatever happens.
    done, pending = await asyncio.wait(tasks, timeout=seconds + timeout_ms / 1000 + 5)
    for task in pending:
        task.cancel()
    counts["stuck"] = len(pending)
    # A request cut off by the hard stop got no answer either.
    counts["lost"] += counts["sent"] - counts["exact"] - counts["refused"] - counts["wrong"] - counts["lost"]
    counts["slowest_ms"] = round(counts["slowest_ms"], 1)
    counts["examples"] = examples
    return counts


def all_good(counts):
    return (counts["sent"] > 0 and counts["exact"] + counts["refused"] == counts["sent"]
            and not counts["stuck"])


def printed_counts(output):
    """The counts this client printed last in output (its log), or None
    when it printed none."""
    for line in reversed(output.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return None


def load(base_url, kind="examples", seconds=6, connections=64, timeout_ms=10000, allow_refused=False):
    """run against base_url (http://host:port, with any path as the prefix),
    from outside an event loop; gives the counts."""
    parts = urllib.parse.urlsplit(base_url)
    return asyncio.run(run(parts.hostname, parts.port or 80, kind, seconds, connections,
                           timeout_ms=timeout_ms, prefix=parts.path.rstrip("/"), allow_refused=allow_refused))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int)
    parser.add_argument("--url", help="http://host:port instead of --host and --port")
    parser.add_argument("--kind", choices=KINDS, default="get")
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--pause-ms", type=float, default=20)
    parser.add_argument("--timeout-ms", type=float, default=10000)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--allow-refused", action="store_true", help="count a 503 as refused, not wrong")
    parser.add_argument("--retry-closed", action="store_true",
                        help="send a request again when a reused connection closed before its answer")
    args = parser.parse_args(argv)
    if args.url:
        parts = urllib.parse.urlsplit(args.url)
        args.host, args.port = parts.hostname, parts.port or 80
    elif args.port is None:
        parser.error("--port or --url is needed")
    counts = asyncio.run(run(args.host, args.port, args.kind, args.seconds, args.connections,
                             args.pause_ms, args.timeout_ms, prefix=args.prefix,
                             allow_refused=args.allow_refused, retry_closed=args.retry_closed))
    print(json.dumps(counts), flush=True)
    return 0 if all_good(counts) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
