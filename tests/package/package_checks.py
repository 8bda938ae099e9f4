"""What every server must serve at /sumora/ once the package is installed,
as checks and their parameters for the install tests: the worked examples,
the demo page, the security headers (tests/servers/security_headers.tsv),
the request table (tests/servers/cases.tsv) and the bursts, planted files,
and the browser test."""
import os
import pathlib
import shutil
import subprocess
import urllib.parse

import pytest

from harness import cases, headers, http, procs
from package_lib import SOURCE_DIR, sh


# ---------------------------------------------------------------------------
# What every server must serve at /sumora/.

# The README's worked examples, byte for byte.
EXAMPLES = [
    ("bare-query", "GET", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7"),
    ("bare-body", "POST", "/cgi-bin/sumbare_body", b"a=3&b=4", b"7"),
    ("bare-either", "GET", "/cgi-bin/ajax/sumbare_either?12&30", None, b"42"),
    ("page-query", "GET", "/cgi-bin/sumpage_query?first=3&second=4", None,
     b"Welcome to Sumora: THE Internet addition portal.\n<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n"),
    ("page-body", "POST", "/cgi-bin/sumpage_body", b"first=3&second=4",
     b"Welcome to Sumora: the Internet addition portal.\n\n<p>Environment variable CONTENT_LENGTH = 16\n"
     b"<p>The entity body from the POST method was [first=3&second=4]\n\n<p>The answer is: 3 + 4 = 7\n"
     b"<p>Thanks for visiting!\n"),
]

# The demo page and its assets, the files of www/ ("" is the folder's index).
PAGE_FILES = ["index.html", "sumora.css", "sumora.js", "favicon.ico", ""]


def request(ns, url, method="GET", body=None, headers=(), chunked=False, timeout=10.0):
    """One request from inside the namespace."""
    return ns.call(http.request, url, method=method, body=body, headers=headers, chunked=chunked,
                   timeout=timeout)


def read_security_headers(source_dir):
    """tests/servers/security_headers.tsv: [(where, name, value)]."""
    rows = headers.load(source_dir / "tests/servers/security_headers.tsv")
    assert len(rows) >= 6, "security_headers.tsv lists fewer than 6 headers"
    return rows


def check_security_headers(response, kind, rows, what):
    """The headers listed for all answers and for kind (program or static),
    each exactly once with exactly its value."""
    wrong = []
    for where, name, value in rows:
        if where not in ("all", kind):
            continue
        got = response.header_values(name)
        if got != [value]:
            wrong.append(f"{name}: got {got}, want [{value!r}]")
    assert not wrong, f"{what}: " + "; ".join(wrong)


def check_no_version(response, what):
    response.header("Server")  # fails when it came twice
    problems = headers.version_problems(response)
    assert not problems, f"{what}: " + "; ".join(problems)


# ---------------------------------------------------------------------------
# The request table of the server tests, tests/servers/cases.tsv.

def read_cases(source_dir, table_name):
    """The rows of cases.tsv that hold for table_name: [(id, method, path,
    body bytes or None, expected bytes or None)]. A row's id is its line
    number, its method and its program."""
    path = source_dir / "tests/servers/cases.tsv"
    rows = []
    for row in cases.load(path):
        if not row.applies_to(table_name):
            continue
        program = row.path.split("?")[0].rsplit("/", 1)[-1]
        rows.append((f"L{row.line}-{row.method}-{program}", row.method, row.path, row.body,
                     None if row.method == "HEAD" else row.expected))
    assert len(rows) >= 15, f"only {len(rows)} rows of {path} for {table_name}"
    return rows


def send_case(ns, base, method, target, body):
    """Sends one row's request as the server tests do: CHUNKED is a POST
    with a chunked body; any method but GET and HEAD carries a form body,
    empty when the row has none."""
    if method == "CHUNKED":
        return request(ns, base + target, "POST", body or b"", chunked=True)
    if method in ("GET", "HEAD"):
        return request(ns, base + target, method)
    return request(ns, base + target, method, body or b"")


def check_case(response, expected, what):
    assert (response.status, response.content_type) == (200, "text/html"), \
        f"{what}: status {response.status}, Content-Type '{response.content_type}'; want 200 text/html"
    if expected is not None:
        assert response.body == expected, f"{what}: answered {response.body[:200]!r}, want {expected[:200]!r}"


def run_burst(ns, base, requests):
    """requests (harness.cases' burst requests), 20 at a time from inside the
    namespace: each answer must be its own. Gives the wrong or lost ones."""
    def one(i):
        request = requests[i]
        try:
            r = ns_request(base + request.path, request.method, request.body, timeout=20)
            ok = (r.status, r.content_type, r.body) == (200, "text/html", request.want)
            return None if ok else f"{i + 1} {request.method} {request.path}: {r.status} {r.body[:40]!r}"
        except (OSError, http.HttpError) as e:
            return f"{i + 1} {request.method} {request.path}: {e}"
    return [w for w in ns.map(one, range(len(requests))) if w]


def burst_sums(ns, base):
    """200 sums at once: each answer must match its own numbers."""
    return run_burst(ns, base, cases.sums_requests(200))


def burst_unread(ns, base):
    """300 requests with bodies the program leaves unread: a PUT, a POST to
    a query program, a body longer than the programs read. Every answer must
    still arrive."""
    return run_burst(ns, base, cases.unread_requests(300))


def ns_request(url, method="GET", body=None, timeout=10.0):
    """http.request for a worker thread that is already in the namespace."""
    return http.request(url, method=method, body=body, timeout=timeout)


# ---------------------------------------------------------------------------
# Files planted beside the packaged page, as an editor, a version control
# checkout or a careless copy leaves them: none may ever be served.

DOCROOT = pathlib.Path("/usr/share/sumora/www")
PLANTED = headers.PLANTED


class planted_file:
    """with planted_file(undo, ".git/HEAD"): the file exists in DOCROOT with
    a content that must never come back, and is removed afterwards with the
    folders it needed."""

    def __init__(self, undo, relative):
        self.undo, self.path = undo, DOCROOT / relative
        self.top = DOCROOT / pathlib.Path(relative).parts[0]

    def __enter__(self):
        assert not os.path.lexists(self.top), f"{self.top} exists already"
        self.undo.will_change("path", self.top)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.path.write_text(f"planted secret {self.path.name}\n")
        return self.path

    def __exit__(self, *exc):
        if self.top.is_dir():
            shutil.rmtree(self.top)
        else:
            self.top.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# The demo page in Debian's chromium (the Node test of tests/browser/).

def run_browser_test(ns, source_dir, base, screenshots, timeout=300):
    node = shutil.which("node")
    if node is None or shutil.which("chromium") is None:
        pytest.skip("the browser test needs node and chromium (Debian: nodejs, chromium)")
    browser = source_dir / "tests/browser"
    if not (browser / "node_modules/playwright-core").is_dir():
        if shutil.which("npm") is None:
            pytest.skip("the browser test needs npm to install its packages (Debian: npm)")
        sh(["npm", "ci", "--prefix", browser, "--no-audit", "--no-fund", "--loglevel=error"], timeout=600)
    screenshots.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, SUMORA_URL=base, SCREENSHOT_DIR=str(screenshots))
    log = screenshots / "node.log"
    log.unlink(missing_ok=True)
    group = procs.Group(ns.prefix() + [node, "--test", browser / "demo.test.mjs"], log_path=log, env=env)
    try:
        try:
            status = group.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = f"killed after {timeout} s"
    finally:
        group.stop()
    assert status == 0, f"the browser test at {base} ended with {status}:\n" + "\n".join(group.log().splitlines()[-40:])


