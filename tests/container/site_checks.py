"""The checks of a Sumora served at a base URL that the container tests run
against the image (and the benchmark against its candidates): the server
request table and the bursts (harness.cases), the worked examples read by
strict HTTP clients, and the security headers and refusals
(harness.headers).

Each check gives a list of problems, empty when the answer is right, so that
a test asserts on it and the benchmark counts it.

  python3 tests/container/site_checks.py table URL KIND
      runs the request table and the bursts against URL as server KIND
      sees it and prints "N passed, M failed"
"""
import http.client
import pathlib
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness import cases, headers  # noqa: E402
from harness import http as rawhttp  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


# ---- the request table -------------------------------------------------------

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


def read_cases(kind):
    """The rows of the table that apply to server kind, each with an id made
    of its method, path and body (e.g. POST-sumbare_body+a=3&b=4)."""
    return cases.rows_for(table_name(kind), name=lambda row: cases.short_id(row, "+"), also=(kind,))


def check_case(base_url, case):
    """Problems with the answer to one row: status 200, Content-Type
    text/html, and (but for HEAD) exactly the expected bytes. Read by
    http.client: the table judges the answers' bytes, the strict clients
    below judge the line ends."""
    problem = cases.row_problem(base_url, case, client=rawhttp.lenient_request)
    return [problem] if problem else []


# ---- bursts ------------------------------------------------------------------

BURSTS = {  # name: (requests, at once)
    "sums": (lambda: cases.sums_requests(200), 20),
    "unread": (lambda: cases.unread_requests(300), 20),
}


def check_burst(base_url, name):
    """Problems of one burst: every request, at once as many as it says,
    answered 200 text/html with its own bytes."""
    make, parallel = BURSTS[name]
    problems = cases.burst_problems(base_url, make(), parallel, timeout=20, client=rawhttp.lenient_request)
    return [f"burst {name}: {problem}" for problem in problems]


# ---- the worked examples, read by strict clients ------------------------------

PAGE_BY_GET = headers.ANSWER_PAGE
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

ANSWERS = {page.id: page for page in headers.PAGES}


def check_answer(base_url, name):
    """Status 200, exactly the bytes, the headers of its kind, no version, and
    a program's answer never compressed."""
    page = ANSWERS[name]
    return headers.page_problems(rawhttp.request(base_url + page.path, headers=page.headers), page, SOURCE_DIR)


STATIC_FILES = headers.GZIP_FILES


def check_compressed(base_url, name):
    """A static file comes gzip'd to a client that asks, unpacks to its exact
    bytes, and says Vary: Accept-Encoding."""
    response = rawhttp.request(f"{base_url}/{name}", headers=(("Accept-Encoding", "gzip"),))
    return headers.gzip_problems(response, name, SOURCE_DIR)


def check_trace(base_url):
    return headers.trace_problems(rawhttp.request(base_url + "/", "TRACE", headers=(headers.TRACE_HEADER,)))


PLANTED = headers.PLANTED
plant = headers.plant  # writes them into a copy of the page's folder the test owns


def check_planted(base_url, name):
    return headers.planted_problems(rawhttp.request(f"{base_url}/{name}"), name)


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
