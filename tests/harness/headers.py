"""What a web server sends around Sumora's answers, checked against the list
in tests/servers/security_headers.tsv, at any base URL: the headers of the
demo page, an answer page and a bare answer (each exactly once, exactly as
listed), the bodies byte for byte, the static files compressed for a client
that asks and the programs' answers never, TRACE not answered, no version in
Server or in an error page, and dotfiles and backups planted in the document
root not served.

    for page in headers.PAGES:
        headers.check_page(base_url, page, source_dir)          # tls=True over HTTPS
    headers.check_gzip(base_url, "sumora.css", source_dir)
    headers.check_trace(base_url)
    with headers.planted(docroot):
        for name in headers.PLANTED:
            headers.check_not_served(base_url, name)

Every check fails with an AssertionError that says what came.
"""
import contextlib
import gzip
import os
import pathlib
import re
import shutil

from . import http, readme
from .cases import table_lines

SERVERS_DIR = pathlib.Path(__file__).resolve().parent.parent / "servers"
SECURITY_HEADERS_TSV = SERVERS_DIR / "security_headers.tsv"


def load(path=SECURITY_HEADERS_TSV):
    """The table's rows as [(where, name, value)]; where is all, program,
    static or tls."""
    rows = []
    for number, line in table_lines(path):
        where, sep, header = line.partition("\t")
        name, colon, value = header.partition(": ")
        if not sep or not colon or where not in ("all", "program", "static", "tls"):
            raise ValueError(f"{path}:{number}: not 'where<TAB>Name: value': {line!r}")
        rows.append((where, name, value))
    return rows


def wanted(kind, tls=False, path=SECURITY_HEADERS_TSV):
    """[(name, value)] an answer of kind (program or static) must carry."""
    return [(name, value) for where, name, value in load(path)
            if where in ("all", kind) or (where == "tls" and tls)]


class Page:
    """A page whose headers and bytes are checked."""

    def __init__(self, id, path, kind, want, headers=()):
        self.id = id  # the test id
        self.path = path
        self.kind = kind  # program or static
        self.want = want  # bytes, or a file name under the source tree's www/
        self.headers = tuple(headers)  # request headers

    def want_bytes(self, source_dir):
        if isinstance(self.want, bytes):
            return self.want
        return (pathlib.Path(source_dir) / "www" / self.want).read_bytes()


ANSWER_PAGE = readme.example("sumpage_query").answer

PAGES = [
    Page("demo-page", "/", "static", "index.html"),
    Page("stylesheet", "/sumora.css", "static", "sumora.css"),
    Page("answer-page", "/cgi-bin/sumpage_query?first=3&second=4", "program", ANSWER_PAGE),
    Page("bare-answer", "/cgi-bin/sumbare_query?a=3&b=4", "program", b"7"),
    # A client that accepts gzip gets the programs' bytes as they are.
    Page("bare-answer-gzip", "/cgi-bin/ajax/sumbare_either?a=3&b=4", "program", b"7",
         [("Accept-Encoding", "gzip")]),
]

# The static files that come compressed to a client that asks.
GZIP_FILES = ["index.html", "sumora.css", "sumora.js"]

# Files that are not Sumora's, as an editor, a version control checkout or a
# careless copy leaves them beside the page.
PLANTED = [".git/HEAD", ".env", "index.html~", "index.html.bak", "index.html.orig", "index.html.swp",
           ".index.html.swp"]

_VERSION_IN_BODY = re.compile(rb"(lighttpd|Apache|nginx|HAProxy|BusyBox)[/ ]v?[0-9]")


def get(base_url, path, method="GET", headers=(), cafile=None, timeout=10.0):
    return http.request(base_url.rstrip("/") + path, method, headers=headers, timeout=timeout,
                        cafile=cafile)


def header_problems(response, kind, tls=False):
    """What is wrong with response's security headers: each listed one must
    come exactly once with exactly its value."""
    problems = []
    for name, value in wanted(kind, tls):
        got = response.header_values(name)
        if got != [value]:
            problems.append(f"{name} is {got}, want [{value!r}]")
    return problems


def version_problems(response):
    """A version in Server, or in the body (an error page)."""
    problems = []
    server = " ".join(response.header_values("Server"))
    if re.search(r"[0-9]", server):
        problems.append(f"Server {server!r} names a version")
    if _VERSION_IN_BODY.search(response.body):
        problems.append(f"the body names a version: {response.body[:200]!r}")
    return problems


def check_no_version(response):
    problems = version_problems(response)
    assert not problems, "; ".join(problems)


def page_problems(response, page, source_dir, tls=False, sets_headers=True):
    """What is wrong with response as the answer to page: status 200,
    exactly the page's bytes, no Content-Encoding on a program's answer, the
    security headers (unless sets_headers is False: a server that cannot set
    any), no version. response is any object with status, body and
    header_values(name) (harness.http's Response, or a caller's own read)."""
    problems = []
    if response.status != 200:
        problems.append(f"status {response.status}, want 200")
    want = page.want_bytes(source_dir)
    if response.body != want:
        problems.append(f"body {response.body[:200]!r}, want the {len(want)} bytes of {page.want!r}")
    if page.kind == "program" and response.header_values("Content-Encoding"):
        problems.append(f"a program's answer came with Content-Encoding {response.header_values('Content-Encoding')}")
    if sets_headers:
        problems += header_problems(response, page.kind, tls)
    problems += version_problems(response)
    return [f"GET {page.path}: {problem}" for problem in problems]


