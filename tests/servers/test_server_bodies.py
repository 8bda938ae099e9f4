"""Large, chunked, slow and stalled request bodies (body_cases.tsv) through
every server kind, FastCGI kinds by their table name: each row's requests
run at once with the rest of its group, and every one must have the row's
outcome (an answer lost to a reset or a cut counts as wrong)."""
import os
import subprocess

import pytest

from harness import bodies, servers


STALLED = "stalled"


def expected_answer(stage, kind, row):
    """What the installed program answers to row's request, run directly
    with the CGI environment the kind gives it."""
    program, _, query = row.path.partition("?")
    # The programs never read past 8191 bytes: the head of the body will do.
    body = bodies.body_bytes(0, min(row.sent, 16384))
    env = {"REQUEST_METHOD": "POST", "QUERY_STRING": query}
    if row.framing == "length":
        env["CONTENT_LENGTH"] = str(row.declared)
    elif kind.chunked_length is True or (kind.chunked_length and row.sent <= kind.chunked_length):
        env["CONTENT_LENGTH"] = str(row.sent)
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    out = subprocess.run([f"{stage}{program}"], input=body, env=env, capture_output=True, timeout=30,
                         check=True).stdout
    head, sep, answer = out.partition(b"\n\n")
    assert sep, f"{program} wrote no header block: {out[:200]!r}"
    return answer


_results = {}


def group_results(server, group):
    """Runs every row of group for server's kind once, all at once; gives
    {row.id: {outcome: count}}."""
    # The server's own site folder names this one server start: a later
    # kind may get the same port, never the same folder.
    key = (str(server.site), group)
    if key not in _results:
        rows = [r for r in bodies.rows_for(server.kind.table) if r.group == group]
        _results[key] = bodies.run_rows(server.url, rows,
                                        lambda row: expected_answer(server.stage, server.kind, row),
                                        backlog=server.kind.listen_backlog)
    return _results[key]


def body_rows(kind):
    return [(row.id, row) for row in bodies.rows_for(kind.table) if row.group != STALLED]


def stalled_rows(kind):
    return [(row.id, row) for row in bodies.rows_for(kind.table) if row.group == STALLED]


@pytest.mark.rows(of=body_rows)
def test_body(server, row):
    got = group_results(server, row.group)[row.id]
    assert got == {row.want: row.count}, f"{row.count} requests: {got}, want all {row.want}"


@pytest.mark.rows(of=stalled_rows)
def test_stalled_body(timeout_server, row):
    """A stalled body against the same config with a 2 s body timeout, which
    the client outwaits: the same refusal as with the shipped one."""
    got = group_results(timeout_server, row.group)[row.id]
    assert got == {row.want: row.count}, f"{row.count} requests: {got}, want all {row.want}"


def test_every_group_has_rows(kind):
    """Every kind runs every group of the table, by its table name."""
    table = servers.KINDS[kind].table
    have = {row.group for row in bodies.rows_for(table)}
    assert have == set(bodies.groups()), f"{kind} (as {table}) runs only {sorted(have)}"


@pytest.mark.kinds(where=lambda kind: kind.config.startswith("nginx"))
def test_nginx_keeps_bodies_in_memory(server):
    """nginx keeps a body within its cap in memory: none of the 15 KiB
    bodies may go to a temporary file (each would log a warning)."""
    for group in bodies.groups():
        if group != STALLED:
            group_results(server, group)
    log = (server.run / "nginx-error.log").read_text(errors="replace")
    assert "buffered to a temporary file" not in log
