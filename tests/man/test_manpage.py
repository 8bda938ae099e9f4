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
import gzip
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import man_paths

PROGRAMS = ["sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query",
            "sumpage_body"]
# Preformatted lines of a section are indented by 11 columns (7 for the
# section, 4 for the block), prose by 7.
BLOCK_INDENT = " " * 11


class Rendered:
    """The page rendered once: its text and warnings, or why it could not be."""

    def __init__(self, page):
        self.page, self.unavailable, self.missing, self.text = page, None, None, ""
        self.man_warnings = self.groff_warnings = ""
        for tool, package in (("man", "man-db"), ("groff", "groff-base")):
            if shutil.which(tool) is None:
                self.unavailable = f"{tool} is not installed (Debian: {package})"
                return
        if page == "installed":
            found = subprocess.run(["man", "-w", "7", "sumora"], capture_output=True, text=True)
            if found.returncode != 0:
                # Asked for the installed page, so the install lost it.
                self.missing = "man -w 7 sumora finds no page"
                return
            self.path, man_args = found.stdout.strip(), ["7", "sumora"]
        else:
            if not os.path.isfile(page):
                self.unavailable = (f"no page {page}: build with -DSUMORA_MANPAGE=ON and "
                                    "install the stage (ctest -R install_stage)")
                return
            self.path, man_args = page, ["-l", page]
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat")
        man = subprocess.run(["man", "--warnings"] + man_args, capture_output=True, env=env,
                             timeout=30)
        self.text = man.stdout.decode("utf-8", "replace")
        self.man_warnings = man.stderr.decode("utf-8", "replace")
        if man.returncode != 0:
            self.man_warnings += f"\nman exited with {man.returncode}"
        with open(self.path, "rb") as f:
            source = f.read()
        if self.path.endswith(".gz"):
            source = gzip.decompress(source)
        with tempfile.NamedTemporaryFile(suffix=".7") as copy:
            copy.write(source)
            copy.flush()
            groff = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", copy.name],
                                   capture_output=True, timeout=30)
        self.groff_warnings = groff.stderr.decode("utf-8", "replace")

    def examples(self):
        """[(command, output)] of the EXAMPLES section. A blank line inside an
        output counts only when more output follows it."""
        found, mode, blanks, inside = [], None, 0, False
        for line in self.text.split("\n"):
            if line == "EXAMPLES":
                inside = True
                continue
            if inside and line and not line.startswith(" "):
                break
            if not inside:
                continue
            if line == "":
                if mode == "out":
                    blanks += 1
                continue
            if line.startswith(BLOCK_INDENT):
                text = line[len(BLOCK_INDENT):]
                if text.startswith("$ "):
                    found.append([text[2:], ""])
                    mode, blanks = "cmd", 0
                elif text.startswith("> ") and mode == "cmd":
                    found[-1][0] += "\n" + text[2:]
                elif mode is not None:
                    found[-1][1] += "\n" * blanks + text + "\n"
                    mode, blanks = "out", 0
                continue
            mode, blanks = None, 0
        return [tuple(e) for e in found]


_rendered = {}


def rendered(config):
    page, _ = man_paths(config)
    if page not in _rendered:
        _rendered[page] = Rendered(page)
    return _rendered[page]


def example_id(command):
    """The program and its arguments: sumbare_either-POST-x=-5&y=2."""
    program = re.findall(r"\./([\w/]+)", command)
    method = re.search(r"REQUEST_METHOD=(\w+)", command)
    quoted = re.search(r"'([^']*)'", command)
    reader = re.search(r"\./[\w/]+\s*\|\s*(\w+)", command)  # what reads the answer: od
    parts = [program[-1].split("/")[-1] if program else "command"]
    parts += [method.group(1)] if method else []
    parts += [quoted.group(1)] if quoted else []
    parts += [reader.group(1)] if reader else []
    return "-".join(parts)


def pytest_generate_tests(metafunc):
    if "example" not in metafunc.fixturenames:
        return
    page = rendered(metafunc.config)
    if page.unavailable or page.missing:
        metafunc.parametrize("example", [None], ids=["page-unavailable"])
        return
    examples = page.examples()
    ids, seen = [], {}
    for command, _ in examples:
        name = example_id(command)
        seen[name] = seen.get(name, 0) + 1
        ids.append(name if seen[name] == 1 else f"{name}-{seen[name]}")
    metafunc.parametrize("example", examples or [None], ids=ids or ["no-examples"])


@pytest.fixture
def page(request):
    page = rendered(request.config)
    if page.unavailable:
        pytest.skip(page.unavailable)
    assert not page.missing, page.missing
    return page


@pytest.fixture
def cgi_dir(request):
    path = man_paths(request.config)[1]
    if not os.path.isfile(os.path.join(path, "sumbare_query")):
        pytest.skip(f"no programs in {path}: install the stage (ctest -R install_stage)")
    return path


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
