"""Options and fixtures of the Debian package tests.

The .debs under test come from --deb (once per file), or else from
scripts/package's output for this machine's architecture,
build/package/PACKAGE_VERSION_ARCH.deb.
"""
import pathlib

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


def pytest_collection_modifyitems(session, config, items):
    """The install tests ask one server after another; a test module's
    cases that name a server (the parameter "server") are run grouped by
    server, in the order of the module's SERVERS, so that each server starts
    once. Every other test keeps its place: what a module checks before it
    serves and after it purges stays before and after."""
    here = pathlib.Path(__file__).parent
    by_module = {}
    for index, item in enumerate(items):
        module = getattr(item, "module", None)
        if module is None or pathlib.Path(module.__file__).parent != here:
            continue  # this folder's modules only
        order = getattr(module, "SERVERS", None)
        params = getattr(getattr(item, "callspec", None), "params", {})
        if order is not None and "server" in params:
            by_module.setdefault(item.module, []).append(index)
    for module, slots in by_module.items():
        order = list(module.SERVERS)
        grouped = sorted((items[i] for i in slots), key=lambda it: order.index(it.callspec.params["server"]))
        for slot, item in zip(slots, grouped):
            items[slot] = item
