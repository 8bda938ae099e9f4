"""Which manual page the examples are read from, and where they run.

CTest passes the staged page and program folder. The package's install test
checks the installed page the way a reader finds it:
    --man-page installed --cgi-dir /usr/lib/cgi-bin/sumora
"""
import pathlib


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
