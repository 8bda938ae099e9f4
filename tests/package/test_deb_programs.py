"""The programs inside a built .deb of any architecture, checked without
installing it: its Architecture and Static-Built-Using fields, each program
a static PIE of that architecture with no loader, and the whole black-box
suite against the programs as unpacked from the package (stripped, at their
installed paths), started under qemu-user-static when the package is of
another architecture.

    /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests --build-dir build/release \
        tests/package/test_deb_programs.py --deb build/rebuild/sumora_1.0.0_arm64.deb

--build-dir is a release build tree of this machine (for blackbox_tests).
Without --deb, scripts/package's sumora .deb for this machine is tested.
"""
import subprocess

import pytest

from harness import blackbox
from package_lib import PROGRAMS, SOURCE_DIR, Elf, deb_field, given_debs


def pytest_generate_tests(metafunc):
    if "deb" not in metafunc.fixturenames:
        return
    found = [path for path, package, _ in given_debs(metafunc.config, SOURCE_DIR)
             if package == "sumora"]
    ids = [deb_field(path, "Architecture") for path in found]
    if not found:
        found, ids = [None], ["no-deb"]
    metafunc.parametrize("deb", found, ids=ids, scope="module")


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    if deb is None:
        pytest.skip("no sumora .deb to test: run scripts/package, or name one with --deb")
    root = tmp_path_factory.mktemp("deb-root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=300)
    return root


@pytest.fixture(scope="module")
def arch(deb, unpacked):
    value = deb_field(deb, "Architecture")
    if value not in blackbox.ARCHITECTURES:
        pytest.skip(f"no emulator known for {value}")
    return value


def test_architecture_matches_file_name(deb, arch):
    assert deb.name.endswith(f"_{arch}.deb"), f"{deb.name} says Architecture: {arch}"


def test_static_built_using_names_musl_once(deb, arch):
    source = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", f"musl-dev:{arch}"],
                            capture_output=True, text=True, timeout=300)
    assert source.returncode == 0 and source.stdout, f"musl-dev:{arch} is not installed: nothing to compare with"
    assert deb_field(deb, "Static-Built-Using") == source.stdout


@pytest.mark.parametrize("program", PROGRAMS, ids=[p.replace("/", "-") for p in PROGRAMS])
def test_program_is_static_pie(unpacked, arch, program):
    elf = Elf(unpacked / "usr/lib/cgi-bin/sumora" / program)
    assert elf.machine == blackbox.ARCHITECTURES[arch]["machine"], elf
    assert elf.static_pie, elf


def test_blackbox_suite(build_dir, unpacked, arch):
    run = blackbox.check(build_dir, unpacked / "usr/lib/cgi-bin/sumora", blackbox.emulator(arch))
    print(f"{run.passed} black-box tests passed against the {arch} programs")
