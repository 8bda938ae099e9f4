"""Sumora's image for another architecture (container/build --arch), tested
as far as this machine can without running a foreign container: the image's
architecture fields and its one layer, every program in it an ELF file of
that architecture needing no loader, the whole black-box suite (this
machine's build of blackbox_tests) run against the image's own programs under
qemu-user-static, and lighttpd's check of the image's config (lighttpd -tt)
under qemu, inside the image's root file system. The image carries a name of
this run's own and is removed afterwards.

It needs the architecture's cross build tree, which scripts/run-tests makes
first (cmake --workflow --preset release-ARCH), and is skipped without it.
scripts/run-tests runs the arm64 image; by hand:

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_foreign_image.py -k arm64
"""
import json
import os
import re
import shutil
import subprocess
import tarfile

import pytest

from podman_here import build_image, remove_image

ARCHES = {  # Debian name: (OCI architecture, variant, qemu, readelf's Machine, Class)
    "arm64": ("arm64", "v8", "qemu-aarch64-static", "AArch64", "ELF64"),
    "armhf": ("arm", "v7", "qemu-arm-static", "ARM", "ELF32"),
}
PROGRAMS = ["cgi-bin/sumbare_query", "cgi-bin/sumbare_body", "cgi-bin/ajax/sumbare_either",
            "cgi-bin/sumpage_query", "cgi-bin/sumpage_body"]


@pytest.fixture(scope="module", params=list(ARCHES))
def arch(request):
    return request.param


@pytest.fixture(scope="module")
def foreign(arch, source_dir, build_dir, version, scratch):
    """The image built and pushed to a folder (as a registry holds it), its
    configuration, its manifest and its layer unpacked; the image removed at
    the end."""
    for tool in ("buildah", ARCHES[arch][2], "readelf"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/run-tests installs it)")
    if not (source_dir / f"build/release-{arch}/CMakeCache.txt").is_file():
        pytest.skip(f"no {arch} build tree in build/release-{arch}: cmake --workflow --preset release-{arch}")
    name = f"localhost/sumora-foreign-test:{version}-{arch}-{os.getpid()}"
    work = scratch / f"foreign-{arch}"
    work.mkdir()
    try:
        lines = build_image(source_dir, name, ["--arch", arch], work / "build.log")
        subprocess.run(["buildah", "push", "--quiet", name, f"dir:{work}/image"], check=True, capture_output=True,
                       timeout=300)
        manifest = json.loads((work / "image/manifest.json").read_text())
        config = json.loads((work / "image" / manifest["config"]["digest"].split(":")[1]).read_text())
        rootfs = work / "rootfs"
        rootfs.mkdir()
        with tarfile.open(work / "image" / manifest["layers"][0]["digest"].split(":")[1]) as layer:
            layer.extractall(rootfs)
        yield {"name": name, "lines": lines, "manifest": manifest, "config": config, "rootfs": rootfs}
    finally:
        remove_image(name)


def test_build_prints_image_name_last(foreign):
    assert foreign["lines"][-1] == foreign["name"]


def test_platform_fields(foreign, arch):
    config = foreign["config"]
    oci, variant = ARCHES[arch][:2]
    assert (config.get("architecture"), config.get("variant"), config.get("os")) == (oci, variant, "linux")


def test_one_layer(foreign):
    assert len(foreign["manifest"]["layers"]) == 1


def readelf(*args):
    return subprocess.run(["readelf", *map(str, args)], capture_output=True, text=True, timeout=60).stdout


@pytest.mark.parametrize("program", PROGRAMS + ["/usr/libexec/sumora/healthcheck", "/usr/libexec/sumora/init",
                                     "/usr/libexec/sumora/pause"])
def test_static_program_of_the_arch(foreign, arch, program):
    path = foreign["rootfs"] / (program.lstrip("/") if program.startswith("/") else f"srv/sumora/{program}")
    header = readelf("-h", path)
    _, _, _, machine, elf_class = ARCHES[arch]
    assert re.search(rf"Class:\s+{elf_class}\n", header) and re.search(rf"Machine:\s+{machine}\n", header), header
    assert "INTERP" not in readelf("-l", path), f"{program} needs a loader"


def test_lighttpd_of_the_arch(foreign, arch):
    header = readelf("-h", foreign["rootfs"] / "usr/sbin/lighttpd")
    assert re.search(rf"Machine:\s+{ARCHES[arch][3]}\n", header), header


def test_blackbox_suite_under_qemu(foreign, arch, build_dir):
    """The same bytes as on this machine, from the image's own programs."""
    suite = build_dir / "tests/blackbox_tests"
    if not suite.is_file():
        pytest.skip(f"no {suite}: build the release tree first")
    env = dict(os.environ, SUMORA_CGI_DIR=str(foreign["rootfs"] / "srv/sumora/cgi-bin"),
               SUMORA_CGI_WRAPPER=shutil.which(ARCHES[arch][2]))
    done = subprocess.run([suite, "--gtest_brief=1"], capture_output=True, text=True, timeout=900, env=env)
    assert done.returncode == 0, (done.stdout + done.stderr)[-4000:]
    assert "[  PASSED  ]" in done.stdout


@pytest.mark.parametrize("config", ["lighttpd.conf", "lighttpd-cgi.conf"])
def test_lighttpd_accepts_config_under_qemu(foreign, arch, config):
    """lighttpd -tt, modules loaded, with the image's root as qemu's prefix,
    so that the image's loader, libraries, modules and paths are read: the
    front's config and the config of the lighttpd behind it."""
    rootfs = foreign["rootfs"]
    done = subprocess.run([ARCHES[arch][2], "-L", rootfs, rootfs / "usr/sbin/lighttpd", "-tt", "-f",
                           f"/etc/sumora/{config}"], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")
