"""The request table (cases.tsv) and the bursts through every server kind,
and the worked examples read by Python's strict HTTP clients."""
import pytest

from harness import cases, http as rawhttp, readme, servers, strict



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


def strict_rows(kind):
    # BusyBox ends its header lines in a bare LF (the test below): only the
    # lenient of Python's clients read it, so the CR-LF-only one is left to
    # the other kinds.
    clients = [c for c in strict.CLIENTS if servers.KINDS[kind.name].crlf_head or c != "crlf-only"]
    return [(f"{client}-{example.id}", (client, example)) for client in clients
            for example in readme.worked_examples()]


@pytest.mark.rows(of=strict_rows)
def test_strict_client(server, row):
    """Strict HTTP clients read the README's worked examples exactly:
    status, type, length and body."""
    client, example = row
    assert strict.problems(server.url, client, example) == []


def example_rows(kind):
    return [(example.id, example) for example in readme.worked_examples()]


@pytest.mark.rows(of=example_rows)
def test_header_lines_end_in_crlf(server, row):
    """Every header line ends in CR LF, which strict clients (Node's http
    and fetch) insist on. BusyBox relays the programs' own header lines,
    each ending in a bare LF: deploy/busybox-httpd.conf tells to serve
    programmatic clients through another server; this test fails once
    BusyBox changes, so that the advice can go."""
    response = rawhttp.request(server.url + row.target, row.method, row.data)
    head = response.raw_head
    bare = head.count(b"\n") - head.count(b"\r\n")
    if server.kind.crlf_head:
        assert bare == 0, f"{bare} header lines end in a bare LF: {head!r}"
    else:
        assert bare > 0, f"BusyBox now ends every header line in CR LF: {head!r}"
