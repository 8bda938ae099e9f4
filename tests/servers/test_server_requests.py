"""The request table (cases.tsv) and the bursts through every server kind,
and the worked examples read by Python's strict HTTP clients."""
import http.client
import urllib.request

import pytest

from harness import cases, http as rawhttp, servers


def table_rows(kind):
    return [(row.id, row) for row in cases.rows_for(kind.table)]


@pytest.mark.rows(of=table_rows)
def test_row(server, row):
    cases.check_row(server.url, row)


def test_every_table_has_rows(kind):
    # A kind whose table name matches no row would run only the "*" rows.
    table = servers.KINDS[kind].table
    own = [row for row in cases.load() if table in row.servers]
    assert own, f"no row of cases.tsv names {table} (the table name of {kind})"


def test_burst_sums(server):
    """200 sums, 20 at a time: each answer its own."""
    cases.check_sums_burst(server.url, 200, 20)


def test_burst_unread(server):
    """300 bodies the programs leave unread (a PUT, a POST to a query
    program, a body longer than the programs read): every answer exact."""
    cases.check_unread_burst(server.url, 300, 20)


# The README's worked examples and their exact answers.
WORKED_EXAMPLES = [
    ("sumbare_query", "/cgi-bin/sumbare_query?a=3&b=4", None, b"7"),
    ("sumpage_body", "/cgi-bin/sumpage_body", b"first=3&second=4",
     b"Welcome to Sumora: the Internet addition portal.\n\n"
     b"<p>Environment variable CONTENT_LENGTH = 16\n"
     b"<p>The entity body from the POST method was [first=3&second=4]\n\n"
     b"<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n"),
    ("sumpage_query", "/cgi-bin/sumpage_query?first=3&second=4", None,
     b"Welcome to Sumora: THE Internet addition portal.\n"
     b"<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n"),
]
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def via_http_client(url, path, body):
    host, port = rawhttp.split_url(url)
    connection = http.client.HTTPConnection(host, port, timeout=10)
    try:
        connection.request("GET" if body is None else "POST", path, body=body,
                           headers=FORM if body is not None else {})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def via_urllib(url, path, body):
    request = urllib.request.Request(url + path, data=body, headers=FORM if body is not None else {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, response.headers.get("Content-Type"), response.read()


def strict_rows(kind):
    return [(f"{client.__name__.replace('via_', '')}-{name}", (client, path, body, answer))
            for client in (via_http_client, via_urllib) for name, path, body, answer in WORKED_EXAMPLES]


@pytest.mark.rows(of=strict_rows)
def test_strict_client(server, row):
    """Python's own HTTP clients read the worked examples exactly."""
    client, path, body, answer = row
    assert client(server.url, path, body) == (200, "text/html", answer)


def example_rows(kind):
    return [(name, (path, body)) for name, path, body, _ in WORKED_EXAMPLES]


@pytest.mark.rows(of=example_rows)
def test_header_lines_end_in_crlf(server, row):
    """Every header line ends in CR LF, which strict clients (Node's http
    and fetch) insist on. BusyBox relays the programs' own header lines,
    each ending in a bare LF: deploy/busybox-httpd.conf tells to serve
    programmatic clients through another server; this test fails once
    BusyBox changes, so that the advice can go."""
    path, body = row
    response = rawhttp.request(server.url + path, "GET" if body is None else "POST", body)
    head = response.raw_head
    bare = head.count(b"\n") - head.count(b"\r\n")
    if server.kind.crlf_head:
        assert bare == 0, f"{bare} header lines end in a bare LF: {head!r}"
    else:
        assert bare > 0, f"BusyBox now ends every header line in CR LF: {head!r}"