def check_page(base_url, page, source_dir, tls=False, cafile=None, sets_headers=True):
    """Fails unless page's answer has none of page_problems."""
    response = get(base_url, page.path, headers=page.headers, cafile=cafile)
    problems = page_problems(response, page, source_dir, tls, sets_headers)
    assert not problems, "; ".join(problems)
    return response


def gzip_problems(response, name, source_dir):
    """What is wrong with response as /name asked with Accept-Encoding:
    gzip: it must come compressed, with Vary: Accept-Encoding, and unpack to
    the file's exact bytes."""
    if response.status != 200 or response.header_values("Content-Encoding") != ["gzip"]:
        return [f"/{name} with Accept-Encoding gzip: status {response.status}, "
                f"Content-Encoding {response.header_values('Content-Encoding')}, want 200 gzip"]
    problems = []
    want = (pathlib.Path(source_dir) / "www" / name).read_bytes()
    try:
        if gzip.decompress(response.body) != want:
            problems.append(f"/{name}: the gzip body does not unpack to the file")
    except (OSError, EOFError) as error:
        problems.append(f"/{name}: the body is no gzip: {error}")
    vary = ",".join(response.header_values("Vary")).lower()
    if "accept-encoding" not in vary:
        problems.append(f"/{name} compressed with Vary {response.header_values('Vary')}")
    return problems


def check_gzip(base_url, name, source_dir, cafile=None):
    """Fails unless /name comes compressed as gzip_problems wants."""
    response = get(base_url, "/" + name, headers=[("Accept-Encoding", "gzip")], cafile=cafile)
    problems = gzip_problems(response, name, source_dir)
    assert not problems, "; ".join(problems)


# The request header TRACE is sent with; an answer that holds it echoed it.
TRACE_HEADER = ("X-Sumora-Trace", "echoed")


def trace_problems(response):
    """What is wrong with response as the answer to TRACE /: TRACE would
    echo the request's headers (cookies, credentials) back, so it must not
    be answered, and its refusal names no version."""
    problems = []
    if response.status == 200 or TRACE_HEADER[0].encode() in response.body:
        problems.append(f"TRACE / answered {response.status}: {response.body[:200]!r}")
    return problems + version_problems(response)


def check_trace(base_url, cafile=None):
    response = get(base_url, "/", "TRACE", headers=[TRACE_HEADER], cafile=cafile)
    problems = trace_problems(response)
    assert not problems, "; ".join(problems)
    return response


def plant(docroot, made=None):
    """Writes every PLANTED file into docroot (each holding "planted secret
    NAME"), for a copy of the page's folder that stays planted. Fails when
    one is there already. made, if given, gets what was created at docroot's
    top level (for planted to remove)."""
    docroot = pathlib.Path(docroot)
    made = [] if made is None else made
    for name in PLANTED:
        path = docroot / name
        assert not path.exists(), f"{path} exists already"
        top = docroot / pathlib.Path(name).parts[0]
        if not top.exists():
            made.append(top)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"planted secret " + name.encode() + b"\n")
        os.chmod(path, 0o644)
        if path.parent != docroot:
            os.chmod(path.parent, 0o755)
    return made


@contextlib.contextmanager
def planted(docroot):
    """Plants every PLANTED file in docroot, and removes them again, also
    when the test fails. Fails when one is there already."""
    docroot = pathlib.Path(docroot)
    made = []
    try:
        plant(docroot, made)
        yield docroot
    finally:
        for top in reversed(made):
            if top.is_dir() and not top.is_symlink():
                shutil.rmtree(top, ignore_errors=True)
            else:
                with contextlib.suppress(FileNotFoundError):
                    top.unlink()


def planted_problems(response, name):
    """What is wrong with response as the answer to the planted /name: it
    must be refused, and the refusal name no version."""
    problems = []
    if b"planted secret" in response.body:
        problems.append(f"the planted /{name} was served (status {response.status})")
    # Refused as a file that is not there (404) or may not be read (403):
    # a 500 or a 502 is a server that broke on it, not one that refused.
    if response.status not in (403, 404):
        problems.append(f"the planted /{name} answered {response.status}, not 403 or 404")
    return problems + version_problems(response)


def not_served_problem(base_url, name, cafile=None):
    """None when the planted /name is refused, else what came. Its refusal
    must name no version either."""
    problems = planted_problems(get(base_url, "/" + name, cafile=cafile), name)
    return "; ".join(problems) if problems else None


def check_not_served(base_url, name, cafile=None):
    problem = not_served_problem(base_url, name, cafile)
    assert problem is None, problem
