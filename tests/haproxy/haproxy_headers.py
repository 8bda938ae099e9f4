"""What HAProxy sends around Sumora's answers: the checks of harness.headers
(the list in tests/servers/security_headers.tsv, the bodies byte for byte,
gzip, TRACE, no version, planted files not served) run on responses fetched
with curl, so that over TLS they come as a browser gets them (HTTP/2 by
ALPN). The hosts behind it are lighttpd, which sets every header."""
import pathlib
import subprocess
import tempfile

from harness import headers

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent

ANSWERS = headers.PAGES
GZIP_FILES = headers.GZIP_FILES
PLANTED = headers.PLANTED


class Fetched:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)]
        self.body = body

    def header_values(self, name):
        return [v for n, v in self.headers if n == name.lower()]


def fetch(base, path, cacert=None, args=()):
    """GET (or what args say) base + path with curl: status, headers (of the
    last response) and body. args are request headers ("Name: value") or
    curl options."""
    with tempfile.TemporaryDirectory(prefix="sumora-headers-") as work:
        head, body = pathlib.Path(work, "head"), pathlib.Path(work, "body")
        argv = ["curl", "-s", "--max-time", "10", "-D", str(head), "-o", str(body), "-w", "%{http_code}"]
        if cacert:
            argv += ["--cacert", str(cacert)]
        for header in args:
            argv += ["-H", header] if ":" in header else [header]
        done = subprocess.run(argv + [base + path], capture_output=True, timeout=30)
        status = int(done.stdout or b"0")
        got = []
        raw = head.read_bytes().decode("latin-1") if head.exists() else ""
        for line in raw.replace("\r", "").split("\n")[1:]:
            name, sep, value = line.partition(": ")
            if sep:
                got.append((name.lower(), value))
        return Fetched(status, got, body.read_bytes() if body.exists() else b"")


def check_answer(base, page, cacert=None, tls=False):
    """The problems of one of ANSWERS (a harness.headers.Page)."""
    assert headers.wanted(page.kind, tls), f"{headers.SECURITY_HEADERS_TSV} lists no header for {page.kind}"
    got = fetch(base, page.path, cacert, [f"{name}: {value}" for name, value in page.headers])
    return headers.page_problems(got, page, SOURCE_DIR, tls)


def check_gzip(base, file, cacert=None):
    return headers.gzip_problems(fetch(base, f"/{file}", cacert, ("Accept-Encoding: gzip",)), file, SOURCE_DIR)


def check_trace(base, cacert=None):
    name, value = headers.TRACE_HEADER
    return headers.trace_problems(fetch(base, "/", cacert, ("-X", "TRACE", f"{name}: {value}")))


def check_planted(base, docroot, file, cacert=None):
    """The planted files are not served: file is fetched while every one of
    them lies in docroot; they are removed again."""
    with headers.planted(docroot):
        got = fetch(base, f"/{file}", cacert)
    return headers.planted_problems(got, file)
