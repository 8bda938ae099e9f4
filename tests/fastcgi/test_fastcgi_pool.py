"""The black-box tables through the real FastCGI protocol: one resident
responder per program (the pool fixture), and blackbox_tests running
`cgi-fcgi -bind -connect SOCKETS/NAME` in place of each program NAME, each
answer also compared with the CGI program's own.

cgi-fcgi differs from a web server in two ways the tables never reach: it
reads CONTENT_LENGTH with atoi into an int, so a value that wraps to zero or
below (2147483648, 4294967296) sends no body at all, and with no body to send
it never ends the input stream. The responders do not wait for that end on a
connection that closes after the request, so the second costs nothing; a
table row with such a length would differ for the relay only.
"""
import os
import subprocess
import tempfile

import pytest

from harness import blackbox

# The tables of blackbox_tests that run through the relay: the bare answers,
# the addition page, the hostile input.
TABLES = ("BareAnswer", "AdditionPage", "HostileInput")

SUITE_TIMEOUT = 600


def run_table(build_dir, pool, cgi_dir, cgi_fcgi, table):
    program = blackbox.suite_program(build_dir)
    if not os.access(program, os.X_OK):
        pytest.skip(f"no black-box suite at {program}: build the preset first")
    env = dict(os.environ, SUMORA_CGI_DIR=str(pool.sockets),
               SUMORA_CGI_WRAPPER=f"{cgi_fcgi} -bind -connect",
               SUMORA_REFERENCE_CGI_DIR=str(cgi_dir))
    argv = [str(program), "--gtest_brief=1", f"--gtest_filter={table}.*"]
    # The output goes to a file: a pipe nobody reads while the suite writes
    # would stall it.
    with tempfile.TemporaryFile() as log:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env=env, start_new_session=True)
        try:
            returncode = process.wait(timeout=SUITE_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait(timeout=60)
            returncode = f"killed after {SUITE_TIMEOUT} s"
        log.seek(0)
        return blackbox.SuiteRun(returncode, log.read().decode("utf-8", "replace"))


@pytest.mark.parametrize("table", TABLES, ids=TABLES)
def test_table(build_dir, pool, cgi_dir, cgi_fcgi, table):
    """The table through a pool of its own; then, stopped with SIGTERM,
    every responder exits 0 and has written nothing at all (the responders
    never write to standard error: a sanitizer's report or a warning there
    is a fault the table's answers can hide)."""
    result = run_table(build_dir, pool, cgi_dir, cgi_fcgi, table)
    assert result.ok, (f"{table} through the responders failed (status {result.returncode}, "
                       f"{result.passed} passed, failed: {', '.join(result.failed) or 'none named'}):\n"
                       f"{result.tail()}")
    statuses = pool.stop()
    assert statuses == {name: 0 for name in statuses}, f"the responders' exit statuses: {statuses}"
    assert not pool.written_since(), f"the responders wrote while {table} ran: {pool.written_since()}"
