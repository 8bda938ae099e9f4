"""The checks of a Sumora served at a base URL that the container tests run
against the image (and the benchmark against its candidates): the server
request table (tests/servers/cases.tsv, read here, never copied), the bursts
of many requests at once, the worked examples read by strict HTTP clients,
and the security headers and refusals (tests/servers/security_headers.tsv).

Each check gives a list of problems, empty when the answer is right, so that
a test asserts on it and the benchmark counts it.

  python3 tests/container/site_checks.py table URL KIND
      runs the request table and the bursts against URL as server KIND
      sees it and prints "N passed, M failed"
"""
import concurrent.futures
import gzip
import http.client
import pathlib
import re
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness import http as rawhttp  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
SERVERS_DIR = SOURCE_DIR / "tests" / "servers"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


# ---- the request table -------------------------------------------------------

class Case:
    def __init__(self, case_id, method, path, body, expected):
        self.id = case_id
        self.method = method
        self.path = path
        self.body = body  # bytes, or None for no body
        self.expected = expected  # bytes, or None for a HEAD (no body)


def unescape(text):
    """The bytes of a field written with printf %b escapes (\\n, \\t, \\\\)."""
    table = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    return re.sub(r"\\([ntr\\])", lambda m: table[m.group(1)], text).encode("latin-1")


def table_name(kind):
    """The name the table gives the server kind (a FastCGI kind answers with
    the CGI environment of its server)."""
    if kind == "lighttpd-fastcgi":
        return "lighttpd"
    if kind.startswith("nginx-fastcgi"):
        return "nginx"
    if kind.startswith("apache-fastcgi"):
        return "apache-fastcgi"
    return kind


def read_cases(kind, path=SERVERS_DIR / "cases.tsv"):
    """The rows of the table that apply to server kind, each with an id made
    of its method, path and body."""
    names = {kind, table_name(kind)}
    cases, seen = [], {}
    for line in path.read_text(encoding="latin-1").splitlines():
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 5:
            raise ValueError(f"{path}: not five tab-separated fields: {line!r}")
        servers, method, target, body, expected = fields
        if servers != "*" and not names & set(servers.split(",")):
            continue
        case_id = f"{method}-{target.removeprefix('/cgi-bin/')}" + ("" if body == "-" else f"+{body[:24]}")
        case_id = re.sub(r"\s+", "_", case_id)
        seen[case_id] = seen.get(case_id, 0) + 1
        if seen[case_id] > 1:
            case_id += f"-{seen[case_id]}"
        cases.append(Case(case_id, method, target, None if body == "-" else unescape(body),
                          None if method == "HEAD" else unescape(expected)))
    return cases


