"""The whole black-box suite (the GoogleTest program blackbox_tests of a
build tree) run against programs somewhere else: unpacked from a .deb, inside
a container image's root file system, of another architecture under qemu.

    from harness import blackbox
    run = blackbox.check(build_dir, cgi_dir, emulator=blackbox.emulator("arm64"))

blackbox_tests reads the programs' folder from SUMORA_CGI_DIR and, when
SUMORA_CGI_WRAPPER is set, starts each program through that command (the
emulator of a foreign architecture). The suite itself always runs on this
machine: BUILD_DIR is a native build tree.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

# Debian's architecture names, with what readelf calls the machine and the
# user-mode emulator of qemu-user-static that runs its programs here.
ARCHITECTURES = {
    "amd64": {"machine": "Advanced Micro Devices X86-64", "emulator": "qemu-x86_64-static"},
    "arm64": {"machine": "AArch64", "emulator": "qemu-aarch64-static"},
    "armhf": {"machine": "ARM", "emulator": "qemu-arm-static"},
    "i386": {"machine": "Intel 80386", "emulator": "qemu-i386-static"},
}


def host_architecture():
    """dpkg's name for this machine's architecture."""
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True, timeout=300).stdout.strip()


def emulator(arch):
    """The emulator command that runs ARCH's programs here: None for this
    machine's own architecture; skips the calling test when ARCH is unknown
    or its emulator is not installed."""
    if arch == host_architecture():
        return None
    known = ARCHITECTURES.get(arch)
    if known is None:
        pytest.skip(f"no emulator known for the architecture {arch}")
    path = shutil.which(known["emulator"])
    if path is None:
        pytest.skip(f"{known['emulator']} is not installed (Debian: qemu-user-static)")
    return path


class SuiteRun:
    """What one run of the suite gave: its exit status, its whole output, how
    many tests passed and the names of those that failed."""

    def __init__(self, returncode, output):
        self.returncode = returncode
        self.output = output
        found = re.search(r"^\[  PASSED  \] (\d+) tests?\.", output, re.M)
        self.passed = int(found.group(1)) if found else 0
        self.failed = sorted(set(re.findall(r"^\[  FAILED  \] ([\w/.]+)", output, re.M)))

    @property
    def ok(self):
        return self.returncode == 0 and self.passed > 0 and not self.failed

    def tail(self, lines=40):
        return "\n".join(self.output.splitlines()[-lines:])

    def __repr__(self):
        return f"<SuiteRun status {self.returncode}: {self.passed} passed, {len(self.failed)} failed>"


def suite_program(build_dir):
    return pathlib.Path(build_dir) / "tests" / "blackbox_tests"


def run(build_dir, cgi_dir, emulator=None, gtest_filter=None, timeout=1200):
    """Runs blackbox_tests of BUILD_DIR against the programs in CGI_DIR,
    each started under EMULATOR (a command name or path) when one is given, and gives the
    SuiteRun. Skips the calling test when the build tree has no suite. A run
    that outlasts TIMEOUT seconds is killed (its whole process group) and
    counts as failed."""
    program = suite_program(build_dir)
    if not os.access(program, os.X_OK):
        pytest.skip(f"no black-box suite at {program}: build the release preset first")
    env = dict(os.environ, SUMORA_CGI_DIR=str(cgi_dir))
    env.pop("SUMORA_CGI_WRAPPER", None)
    env.pop("SUMORA_REFERENCE_CGI_DIR", None)
    if emulator:
        # A command name is looked up on PATH, as a shell would.
        found = shutil.which(str(emulator))
        assert found, f"no emulator {emulator} on PATH"
        env["SUMORA_CGI_WRAPPER"] = found
    argv = [str(program), "--gtest_brief=1"]
    if gtest_filter:
        argv.append(f"--gtest_filter={gtest_filter}")
    # The output goes to a file: a pipe that nobody reads while the suite
    # writes would stall it.
    with tempfile.TemporaryFile() as log:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env=env, start_new_session=True)
        try:
            returncode = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait(timeout=60)
            returncode = f"killed after {timeout} s"
        log.seek(0)
        output = log.read().decode("utf-8", "replace")
    return SuiteRun(returncode, output)


def check(build_dir, cgi_dir, emulator=None, gtest_filter=None, timeout=1200):
    """As run(), and fails the calling test unless every test of the suite
    passed, naming the failed tests and showing the end of the output."""
    result = run(build_dir, cgi_dir, emulator, gtest_filter, timeout)
    where = f"{cgi_dir}" + (f" under {emulator}" if emulator else "")
    assert result.ok, (f"the black-box suite failed against {where} (status {result.returncode}, "
                       f"{result.passed} passed, failed: {', '.join(result.failed) or 'none named'}):\n"
                       f"{result.tail()}")
    return result
