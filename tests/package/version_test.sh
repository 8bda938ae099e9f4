#!/usr/bin/env bash
# The version CMake configured with must be the one dpkg reads from
# debian/changelog: CMake parses that line itself, and this holds its reading
# to dpkg's own.
#   version_test.sh CHANGELOG CMAKE_VERSION
set -euo pipefail
changelog=$1 cmake_version=$2
if ! command -v dpkg-parsechangelog >/dev/null 2>&1; then
    echo "SKIP: dpkg-parsechangelog (dpkg-dev) is not installed"
    exit 77
fi
debian_version=$(dpkg-parsechangelog -l "$changelog" -S Version)
if [ "$debian_version" != "$cmake_version" ]; then
    echo "FAIL: debian/changelog says $debian_version, CMake's project(VERSION) is $cmake_version"
    exit 1
fi
echo "version $cmake_version in debian/changelog and CMake"
