"""The checks of a Sumora served at a base URL that the container tests run
against the image (and the benchmark against its candidates): the server
request table and the bursts (harness.cases), the README's worked examples
read by strict HTTP clients (harness.strict), and the security headers and
refusals (harness.headers).

Each check gives a list of problems, empty when the answer is right, so that
a test asserts on it and the benchmark counts it.

  python3 tests/container/site_checks.py table URL KIND
      runs the request table and the bursts against URL as server KIND
      sees it and prints "N passed, M failed"
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness import cases, headers, readme, strict  # noqa: E402
from harness import http as rawhttp  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent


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
    """The rows of the table that apply to server kind, by the ids every
    test names them by (harness.cases)."""
    return cases.rows_for(table_name(kind), also=(kind,))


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


# ---- the worked examples, read by strict clients (harness/strict.py) ----------

STRICT_CLIENTS = strict.CLIENTS
WORKED_EXAMPLES = {example.id: example for example in readme.worked_examples(SOURCE_DIR)}


def check_worked_example(base_url, client, example):
    return strict.problems(base_url, client, example)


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