def lenient_request(url, method="GET", body=None, chunked=False, timeout=10.0):
    """One request on a connection of its own, read by http.client, which
    like curl also takes header lines ended by a bare LF (BusyBox httpd
    relays the programs' header block as it is): the table judges the
    answers' bytes, the strict clients below judge the line ends."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path + (f"?{parts.query}" if parts.query else "")
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        headers = {"Connection": "close"}
        if body is not None:
            headers.update(FORM)
            if chunked:
                headers["Transfer-Encoding"] = "chunked"
        connection.request(method, target, body=body, headers=headers, encode_chunked=chunked)
        response = connection.getresponse()
        data = response.read()
        return rawhttp.Response(response.status, response.reason, response.getheaders(), data, None)
    except http.client.HTTPException as error:
        raise rawhttp.HttpError(f"{type(error).__name__}: {error}")
    finally:
        connection.close()


def send_case(base_url, case, timeout=10.0):
    """Sends one row's request the way the table means it: CHUNKED is a POST
    whose body comes chunked; any method but GET and HEAD sends its body (an
    empty one for "-") as a form."""
    url = base_url + case.path
    if case.method in ("GET", "HEAD"):
        return lenient_request(url, case.method, timeout=timeout)
    if case.method == "CHUNKED":
        return lenient_request(url, "POST", body=case.body or b"", chunked=True, timeout=timeout)
    return lenient_request(url, case.method, body=case.body or b"", timeout=timeout)


def check_case(base_url, case):
    """Problems with the answer to one row: status 200, Content-Type
    text/html, and (but for HEAD) exactly the expected bytes."""
    try:
        response = send_case(base_url, case)
    except (OSError, rawhttp.HttpError) as error:
        return [f"{case.method} {case.path}: no answer: {error}"]
    problems = []
    if response.status != 200 or response.content_type != "text/html":
        problems.append(f"{case.method} {case.path}: got {response.status} {response.content_type!r}, "
                        "want 200 'text/html'")
    elif case.expected is not None and response.body != case.expected:
        problems.append(f"{case.method} {case.path}: body {response.body[:200]!r}, want {case.expected[:200]!r}")
    return problems


# ---- bursts ------------------------------------------------------------------

# 12 000 bytes: more than a program reads, less than any shipped body cap.
LONG_BODY = b"a=1&b=2&" + b"x" * 11992


def burst_sums_request(i):
    """Many requests at once, each answer its own numbers."""
    return ("GET", f"/cgi-bin/sumbare_query?a={i}&b=1000", None, str(i + 1000).encode())


def burst_unread_request(i):
    """Bodies the program leaves unread: a PUT, a POST to a query program, a
    body longer than the programs read. Every answer must still arrive."""
    kind = i % 3
    if kind == 0:
        return ("PUT", "/cgi-bin/ajax/sumbare_either?a=1&b=1", f"a={i}&b=1".encode(), b"0")
    if kind == 1:
        return ("POST", f"/cgi-bin/sumbare_query?a={i}&b=2", f"a={i}&b=1".encode(), str(i + 2).encode())
    return ("POST", "/cgi-bin/sumbare_body", LONG_BODY, b"3")


BURSTS = {  # name: (request maker, count, at once)
    "sums": (burst_sums_request, 200, 20),
    "unread": (burst_unread_request, 300, 20),
}


def check_burst(base_url, name):
    """Problems of one burst: every request, PARALLEL at a time, answered
    200 text/html with its own bytes."""
    make, count, parallel = BURSTS[name]

    def one(i):
        method, target, body, want = make(i)
        try:
            response = lenient_request(base_url + target, method, body=body, timeout=20)
        except (OSError, rawhttp.HttpError) as error:
            return f"{method} {target}: no answer: {error}"
        if response.status != 200 or response.content_type != "text/html" or response.body != want:
            return f"{method} {target}: {response.status} {response.content_type!r} {response.body[:80]!r}"
        return None

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        wrong = [p for p in pool.map(one, range(1, count + 1)) if p]
    return [f"burst {name}: {len(wrong)} of {count} answers lost or wrong, first: {wrong[0]}"] if wrong else []


# ---- the worked examples, read by strict clients ------------------------------

PAGE_BY_GET = (b"Welcome to Sumora: THE Internet addition portal.\n"
               b"<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n")
PAGE_BY_POST = (b"Welcome to Sumora: the Internet addition portal.\n\n"
                b"<p>Environment variable CONTENT_LENGTH = 16\n"
                b"<p>The entity body from the POST method was [first=3&second=4]\n\n"
                b"<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n")

# id: (method, path, request body or None, answer body)
WORKED_EXAMPLES = {
    "bare-get": ("GET", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7"),
    "bare-post": ("POST", "/cgi-bin/ajax/sumbare_either", b"12&30", b"42"),
    "page-post": ("POST", "/cgi-bin/sumpage_body", b"first=3&second=4", PAGE_BY_POST),
    "page-get": ("GET", "/cgi-bin/sumpage_query?first=3&second=4", None, PAGE_BY_GET),
}


def read_with_http_client(base_url, example):
    """Status, headers {lower name: value} and body as http.client reads
    them."""
    method, target, body, _ = example
    parts = urllib.parse.urlsplit(base_url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        connection.request(method, target, body=body, headers=FORM if body is not None else {})
        response = connection.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        connection.close()


def read_with_urllib(base_url, example):
    method, target, body, _ = example
    request = urllib.request.Request(base_url + target, data=body, method=method,
                                     headers=FORM if body is not None else {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()


def read_strictly(base_url, example):
    """The answer read over a plain socket, failing on any header line that
    does not end in CRLF (a bare LF or CR inside the head), as a strict
    parser such as llhttp would."""
    method, target, body, _ = example
    response = rawhttp.request(base_url + target, method, body=body)
    for line in response.raw_head.split(b"\r\n"):
        if b"\n" in line or b"\r" in line:
            raise rawhttp.HttpError(f"a header line not ended by CRLF: {line!r}")
    return response.status, {n.lower(): v for n, v in response.headers}, response.body


STRICT_CLIENTS = {"http.client": read_with_http_client, "urllib": read_with_urllib, "crlf-only": read_strictly}


def check_worked_example(base_url, client, example):
    status, headers, body = STRICT_CLIENTS[client](base_url, example)
    want = example[3]
    problems = []
    if status != 200:
        problems.append(f"status {status}")
    if headers.get("content-type") != "text/html":
        problems.append(f"Content-Type {headers.get('content-type')!r}")
    if headers.get("content-length") != str(len(want)):
        problems.append(f"Content-Length {headers.get('content-length')!r}, want {len(want)}")
    if body != want:
        problems.append(f"body {body[:200]!r}, want {want[:200]!r}")
    return problems


# ---- security headers and refusals -------------------------------------------

def read_security_headers(path=SERVERS_DIR / "security_headers.tsv"):
    """[(where, name, value)]: where is all, program, static or tls."""
    rows = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        where, header = line.split("\t")
        name, _, value = header.partition(": ")
        rows.append((where, name, value))
    return rows


VERSION_IN_BODY = re.compile(rb"(lighttpd|Apache|nginx|HAProxy|BusyBox)[/ ]v?[0-9]")


def version_problems(response):
    """No version in Server, none in the body (an error page)."""
    problems = []
    server = response.header("Server") or ""
    if re.search(r"[0-9]", server):
        problems.append(f"Server {server!r} names a version")
    if VERSION_IN_BODY.search(response.body):
        problems.append(f"the body names a version: {response.body[:200]!r}")
    return problems


def header_problems(response, kind, tls=False):
    """The headers listed for every answer and for kind (program or static),
    each exactly once with exactly its value."""
    problems = []
    for where, name, value in read_security_headers():
        if where == "all" or where == kind or (where == "tls" and tls):
            got = response.header_values(name)
            if got != [value]:
                problems.append(f"{name} is {got}, want {value!r} once")
    return problems


def www(name):
    return (SOURCE_DIR / "www" / name).read_bytes()


# id: (path, kind, expected bytes or a function of nothing, extra headers)
ANSWERS = {
    "demo-page": ("/", "static", lambda: www("index.html"), ()),
    "stylesheet": ("/sumora.css", "static", lambda: www("sumora.css"), ()),
    "answer-page": ("/cgi-bin/sumpage_query?first=3&second=4", "program", lambda: PAGE_BY_GET, ()),
    "bare-answer": ("/cgi-bin/sumbare_query?a=3&b=4", "program", lambda: b"7", ()),
    # A client that accepts gzip gets the programs' bytes as they are.
    "bare-answer-gzip": ("/cgi-bin/ajax/sumbare_either?a=3&b=4", "program", lambda: b"7",
                         (("Accept-Encoding", "gzip"),)),
}


def check_answer(base_url, name):
    """Status 200, exactly the bytes, the headers of its kind, no version, and
    a program's answer never compressed."""
    path, kind, want, headers = ANSWERS[name]
    response = rawhttp.request(base_url + path, headers=headers)
    problems = []
    if response.status != 200:
        problems.append(f"GET {path} gave {response.status}")
    if response.body != want():
        problems.append(f"GET {path} answered {response.body[:200]!r}")
    problems += header_problems(response, kind) + version_problems(response)
    if kind == "program" and response.header("Content-Encoding"):
        problems.append(f"a program's answer came with Content-Encoding {response.header('Content-Encoding')!r}")
    return problems


