"""What the package tests share: the .debs under test, readelf's view of a
program, apt-get and dpkg, the undo list of what an install test changes,
the network namespace its servers run in, and the stock servers."""
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True).stdout.strip()


def changelog_version(source_dir):
    return subprocess.run(["dpkg-parsechangelog", "-l", str(source_dir / "debian/changelog"), "-S", "Version"],
                          check=True, capture_output=True, text=True).stdout.strip()


def given_debs(config, source_dir):
    """The .debs to test: those of --deb, or scripts/package's for this
    machine where they exist. [(path, package, architecture)]"""
    paths = [pathlib.Path(p).resolve() for p in config.getoption("--deb")]
    if not paths:
        try:
            version = changelog_version(source_dir)
            arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                                  text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return []
        paths = [source_dir / f"build/package/{name}_{version}_{arch}.deb" for name in ("sumora", "sumora-fastcgi")]
        paths = [p for p in paths if p.is_file()]
    found = []
    for path in paths:
        if not path.is_file():
            raise pytest.UsageError(f"--deb {path}: no such file")
        found.append((path, deb_field(path, "Package"), deb_field(path, "Architecture")))
    return found

PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")


class Elf:
    """What readelf says of one program: its machine and type, the loader it
    asks for, the libraries it needs, its dynamic flags and RELRO."""

    def __init__(self, path):
        self.path = path
        out = subprocess.run(["readelf", "-hldW", str(path)], check=True, capture_output=True,
                             text=True, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}).stdout
        self.text = out

        def header(name):
            for line in out.splitlines():
                if line.strip().startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
            return ""
        self.machine = header("Machine")
        self.type = header("Type")
        self.interp = any(line.split()[:1] == ["INTERP"] for line in out.splitlines())
        self.needed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
        self.flags_1 = " ".join(line.split("Flags:", 1)[1].strip() for line in out.splitlines()
                                if "(FLAGS_1)" in line)
        self.relro = any(line.split()[:1] == ["GNU_RELRO"] for line in out.splitlines())

    @property
    def static_pie(self):
        """Position-independent, with no loader and no shared library."""
        return self.type.startswith("DYN") and not self.interp and not self.needed

    def __repr__(self):
        return (f"<{self.path}: {self.machine}, {self.type}, interp {self.interp}, needed {self.needed}, "
                f"flags_1 '{self.flags_1}', relro {self.relro}>")
