"""What HAProxy sends around Sumora's answers, against the list in
tests/servers/security_headers.tsv: the headers of the demo page, an answer
page and a bare answer (each exactly once, exactly as listed), the bodies
still byte for byte, the static files compressed for a client that asks and
the programs' answers never, TRACE not answered, no version in Server or in
an error page, and dotfiles and backup files planted in the document root
not served. The hosts behind it are lighttpd, which sets every header.

Responses are fetched with curl, so that over TLS they come as a browser
gets them (HTTP/2 by ALPN)."""
import gzip
import pathlib
import re
import subprocess
import tempfile

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent
WWW = TESTS_DIR.parent / "www"
HEADERS_TSV = TESTS_DIR / "servers/security_headers.tsv"

PAGE = (b"Welcome to Sumora: THE Internet addition portal.\n<p>The answer is: 3 + 4 = 7\n"
        b"<p>Thanks for visiting!\n")
# name, path, kind (static or program), the exact body wanted, request headers
ANSWERS = [
    ("demo-page", "/", "static", WWW / "index.html", ()),
    ("stylesheet", "/sumora.css", "static", WWW / "sumora.css", ()),
    ("answer-page", "/cgi-bin/sumpage_query?first=3&second=4", "program", PAGE, ()),
    ("bare-answer", "/cgi-bin/sumbare_query?a=3&b=4", "program", b"7", ()),
    # A client that accepts gzip gets the programs' bytes as they are.
    ("bare-answer-gzip", "/cgi-bin/ajax/sumbare_either?a=3&b=4", "program", b"7",
     ("Accept-Encoding: gzip",)),
]
GZIP_FILES = ["index.html", "sumora.css", "sumora.js"]
# Files that are not Sumora's, as an editor, a version control checkout or a
# careless copy leaves them beside the page.
PLANTED = [".git/HEAD", ".env", "index.html~", "index.html.bak", "index.html.orig", "index.html.swp",
           ".index.html.swp"]
VERSION_IN_BODY = re.compile(rb"(lighttpd|Apache|nginx|HAProxy|BusyBox)[/ ]v?[0-9]")


class Fetched:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)]
        self.body = body

    def values(self, name):
        return [v for n, v in self.headers if n == name.lower()]


def fetch(base, path, cacert=None, args=()):
    """GET (or what args say) base + path with curl: status, headers (of the
    last response) and body."""
    with tempfile.TemporaryDirectory(prefix="sumora-headers-") as work:
        head, body = pathlib.Path(work, "head"), pathlib.Path(work, "body")
        argv = ["curl", "-s", "--max-time", "10", "-D", str(head), "-o", str(body), "-w", "%{http_code}"]
        if cacert:
            argv += ["--cacert", str(cacert)]
        for header in args:
            argv += ["-H", header] if ":" in header else [header]
        done = subprocess.run(argv + [base + path], capture_output=True, timeout=30)
        status = int(done.stdout or b"0")
        headers = []
        raw = head.read_bytes().decode("latin-1") if head.exists() else ""
        for line in raw.replace("\r", "").split("\n")[1:]:
            name, sep, value = line.partition(": ")
            if sep:
                headers.append((name.lower(), value))
        return Fetched(status, headers, body.read_bytes() if body.exists() else b"")


def security_headers(kind, tls):
    """The (name, value) pairs listed for every answer, for kind (program or
    static) and, over TLS, for tls."""
    wanted = []
    for line in HEADERS_TSV.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        where, header = line.split("\t", 1)
        if where == "all" or where == kind or (where == "tls" and tls):
            name, _, value = header.partition(": ")
            wanted.append((name, value))
    assert wanted, f"{HEADERS_TSV} lists no header for {kind}"
    return wanted


def no_version(name, got):
    problems = []
    server = " ".join(got.values("server"))
    if re.search(r"[0-9]", server):
        problems.append(f"{name}: Server {server!r} names a version")
    if VERSION_IN_BODY.search(got.body):
        problems.append(f"{name}: the body names a version: {got.body[:200]!r}")
    return problems


def check_answer(base, answer, cacert=None, tls=False):
    """The problems of one of ANSWERS: status 200, exactly its bytes, the
    security headers of its kind, no version."""
    name, path, kind, want, args = answer
    want = want.read_bytes() if isinstance(want, pathlib.Path) else want
    got = fetch(base, path, cacert, args)
    problems = []
    if got.status != 200:
        problems.append(f"{name}: GET {path} gave status {got.status}, want 200")
    if got.body != want:
        problems.append(f"{name}: GET {path} answered {got.body[:200]!r}, want {want[:200]!r}")
    for field, value in security_headers(kind, tls):
        values = got.values(field)
        if values != [value]:
            problems.append(f"{name}: {field} is {values}, want {value!r} once")
    if kind == "program" and got.values("content-encoding"):
        problems.append(f"{name}: a program's answer came with Content-Encoding {got.values('content-encoding')}")
    return problems + no_version(name, got)


def check_gzip(base, file, cacert=None):
    """A static file comes compressed to a client that accepts gzip, with
    Vary: Accept-Encoding, and unpacks to its exact bytes."""
    got = fetch(base, f"/{file}", cacert, ("Accept-Encoding: gzip",))
    if got.status != 200 or got.values("content-encoding") != ["gzip"]:
        return [f"/{file} with Accept-Encoding gzip: status {got.status}, "
                f"Content-Encoding {got.values('content-encoding')}"]
    problems = []
    try:
        if gzip.decompress(got.body) != (WWW / file).read_bytes():
            problems.append(f"/{file}: the gzip body does not unpack to the file")
    except OSError as error:
        problems.append(f"/{file}: the body is no gzip: {error}")
    if not any("accept-encoding" in v.lower() for v in got.values("vary")):
        problems.append(f"/{file} compressed without Vary: Accept-Encoding ({got.values('vary')})")
    return problems


def check_trace(base, cacert=None):
    """TRACE would echo the request's headers (cookies, credentials) back."""
    got = fetch(base, "/", cacert, ("-X", "TRACE", "X-Sumora-Trace: echoed"))
    problems = []
    if got.status == 200 or b"X-Sumora-Trace" in got.body:
        problems.append(f"TRACE / answered {got.status}: {got.body[:200]!r}")
    return problems + no_version("trace", got)


def check_planted(base, docroot, file, cacert=None):
    """A file planted in the document root is not served, and the refusal
    names no version. The file (for .git/HEAD the whole .git folder) is
    removed again."""
    docroot = pathlib.Path(docroot)
    top = docroot / file.split("/")[0]
    assert not top.exists(), f"{top} exists already"
    target = docroot / file
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(f"planted secret {file}\n")
        got = fetch(base, f"/{file}", cacert)
    finally:
        if top.is_dir():
            for path in sorted(top.rglob("*"), reverse=True):
                path.rmdir() if path.is_dir() else path.unlink()
            top.rmdir()
        elif top.exists():
            top.unlink()
    problems = []
    if got.status == 200 or b"planted secret" in got.body:
        problems.append(f"the planted /{file} was served (status {got.status})")
    return problems + no_version("planted", got)
