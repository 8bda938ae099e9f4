"""Options and fixtures of the Debian package tests.

The .debs under test come from --deb (once per file), or else from
scripts/package's output for this machine's architecture,
build/package/PACKAGE_VERSION_ARCH.deb.
"""
import pytest

from package_lib import given_debs


def pytest_addoption(parser):
    parser.addoption("--deb", action="append", default=[], metavar="FILE",
                     help="a built .deb to test (repeat for more; default: build/package's for this machine)")


@pytest.fixture(scope="session")
def debs(request, source_dir):
    """{package name: .deb path} of this machine's architecture, for the
    install tests."""
    from harness.blackbox import host_architecture
    arch = host_architecture()
    return {package: path for path, package, deb_arch in given_debs(request.config, source_dir)
            if deb_arch in (arch, "all")}
