"""The manual page sumora(7) as a reader sees it.

It renders without a warning, through man at 80 columns and through groff
with every warning on. Every command of its EXAMPLES section, as the rendered
page shows it (a line "$ COMMAND" and "> MORE" lines that continue it), runs
in the program folder in bash with nothing in its environment but PATH: its
standard output is byte for byte the lines the page prints under it, each
ended by a line feed, its standard error is empty and its exit status 0.
One test per example, named by its program and its arguments, such as
test_example[sumbare_either-POST-x=-5&y=2]; and each of the five programs
has an example.
"""
import re
import subprocess

import pytest

PROGRAMS = ["sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query",
            "sumpage_body"]


@pytest.mark.parametrize("tool", ["man", "groff"])
def test_renders_without_warnings(page, tool):
    warnings = page.man_warnings if tool == "man" else page.groff_warnings
    assert warnings == "", f"{tool} warns about {page.path}:\n{warnings}"
    assert "\nEXAMPLES\n" in page.text, "the rendered page has no EXAMPLES section"


def test_example(page, cgi_dir, example):
    assert example is not None, "no command found in the EXAMPLES section"
    command, output = example
    done = subprocess.run(["bash", "-c", command], cwd=cgi_dir, env={"PATH": "/usr/bin:/bin"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert (done.returncode, done.stderr) == (0, b""), f"$ {command}"
    assert done.stdout.decode("utf-8", "replace") == output, f"$ {command}"


@pytest.mark.parametrize("program", PROGRAMS, ids=[p.replace("/", "-") for p in PROGRAMS])
def test_every_program_has_an_example(page, program):
    commands = [command for command, _ in page.examples()]
    assert any(re.search(rf"\./{re.escape(program)}\b", c) for c in commands), \
        f"no example runs ./{program}"