# ---------------------------------------------------------------------------
# The checks both install tests make of each server, and their parameters:
# each test module lists its SERVERS ({server: its name in cases.tsv}) and
# calls these with the Servers of its fixture.

def per_server(servers, cases=None, ids=None):
    """pytest.mark.parametrize's arguments for (server, case) over every
    server and case, with ids SERVER-CASE; (server) alone without cases."""
    if cases is None:
        return {"argnames": "server", "argvalues": list(servers), "ids": list(servers)}
    return {"argnames": "server,case", "argvalues": [(s, c) for s in servers for c in cases],
            "ids": [f"{s}-{i}" for s in servers for i in ids]}


def table_params(servers):
    """The rows of cases.tsv for each server, ids SERVER-LLINE-METHOD-PROGRAM."""
    values, ids = [], []
    for server, table in servers.items():
        for row in read_cases(SOURCE_DIR, table):
            values.append((server, row))
            ids.append(f"{server}-{row[0]}")
    return {"argnames": "server,case", "argvalues": values, "ids": ids}


def check_worked_example(site, server, case):
    _, method, target, body, expected = case
    response = request(site.ns, site.use(server) + target, method, body)
    assert (response.status, response.body) == (200, expected), f"{method} {target}: {response}"


def check_page_file(site, server, name):
    response = request(site.ns, f"{site.use(server)}/{name}")
    want = (SOURCE_DIR / "www" / (name or "index.html")).read_bytes()
    assert response.status == 200 and response.body == want, f"/sumora/{name}: {response}"


def check_redirect_to_folder(site, server):
    base = site.use(server)
    response = request(site.ns, base)
    location = urllib.parse.urljoin(base, response.header("Location") or "")
    assert response.status in (301, 302, 307, 308), f"/sumora gave {response.status}"
    assert location.replace(":80/", "/") == base + "/", f"/sumora redirects to {location}"


def check_response_headers(site, server, path, kind, want, headers=()):
    """Status 200, exactly the bytes want (or the file of www/ it names),
    the security headers for kind, no version."""
    response = request(site.ns, site.use(server) + path, headers=headers)
    if isinstance(want, str):
        want = (SOURCE_DIR / "www" / want).read_bytes()
    assert response.status == 200 and response.body == want, f"{path}: {response}"
    check_security_headers(response, kind, read_security_headers(SOURCE_DIR), f"{server} {path}")
    check_no_version(response, f"{server} {path}")
    return response


def check_planted_file(site, undo, server, name):
    base = site.use(server)
    with planted_file(undo, name):
        response = request(site.ns, f"{base}/{name}")
    assert response.status in (403, 404) and b"planted secret" not in response.body, f"/{name}: {response}"
    check_no_version(response, f"{server} /{name}")


def check_table_row(site, server, case):
    _, method, target, body, expected = case
    check_case(send_case(site.ns, site.use(server), method, target, body), expected, f"{server} {method} {target}")


def check_burst(site, server, kind):
    wrong = {"sums": burst_sums, "unread": burst_unread}[kind](site.ns, site.use(server))
    assert not wrong, f"{len(wrong)} answers lost or wrong: {wrong[:10]}"


BURSTS = ["sums", "unread"]
PAGE_7 = EXAMPLES[3][4]
PAGE_FILE_IDS = [f or "folder" for f in PAGE_FILES]
EXAMPLE_IDS = [e[0] for e in EXAMPLES]
