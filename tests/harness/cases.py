"""The request table (tests/servers/cases.tsv) and the bursts, sent to any
base URL that serves an installed Sumora: a server a fixture started, a
proxy in front of one, a package's or a container's server.

    rows = cases.rows_for("nginx")            # the rows a server answers
    cases.check_row(base_url, row)            # fails with what came back
    cases.check_sums_burst(base_url)          # 200 sums, 20 at a time
    cases.check_unread_burst(base_url)        # 300 bodies left unread

A row's servers column names tables (lighttpd, nginx, apache-cgid,
apache-cgi, busybox, apache-fastcgi) or is "*"; a server kind passes the
table name whose CGI variables it sets (harness.servers.KINDS[...].table).
"""
import concurrent.futures
import pathlib
import re
import threading

from . import http

SERVERS_DIR = pathlib.Path(__file__).resolve().parent.parent / "servers"
CASES_TSV = SERVERS_DIR / "cases.tsv"

# Every answer the table lists comes with this status and type.
STATUS = 200
CONTENT_TYPE = "text/html"


def table_lines(path):
    """(line number, line) for each line of a tab-separated table of
    tests/servers/ but its blank lines and # comments."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                yield number, line


def unescape(text):
    """The bytes printf %b makes of text: \\n, \\t, \\r, \\\\, \\0NNN and \\xHH."""
    def one(match):
        s = match.group(0)
        simple = {"\\n": "\n", "\\t": "\t", "\\r": "\r", "\\\\": "\\"}
        if s in simple:
            return simple[s]
        if s.startswith("\\x"):
            return chr(int(s[2:], 16))
        return chr(int(s[2:] or "0", 8))
    return re.sub(r"\\(?:[ntr\\]|x[0-9a-fA-F]{1,2}|0[0-7]{0,3})", one, text).encode("latin-1")


class Row:
    """One line of cases.tsv."""

    def __init__(self, servers, method, path, body, expected, line):
        self.servers = servers  # ("*",) or table names
        self.method = method  # GET, HEAD, POST, PUT or CHUNKED (a chunked POST)
        self.path = path
        self.body = body  # bytes, or None for none
        self.expected = expected  # bytes, or None (HEAD: no body to compare)
        self.line = line
        self.id = ""
        self.body_text = "-"  # the body as the table writes it

    def applies_to(self, table):
        return self.servers == ("*",) or table in self.servers

    def __repr__(self):
        return f"<cases.tsv:{self.line} {self.method} {self.path}>"


def safe_id(text):
    """text as a test id that a shell takes unquoted and pytest's -k takes
    as it is: "=" becomes ":" and "&" "+", and every character but letters,
    digits and "_.:+-" goes (a=3&b=4 gives a:3+b:4)."""
    text = text.replace("=", ":").replace("&", "+")
    return re.sub(r"[^A-Za-z0-9_.:+-]", "", text)


def _base_id(row):
    program, _, query = row.path.partition("?")
    name = f"{row.method}-{program.replace('/cgi-bin/', '', 1).replace('/', '_')}"
    if query:
        name += "-" + query
    if row.body:
        name += "-body-" + row.body.decode("latin-1")
    return safe_id(name)[:60]


def load(path=CASES_TSV):
    """Every row of the table, each with the id every test names it by, made
    of its method, program, query and body (e.g. GET-sumbare_query-a:3+b:4)."""
    rows = []
    for number, line in table_lines(path):
        fields = line.split("\t")
        if len(fields) != 5:
            raise ValueError(f"{path}:{number}: {len(fields)} fields, want 5")
        servers, method, req_path, body, expected = fields
        row = Row(tuple(s.strip() for s in servers.split(",")), method, req_path,
                  None if body == "-" else unescape(body),
                  None if expected == "-" else unescape(expected), number)
        row.body_text = body
        row.id = _base_id(row)
        rows.append(row)
    return rows


def rows_for(table, path=CASES_TSV, also=()):
    """The rows a server whose CGI variables match table (or any of the
    names in also) answers, each id unique among them (a second row of the
    same request gets -2)."""
    rows, seen = [], {}
    for row in load(path):
        if not any(row.applies_to(t) for t in (table, *also)):
            continue
        seen[row.id] = seen.get(row.id, 0) + 1
        if seen[row.id] > 1:
            row.id = f"{row.id}-{seen[row.id]}"
        rows.append(row)
    return rows


def send_row(base_url, row, timeout=10.0, cafile=None, client=http.request):
    """The response to row's request, sent by client (http.request, or
    http.lenient_request for a server that ends header lines in a bare LF)."""
    method, chunked, body = row.method, False, row.body
    if method == "CHUNKED":
        method, chunked = "POST", True
    if body is None and method in ("POST", "PUT"):
        body = b""  # as curl --data-binary of an empty file: Content-Length: 0
    return client(base_url.rstrip("/") + row.path, method, body, chunked=chunked,
                  timeout=timeout, cafile=cafile)


def row_problem(base_url, row, timeout=10.0, cafile=None, client=http.request):
    """None when the answer is right, else what was wrong."""
    try:
        response = send_row(base_url, row, timeout, cafile, client)
    except (OSError, http.HttpError) as err:
        return f"{row.method} {row.path}: no answer: {err!r}"
    got = f"{response.status} {response.header('Content-Type')}"
    if got != f"{STATUS} {CONTENT_TYPE}":
        return f"{row.method} {row.path}: got '{got}', want '{STATUS} {CONTENT_TYPE}' ({response.body[:200]!r})"
    if row.method != "HEAD" and row.expected is not None and response.body != row.expected:
        return f"{row.method} {row.path}: body {response.body[:300]!r}, want {row.expected[:300]!r}"
    return None


def check_row(base_url, row, timeout=10.0, cafile=None, client=http.request):
    """Fails (AssertionError) unless row's request gets the row's answer."""
    problem = row_problem(base_url, row, timeout, cafile, client)
    assert problem is None, problem


# The bursts: many requests at once, each answer must be its own.

# 12 000 bytes: more than a program reads, less than nginx's body cap.
LONG_BODY = b"a=1&b=2&" + b"x" * 11992


class Request:
    """One request of a burst and the body its answer must have."""

    def __init__(self, path, want, method="GET", body=None):
        self.path, self.want, self.method, self.body = path, want, method, body


def sums_requests(count=200, b=1000):
    return [Request(f"/cgi-bin/sumbare_query?a={i}&b={b}", str(i + b).encode())
            for i in range(1, count + 1)]


def unread_requests(count=300):
    """Bodies the program leaves unread: a PUT, a POST to a query program, a
    body longer than the programs read."""
    out = []
    for i in range(1, count + 1):
        kind = i % 3
        if kind == 0:
            out.append(Request("/cgi-bin/ajax/sumbare_either?a=1&b=1", b"0", "PUT", f"a={i}&b=1".encode()))
        elif kind == 1:
            out.append(Request(f"/cgi-bin/sumbare_query?a={i}&b=2", str(i + 2).encode(), "POST",
                               f"a={i}&b=1".encode()))
        else:
            out.append(Request("/cgi-bin/sumbare_body", b"3", "POST", LONG_BODY))
    return out


def run_burst(base_url, requests, parallel=20, timeout=20.0, cafile=None, between=None,
              client=http.request):
    """Sends requests, parallel at a time; gives the wrong ones as
    [(index, what came)]. between(i), if given, runs in the sending loop
    after request i has been handed out (to kill a process mid-burst)."""
    base = base_url.rstrip("/")

    def one(request):
        try:
            response = client(base + request.path, request.method, request.body,
                              timeout=timeout, cafile=cafile)
        except (OSError, http.HttpError) as err:
            return f"no answer: {err!r}"
        if (response.status, response.header("Content-Type")) != (STATUS, CONTENT_TYPE):
            return f"{response.status} {response.header('Content-Type')} {response.body[:80]!r}"
        if response.body != request.want:
            return f"body {response.body[:80]!r}, want {request.want!r}"
        return None

    # At most parallel requests in flight: the loop waits for a free slot
    # before it hands out the next one, so that between(i) runs while
    # request i is on its way.
    slots = threading.Semaphore(parallel)

    def held(request):
        try:
            return one(request)
        finally:
            slots.release()

    wrong = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = []
        for i, request in enumerate(requests):
            slots.acquire()
            futures.append(pool.submit(held, request))
            if between is not None:
                between(i)
        for i, future in enumerate(futures):
            problem = future.result()
            if problem is not None:
                wrong.append((i, problem))
    return wrong


def burst_problems(base_url, requests, parallel=20, timeout=20.0, cafile=None, client=http.request):
    """[] when every answer of the burst is its own, else one line that
    counts the wrong ones."""
    wrong = run_burst(base_url, requests, parallel, timeout, cafile, client=client)
    return [f"{len(wrong)} of {len(requests)} answers lost or wrong, e.g. {wrong[:3]}"] if wrong else []


def check_burst(base_url, requests, parallel=20, timeout=20.0, cafile=None):
    wrong = run_burst(base_url, requests, parallel, timeout, cafile)
    assert not wrong, f"{len(wrong)} of {len(requests)} answers lost or wrong, e.g. {wrong[:3]}"


def check_sums_burst(base_url, count=200, parallel=20, cafile=None):
    """count sums at once, each answer its own."""
    check_burst(base_url, sums_requests(count), parallel, cafile=cafile)


def check_unread_burst(base_url, count=300, parallel=20, cafile=None):
    """count requests whose bodies the programs leave unread; every answer
    must arrive, exact."""
    check_burst(base_url, unread_requests(count), parallel, cafile=cafile)
