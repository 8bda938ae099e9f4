#!/usr/bin/python3
"""Runs the request table (cases.tsv) and the two bursts against a Sumora
that something else serves, for a script (bench/container):

    check_at.py URL TABLE     TABLE: the name whose rows apply (lighttpd, ...)

Prints each failure, then "TABLE: N passed, M failed"; exits 1 on a failure.
The pytest suites call harness.cases directly."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from harness import cases  # noqa: E402


def main(url, table):
    passed = failed = 0
    checks = [(row.id, lambda row=row: cases.check_row(url, row)) for row in cases.rows_for(table)]
    checks += [("burst-sums", lambda: cases.check_sums_burst(url)),
               ("burst-unread", lambda: cases.check_unread_burst(url))]
    for name, check in checks:
        try:
            check()
            passed += 1
        except AssertionError as err:
            failed += 1
            print(f"FAIL [{table}] {name}: {err}")
    print(f"{table}: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
