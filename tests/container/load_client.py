"""A load client that counts every answer: CONNECTIONS connections at once,
each sending the worked examples one after another over keep-alive for
SECONDS seconds, then waiting for the answers still due. Each answer is
"exact" (status 200 and exactly the programs' body), "refused" (status 503,
the server declining more work) or "wrong" (anything else); a request that
ends without an answer (reset, closed, timed out) is "lost". A connection the
server closes after an answer (Connection: close) is opened again for the
next request. It judges nothing: the caller does.

  python3 tests/container/load_client.py URL CONNECTIONS SECONDS
      prints one JSON line: the counts, the slowest answer's time in ms and
      a few samples of what was not exact
"""
import asyncio
import json
import sys
import time
import urllib.parse

# A bare sum by GET, one by POST and a page: a cheap, a body-reading and a
# longer answer, so every kind of program runs at once.
EXAMPLES = [
    ("GET", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7"),
    ("POST", "/cgi-bin/ajax/sumbare_either", b"12&30", b"42"),
    ("GET", "/cgi-bin/sumpage_query?first=3&second=4", None,
     b"Welcome to Sumora: THE Internet addition portal.\n"
     b"<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n"),
]
# An answer slower than this counts as lost: no request may wait forever.
REQUEST_TIMEOUT = 30.0


class Lost(Exception):
    pass


def request_bytes(method, target, host, body):
    head = f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n"
    if body is not None:
        head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
    return (head + "\r\n").encode("latin-1") + (body or b"")


async def read_answer(reader):
    """(status, body, whether the server keeps the connection)."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as error:
        raise Lost("closed before an answer" if not error.partial else "closed inside the head")
    lines = head[:-4].split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/"):
        raise Lost(f"not a status line: {lines[0][:80]!r}")
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip().lower()
    keep = parts[0] == b"HTTP/1.1" and headers.get(b"connection") != b"close"
    try:
        if b"chunked" in headers.get(b"transfer-encoding", b""):
            body = bytearray()
            while True:
                size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                body += await reader.readexactly(size + 2)
                del body[len(body) - 2:]
                if size == 0:  # the last chunk, no trailers
                    return status, bytes(body), keep
        if b"content-length" in headers:
            return status, await reader.readexactly(int(headers[b"content-length"])), keep
        return status, await reader.read(), False
    except (asyncio.IncompleteReadError, ValueError):
        raise Lost("closed inside the answer")


async def run(base_url, connections, seconds):
    parts = urllib.parse.urlsplit(base_url)
    host, port = parts.hostname, parts.port or 80
    counts = {"exact": 0, "refused": 0, "wrong": 0, "lost": 0}
    slowest = 0.0
    samples = []
    deadline = time.monotonic() + seconds

    def settle(kind, started, detail=None):
        nonlocal slowest
        counts[kind] += 1
        slowest = max(slowest, time.monotonic() - started)
        if kind != "exact" and len(samples) < 5:
            samples.append(f"{kind}: {detail}")

    async def lane(index):
        turn = index
        reader = writer = None
        while time.monotonic() < deadline:
            method, target, body, want = EXAMPLES[turn % len(EXAMPLES)]
            turn += 1
            started = time.monotonic()
            try:
                if writer is None:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port),
                                                            REQUEST_TIMEOUT)
                writer.write(request_bytes(method, target, parts.netloc, body))
                status, got, keep = await asyncio.wait_for(read_answer(reader), REQUEST_TIMEOUT)
            except (Lost, OSError, asyncio.TimeoutError) as error:
                settle("lost", started, f"{target}: {type(error).__name__} {error}")
                keep = False
            else:
                if status == 200 and got == want:
                    settle("exact", started)
                elif status == 503:
                    settle("refused", started, "503")
                else:
                    settle("wrong", started, f"{target} -> {status} {got[:80]!r}")
            if not keep and writer is not None:
                writer.close()
                reader = writer = None
        if writer is not None:
            writer.close()

    await asyncio.gather(*(lane(i) for i in range(connections)))
    return {"connections": connections, "seconds": seconds, **counts,
            "slowestMs": round(slowest * 1000), "samples": samples}


def load(base_url, connections, seconds):
    return asyncio.run(run(base_url, connections, seconds))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: load_client.py URL CONNECTIONS SECONDS")
    print(json.dumps(load(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]))))