STATIC_FILES = ["index.html", "sumora.css", "sumora.js"]


def check_compressed(base_url, name):
    """A static file comes gzip'd to a client that asks, unpacks to its exact
    bytes, and says Vary: Accept-Encoding."""
    response = rawhttp.request(f"{base_url}/{name}", headers=(("Accept-Encoding", "gzip"),))
    if response.status != 200 or response.header("Content-Encoding") != "gzip":
        return [f"/{name}: status {response.status}, Content-Encoding {response.header('Content-Encoding')!r}"]
    problems = []
    if gzip.decompress(response.body) != www(name):
        problems.append(f"/{name} does not unpack to the file")
    if "accept-encoding" not in ",".join(response.header_values("Vary")).lower():
        problems.append(f"/{name} compressed without Vary: Accept-Encoding")
    return problems


def check_trace(base_url):
    """TRACE would echo the request's headers (cookies, credentials) back."""
    response = rawhttp.request(base_url + "/", "TRACE", headers=(("X-Sumora-Trace", "echoed"),))
    problems = version_problems(response)
    if response.status == 200 or b"X-Sumora-Trace" in response.body:
        problems.append(f"TRACE / answered {response.status}: {response.body[:200]!r}")
    return problems


# Files that are not Sumora's, as an editor, a version control checkout or a
# careless copy leaves them beside the page.
PLANTED = [".git/HEAD", ".env", "index.html~", "index.html.bak", "index.html.orig", "index.html.swp",
           ".index.html.swp"]


def plant(docroot):
    """Writes the planted files into docroot (a copy the test owns)."""
    for name in PLANTED:
        target = pathlib.Path(docroot) / name
        if target.exists():
            raise FileExistsError(target)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(f"planted secret {name}\n")
        target.chmod(0o644)
        target.parent.chmod(0o755)


def check_planted(base_url, name):
    response = rawhttp.request(f"{base_url}/{name}")
    problems = version_problems(response)
    if response.status == 200 or b"planted secret" in response.body:
        problems.append(f"the planted /{name} was served (status {response.status})")
    return problems


def main(argv):
    if len(argv) != 4 or argv[1] != "table":
        sys.exit("usage: site_checks.py table URL KIND")
    base_url, kind = argv[2], argv[3]
    passed = failed = 0
    results = [check_case(base_url, case) for case in read_cases(kind)]
    results += [check_burst(base_url, name) for name in BURSTS]
    for problems in results:
        if problems:
            failed += 1
            for problem in problems:
                print(f"FAIL {problem}", file=sys.stderr)
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")


if __name__ == "__main__":
    main(sys.argv)
