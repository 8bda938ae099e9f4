"""The body table (tests/servers/body_cases.tsv) and a raw-socket client
that sends its large, chunked, slow and stalled request bodies.

    rows = bodies.rows_for("nginx")                  # a table name
    outcomes = bodies.run_group(url, rows_of_group, expected_of)
        # {row.id: {outcome: count}}

send_one() is one request: it declares `declared` body bytes
(Content-Length, or chunked with each packet a chunk), sends `sent` of them
("a=3&b=4&" and then "x"s) in 1 KiB packets pace_ms apart (0: as fast as
the socket takes them), reading the socket all along, and gives one of
    answer         status 200 and exactly the expected body
    refused-CODE   the server's own refusal (400, 408, 413), complete
    none           nothing at all within the wait (the connection open)
    closed         a stalled request closed by the server with no response
    lost-WHY       anything else: empty, cut, reset, a wrong body
After an answer that came while the client was still sending, it sends the
rest of the body (as curl does); after a refusal it stops sending.
"""
import concurrent.futures
import os
import pathlib
import re
import select
import socket
import threading
import time

from .cases import safe_id, table_lines
from .procs import tcp_sockets

SERVERS_DIR = pathlib.Path(__file__).resolve().parent.parent / "servers"
BODY_CASES_TSV = SERVERS_DIR / "body_cases.tsv"

PREFIX = b"a=3&b=4&"
PACKET = 1024
FAST_PACKET = 64 * 1024
# How long a request may go without a complete response once the client has
# sent all it is going to send. Every server answers a whole body in
# milliseconds; a stalled body is refused within the test servers' 2 s body
# timeout, which servers check on ticks of 1 s: 3 s at most, with as much
# again for a loaded 2-core machine. SUMORA_BODY_WAIT sets it.
WAIT = float(os.environ.get("SUMORA_BODY_WAIT", "6"))
# However the server behaves (it neither reads nor answers, say), a request
# ends this long after its last packet was due.
SLACK = 10.0
REFUSALS = (400, 408, 413)


def body_bytes(offset, length):
    data = bytearray(b"x" * length)
    if offset < len(PREFIX):
        part = PREFIX[offset:offset + length]
        data[:len(part)] = part
    return bytes(data)


def _size(n):
    for unit, name in ((1 << 20, "MiB"), (1 << 10, "KiB"), (10 ** 6, "MB"), (10 ** 3, "kB")):
        if n % unit == 0:
            return f"{n // unit}{name}"
    return f"{n}B"


class Row:
    """One line of body_cases.tsv."""

    def __init__(self, fields, line):
        (self.group, servers, self.path, declared, sent, self.framing, pace, count,
         self.expected) = fields
        self.servers = tuple(s.strip() for s in servers.split(","))
        self.declared, self.sent = int(declared), int(sent)
        self.pace_ms, self.count = int(pace), int(count)
        self.line = line
        program, _, query = self.path.partition("?")
        size = _size(self.declared) if self.sent == self.declared else f"{_size(self.sent)}-of-{_size(self.declared)}"
        pace = "at-once" if self.pace_ms == 0 else f"per-{self.pace_ms}ms"
        want = f"refused-{self.expected}" if self.expected.isdigit() else self.expected
        name = "-".join(p for p in (self.group, program.rsplit("/", 1)[-1], query, size, self.framing, pace,
                                    f"x{self.count}", want) if p)
        self.id = safe_id(name)

    @property
    def want(self):
        """The outcome every one of its requests must have."""
        return f"refused-{self.expected}" if self.expected.isdigit() else self.expected

    def applies_to(self, table):
        return self.servers == ("*",) or table in self.servers

    def __repr__(self):
        return f"<body_cases.tsv:{self.line} {self.id}>"


def load(path=BODY_CASES_TSV):
    rows = []
    for number, line in table_lines(path):
        fields = line.split("\t")
        if len(fields) != 9:
            raise ValueError(f"{path}:{number}: {len(fields)} fields, want 9")
        rows.append(Row(fields, number))
    return rows


