"""What each server kind sends around Sumora's answers (harness.headers,
against security_headers.tsv): the security headers exactly once, the bodies
byte for byte, gzip for the static files only, TRACE refused, no version,
and dotfiles and backups planted in the document root not served. BusyBox
can neither set headers nor compress nor refuse a file by name: those
checks are skipped there at collection, with the reason."""
import pytest

from harness import headers



def page_rows(kind):
    return [(page.id, page) for page in headers.PAGES]


@pytest.mark.rows(of=page_rows)
def test_page(server, row, source_dir):
    """Status 200, the exact bytes, no Content-Encoding on a program's
    answer, no version (the security headers: test_security_headers)."""
    headers.check_page(server.url, row, source_dir, sets_headers=False)


@pytest.mark.rows(of=page_rows)
@pytest.mark.requires(lambda kind: kind.sets_headers, "cannot set response headers")
def test_security_headers(server, row):
    response = headers.get(server.url, row.path, headers=row.headers)
    problems = headers.header_problems(response, row.kind)
    assert not problems, f"GET {row.path}: " + "; ".join(problems)


def gzip_rows(kind):
    return [(name, name) for name in headers.GZIP_FILES]


@pytest.mark.rows(of=gzip_rows)
@pytest.mark.requires(lambda kind: kind.compresses, "cannot compress")
def test_gzip(server, row, source_dir):
    headers.check_gzip(server.url, row, source_dir)


def test_trace_refused(server):
    headers.check_trace(server.url)


def planted_rows(kind):
    return [(name.replace("/", "_"), name) for name in headers.PLANTED]


@pytest.fixture
def planted_site(server):
    with headers.planted(server.site / "www"):
        yield server


@pytest.mark.rows(of=planted_rows)
@pytest.mark.requires(lambda kind: kind.refuses_files, "cannot refuse a file by its name")
def test_planted_not_served(server, planted_site, row):
    problem = headers.not_served_problem(server.url, row)
    assert problem is None, problem
