"""What a test measured, shown at the end of the run: each line goes with
the test that was running when it was recorded (its setup, call or
teardown; a module's fixture counts for the first test that needs it), in
the test's user_properties as "figure", which the JUnit XML keeps and
pytest-xdist's workers send to the run that prints the summary
(tests/conftest.py).

    figures.record(f"new client answered in {ms:.1f} ms")
"""
_current = None


def running(item):
    """The test whose figures come now (tests/conftest.py says)."""
    global _current
    _current = item


def record(line):
    """Prints line and keeps it for the run's summary."""
    print(line)
    if _current is not None:
        _current.user_properties.append(("figure", line))


def from_reports(reports):
    """[(test id, line)] in the order the tests ran, each line once, from
    the last report of each test (the one that holds them all)."""
    last = {}
    for report in reports:
        last[report.nodeid] = report
    lines = []
    for nodeid, report in last.items():
        for name, value in getattr(report, "user_properties", ()):
            if name == "figure":
                lines.append((nodeid, value))
    return lines
