"""Which manual page the examples are read from, and where they run.

CTest passes the staged page and program folder. The package's install test
checks the installed page the way a reader finds it:
    --man-page installed --cgi-dir /usr/lib/cgi-bin/sumora
"""
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from harness import cases


def pytest_addoption(parser):
    parser.addoption("--man-page", default=None,
                     help="sumora.7 to check, or `installed` for the page `man 7 sumora` finds "
                          "(default STAGE/share/man/man7/sumora.7)")
    parser.addoption("--cgi-dir", default=None,
                     help="the folder of the programs the examples run (default STAGE/cgi-bin)")


def man_paths(config):
    """(page, cgi_dir) from the options; page is a path or "installed"."""
    stage = config.getoption("--stage", None)
    if not stage:
        stage = pathlib.Path(config.getoption("--build-dir")) / "stage"
    stage = pathlib.Path(stage)
    page = config.getoption("--man-page", None) or str(stage / "share/man/man7/sumora.7")
    cgi_dir = config.getoption("--cgi-dir", None) or str(stage / "cgi-bin")
    return page, cgi_dir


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
            found = subprocess.run(["man", "-w", "7", "sumora"], capture_output=True, text=True, timeout=300)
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
    """The program and its arguments, as an id a shell and -k take:
    sumbare_either-POST-x:-5+y:2."""
    program = re.findall(r"\./([\w/]+)", command)
    method = re.search(r"REQUEST_METHOD=(\w+)", command)
    quoted = re.search(r"'([^']*)'", command)
    reader = re.search(r"\./[\w/]+\s*\|\s*(\w+)", command)  # what reads the answer: od
    parts = [program[-1].split("/")[-1] if program else "command"]
    parts += [method.group(1)] if method else []
    parts += [quoted.group(1)] if quoted else []
    parts += [reader.group(1)] if reader else []
    return cases.safe_id("-".join(parts))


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
