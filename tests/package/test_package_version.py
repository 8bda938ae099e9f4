"""The version CMake configured with is the one dpkg reads from
debian/changelog: CMakeLists.txt parses the changelog's first line itself,
and this holds its reading to dpkg's own."""
import re
import shutil

import pytest

from package_lib import changelog_version


def cache_value(build_dir, name):
    text = (build_dir / "CMakeCache.txt").read_text()
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", text, re.M)
    assert found, f"{build_dir}/CMakeCache.txt has no {name}"
    return found.group(1)


def test_version_matches_changelog(build_dir):
    if shutil.which("dpkg-parsechangelog") is None:
        pytest.skip("dpkg-parsechangelog is not installed (Debian: dpkg-dev)")
    # The changelog of the tree this build was configured from.
    source = build_dir.__class__(cache_value(build_dir, "CMAKE_HOME_DIRECTORY"))
    cmake_version = cache_value(build_dir, "CMAKE_PROJECT_VERSION")
    debian_version = changelog_version(source)
    assert debian_version == cmake_version, (
        f"{source}/debian/changelog says {debian_version}, CMake's project(VERSION) is {cmake_version}")
