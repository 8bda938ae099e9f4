"""The three images and the manifest list over them (container/build --arch
all), under a name of this run's own: one entry per architecture with the
right platform, each pointing at that architecture's image, and podman
resolving the list's name to this machine's image. Removes the list and the
images afterwards. Run by hand; it needs the arm64 and armhf cross build
trees (cmake --workflow --preset release-arm64, and armhf) and is skipped
without them:

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_manifest_list.py
"""
import hashlib
import json
import os
import subprocess

import pytest

from podman_here import build_image, podman, remove_image

# Debian name: (OCI architecture, variant)
PLATFORMS = {"amd64": ("amd64", None), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7")}


@pytest.fixture(scope="module")
def listed(source_dir, scratch, podman_usable):
    for arch in ("arm64", "armhf"):
        if not (source_dir / f"build/release-{arch}/CMakeCache.txt").is_file():
            pytest.skip(f"no {arch} build tree in build/release-{arch}: cmake --workflow --preset release-{arch}")
    name = f"localhost/sumora-manifest-test:{os.getpid()}"
    work = scratch / "manifest"
    work.mkdir()
    try:
        lines = build_image(source_dir, name, ["--arch", "all"], work / "build.log")
        manifest_list = json.loads(subprocess.run(["buildah", "manifest", "inspect", name], capture_output=True,
                                                  text=True, check=True, timeout=120).stdout)
        digests = {}
        for arch in PLATFORMS:
            subprocess.run(["buildah", "push", "--quiet", f"{name}-{arch}", f"dir:{work}/{arch}"], check=True,
                           capture_output=True, timeout=300)
            digests[arch] = "sha256:" + hashlib.sha256((work / arch / "manifest.json").read_bytes()).hexdigest()
        yield {"name": name, "lines": lines, "list": manifest_list, "digests": digests}
    finally:
        subprocess.run(["buildah", "manifest", "rm", name], capture_output=True, timeout=120)
        remove_image(name)
        for arch in PLATFORMS:
            remove_image(f"{name}-{arch}")


def test_build_prints_list_name_last(listed):
    assert listed["lines"][-1] == listed["name"]


def test_one_entry_per_architecture(listed):
    assert len(listed["list"]["manifests"]) == len(PLATFORMS)


@pytest.mark.parametrize("arch", list(PLATFORMS))
def test_entry_points_at_its_image(listed, arch):
    oci, variant = PLATFORMS[arch]
    entries = [e for e in listed["list"]["manifests"]
               if (e["platform"]["architecture"], e["platform"].get("variant"), e["platform"]["os"])
               == (oci, variant, "linux")]
    assert [e["digest"] for e in entries] == [listed["digests"][arch]]


def test_podman_resolves_list_to_this_machine(listed):
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, timeout=300).stdout.strip()
    assert podman("image", "inspect", "--format", "{{.Id}}", listed["name"]) == \
        podman("image", "inspect", "--format", "{{.Id}}", f"{listed['name']}-{native}")
