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

from harness import cases, headers, http, procs, readme
from package_lib import SOURCE_DIR, sh


# ---------------------------------------------------------------------------
# What every server must serve at /sumora/.

# The README's worked examples, byte for byte.
EXAMPLES = readme.worked_examples()

# The demo page and its assets, the files of www/ ("" is the folder's index).
PAGE_FILES = ["index.html", "sumora.css", "sumora.js", "favicon.ico", ""]


def request(ns, url, method="GET", body=None, headers=(), chunked=False, timeout=10.0):
    """One request from inside the namespace."""
    return ns.call(http.request, url, method=method, body=body, headers=headers, chunked=chunked,
                   timeout=timeout)


def client_in(ns):
    """harness.http.request, sent from inside the namespace: the client the
    harness's checks (harness.cases) take."""
    def send(url, method="GET", body=None, **options):
        return ns.call(http.request, url, method, body, **options)
    return send


def check_no_version(response, what):
    response.header("Server")  # fails when it came twice
    problems = headers.version_problems(response)
    assert not problems, f"{what}: " + "; ".join(problems)


# The request table of the server tests (tests/servers/cases.tsv) and the
# bursts are harness.cases', sent through client_in(ns).
BURSTS = {"sums": lambda: cases.sums_requests(200), "unread": lambda: cases.unread_requests(300)}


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
    """The rows of cases.tsv for each server, ids SERVER-ROW (the row's id
    in every test, harness.cases)."""
    values, ids = [], []
    for server, table in servers.items():
        rows = cases.rows_for(table)
        assert len(rows) >= 15, f"only {len(rows)} rows of cases.tsv for {table}"
        for row in rows:
            values.append((server, row))
            ids.append(f"{server}-{row.id}")
    return {"argnames": "server,case", "argvalues": values, "ids": ids}


def check_worked_example(site, server, example):
    response = request(site.ns, site.use(server) + example.target, example.method, example.data)
    assert (response.status, response.body) == (200, example.answer), f"{example.method} {example.target}: {response}"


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


def check_response_headers(site, server, path, kind, want, sent=()):
    """Status 200, exactly the bytes want (or the file of www/ it names),
    the security headers for kind, no version; `sent` the request's own
    headers."""
    response = request(site.ns, site.use(server) + path, headers=sent)
    if isinstance(want, str):
        want = (SOURCE_DIR / "www" / want).read_bytes()
    assert response.status == 200 and response.body == want, f"{path}: {response}"
    wrong = headers.header_problems(response, kind)
    assert not wrong, f"{server} {path}: " + "; ".join(wrong)
    check_no_version(response, f"{server} {path}")
    return response


def check_planted_file(site, undo, server, name):
    base = site.use(server)
    with planted_file(undo, name):
        response = request(site.ns, f"{base}/{name}")
    problems = headers.planted_problems(response, name)
    assert not problems, f"{server} /{name}: " + "; ".join(problems)


def check_table_row(site, server, row):
    cases.check_row(site.use(server), row, client=client_in(site.ns))


def check_burst(site, server, kind):
    problems = cases.burst_problems(site.use(server), BURSTS[kind](), 20, client=client_in(site.ns))
    assert not problems, problems


PAGE_7 = readme.example("sumpage_query").answer
PAGE_FILE_IDS = [f or "folder" for f in PAGE_FILES]
EXAMPLE_IDS = [e.id for e in EXAMPLES]