def groups(path=BODY_CASES_TSV):
    """The groups in the order the table holds them."""
    seen = []
    for row in load(path):
        if row.group not in seen:
            seen.append(row.group)
    return seen


def rows_for(table, path=BODY_CASES_TSV):
    rows = [row for row in load(path) if row.applies_to(table)]
    ids = [row.id for row in rows]
    duplicates = {i for i in ids if ids.count(i) > 1}
    assert not duplicates, f"rows of {table} in {path} with the same id: {duplicates}"
    return rows


class _Reader:
    """The response as it arrives; lenient about bare LF header lines."""

    def __init__(self):
        self.data = bytearray()
        self.ended = False
        self.error = None

    def state(self):
        """(complete, status, body, why)."""
        found = re.search(rb"\r?\n\r?\n", self.data)
        if not found:
            return False, 0, b"", "empty" if not self.data else "cut-header"
        head = re.split(rb"\r?\n", bytes(self.data[:found.start()]))
        status_match = re.match(rb"HTTP/\d\.\d (\d{3})", head[0])
        status = int(status_match.group(1)) if status_match else 0
        fields = {}
        for line in head[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        raw = bytes(self.data[found.end():])
        if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
            return self._dechunk(status, raw)
        if b"content-length" in fields:
            length = int(fields[b"content-length"])
            if len(raw) < length:
                return False, status, b"", f"cut-body-{len(raw)}-of-{length}"
            return True, status, raw[:length], ""
        return self.ended, status, raw, "cut-unframed"

    @staticmethod
    def _dechunk(status, raw):
        parts, at = [], 0
        while True:
            end = raw.find(b"\r\n", at)
            if end < 0:
                return False, status, b"", "cut-chunked"
            try:
                size = int(raw[at:end].split(b";")[0], 16)
            except ValueError:
                return False, status, b"", "bad-chunk"
            if size == 0:
                return True, status, b"".join(parts), ""
            if len(raw) < end + 2 + size + 2:
                return False, status, b"", "cut-chunked"
            parts.append(raw[end + 2:end + 2 + size])
            at = end + 2 + size + 2


def _outcome(reader, expected, waited_out, stalled):
    complete, status, body, why = reader.state()
    if not complete:
        if waited_out and not reader.data:
            return "none"
        # A request the client never finished is owed no answer: a server
        # may drop it after its body timeout.
        if stalled and not reader.data:
            return "closed"
        return f"lost-{why}" + (f"-{reader.error}" if reader.error else "")
    if status == 200:
        return "answer" if body == expected else "lost-wrong-body"
    if status in REFUSALS:
        return f"refused-{status}"
    return f"lost-status-{status}"


def send_one(host, port, path, declared, sent, framing, pace_ms, expected, wait=WAIT, gate=None):
    """One request of a row; gives its outcome (see the module's text)."""
    length = "Transfer-Encoding: chunked" if framing == "chunked" else f"Content-Length: {declared}"
    pending = bytearray((f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                         f"Content-Type: application/x-www-form-urlencoded\r\n{length}\r\n"
                         f"Connection: close\r\n\r\n").encode())
    reader = _Reader()
    stalled = sent < declared
    offset = 0
    done_at = None  # when the client had sent all it is going to send
    answered = None
    sock = gate.connect(host) if gate else socket.create_connection((host, port), timeout=10)
    sock.setblocking(False)
    started = time.monotonic()
    # The whole request's bound: its pace, the wait, and some slack.
    deadline = started + (sent // PACKET) * pace_ms / 1000.0 + wait + SLACK

    def judge(waited_out=False):
        return answered or _outcome(reader, expected, waited_out, stalled)

    def drain():
        # What the server sent before a reset or a failed write still counts.
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    reader.ended = True
                    return
                reader.data += chunk
        except BlockingIOError:
            return
        except OSError as err:
            reader.error = reader.error or type(err).__name__

    try:
        while True:
            now = time.monotonic()
            next_due = None
            if not pending and offset < sent:
                due = started + (offset // PACKET) * pace_ms / 1000.0 if pace_ms else now
                if now >= due:
                    size = min(PACKET if pace_ms else FAST_PACKET, sent - offset)
                    data = body_bytes(offset, size)
                    offset += size
                    pending += (b"%x\r\n" % size + data + b"\r\n") if framing == "chunked" else data
                    if offset >= sent and framing == "chunked" and not stalled:
                        pending += b"0\r\n\r\n"
                else:
                    next_due = due
            if done_at is None and offset >= sent and not pending:
                done_at = now
                if answered:
                    return answered
            if done_at is not None and now - done_at >= wait:
                return judge(waited_out=True)
            if now >= deadline:
                # Still sending past every bound: the server takes no more
                # and says nothing.
                return answered or f"lost-stuck-sending-{len(pending)}-unsent"
            timeout = 0.5
            if next_due is not None:
                timeout = max(0.0, min(timeout, next_due - now))
            if done_at is not None:
                timeout = max(0.0, min(timeout, done_at + wait - now))
            timeout = max(0.0, min(timeout, deadline - now))
            readable, writable, _ = select.select([sock], [sock] if pending else [], [], timeout)
            if readable:
                try:
                    chunk = sock.recv(65536)
                except BlockingIOError:
                    chunk = None
                except OSError as err:
                    reader.error = type(err).__name__
                    return judge()
                if chunk == b"":
                    reader.ended = True
                    return judge()
                if chunk:
                    reader.data += chunk
                    complete, status, _, _ = reader.state()
                    if complete:
                        # A refusal ends the request: the client stops sending.
                        if status != 200 or done_at is not None:
                            return judge()
                        answered = answered or _outcome(reader, expected, False, False)
            if writable and pending:
                try:
                    n = sock.send(pending)
                    del pending[:n]
                except BlockingIOError:
                    pass
                except OSError as err:
                    reader.error = type(err).__name__
                    drain()
                    return judge()
    finally:
        sock.close()


def accept_queue(port):
    """How many connections wait in the accept queue of the loopback
    listener on port (the kernel's count for a listening socket the test
    started), or None when there is none."""
    for local_port, state, queues in tcp_sockets(tables=("tcp",)):
        if state == "0A" and local_port == port:
            return int(queues.split(":")[1], 16)
    return None


class ConnectGate:
    """Lets a connection start only while the server's accept queue has
    room. A server that listens with a short backlog (BusyBox: 9) and is
    slow to accept (a loaded machine) would otherwise overflow it when a
    group opens its connections at once: the kernel drops the SYNs it has no
    room for, and a connection it then completes from a SYN cookie while
    the queue is still full is reset, before any answer, when the client's
    first packets come back. limit None: no gate."""

    def __init__(self, port, limit, timeout=10.0):
        self.port, self.limit, self.timeout = port, limit, timeout
        self.lock = threading.Lock()

    def connect(self, host):
        if self.limit is None:
            return socket.create_connection((host, self.port), timeout=10)
        with self.lock:
            deadline = time.monotonic() + self.timeout
            while True:
                waiting = accept_queue(self.port)
                if waiting is None or waiting < self.limit or time.monotonic() >= deadline:
                    break
                time.sleep(0.005)
            return socket.create_connection((host, self.port), timeout=10)


def run_rows(base_url, rows, expected_of, wait=WAIT, backlog=None):
    """Every request of every row at once (count per row); gives
    {row.id: {outcome: count}}. backlog: the server's listen backlog, when
    it is short enough to overflow (see ConnectGate)."""
    from .http import split_url
    host, port = split_url(base_url)
    gate = ConnectGate(port, None if backlog is None else backlog - 1)
    jobs = [(row, expected_of(row)) for row in rows]
    total = sum(row.count for row in rows)
    results = {row.id: {} for row in rows}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, total)) as pool:
        futures = [(row, pool.submit(send_one, host, port, row.path, row.declared, row.sent, row.framing,
                                     row.pace_ms, expected, wait, gate))
                   for row, expected in jobs for _ in range(row.count)]
        for row, future in futures:
            try:
                outcome = future.result()
            except OSError as err:
                outcome = f"lost-connect-{type(err).__name__}"
            results[row.id][outcome] = results[row.id].get(outcome, 0) + 1
    return results
