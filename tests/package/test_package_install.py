"""The Debian package installed for real, served by Apache, lighttpd and
nginx + fcgiwrap on their stock Debian configs, then purged without a trace.

    /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/package/test_package_install.py \
        [--deb build/package/sumora_VERSION_ARCH.deb] [-k nginx]

After the install: dpkg lists the version, Apache's conf is enabled, the
programs are in place, `man 7 sumora` finds the page, which renders without
warnings and whose EXAMPLES print what it says. Then, for each server, at
http://127.0.0.1/sumora/: the worked examples, the demo page and its
assets, the redirect from /sumora, the 16 KiB body cap, the security
headers of tests/servers/security_headers.tsv, compression, TRACE, no
version, dotfiles and backups planted beside the packaged page not served,
the request table (tests/servers/cases.tsv) with the bursts, and the browser
test against the packaged page. After the purge: no file of the package, no
page for man, the servers' enabled configuration as before and their stock
configs passing.

The servers run in a network namespace of their own that holds only a
loopback interface (package_lib.NetNamespace), on the stock configs' port
80. Their pid files and logs go to a scratch folder; the one exception is
fcgiwrap's socket, /run/fcgiwrap.socket, the path the packaged nginx snippet
names.

Root only (it installs and purges the package system-wide, and makes the
namespace); skipped with the reason otherwise. Never run this module with
others of this folder in parallel (-n): both install the same package.
"""
import gzip
import os
import subprocess
import sys

import pytest

from harness.procs import wait_for_path
from package_checks import (BURSTS, EXAMPLES, EXAMPLE_IDS, PAGE_7, PAGE_FILES, PAGE_FILE_IDS, PLANTED, check_burst,
                            check_no_version, check_page_file, check_planted_file, check_redirect_to_folder,
                            check_response_headers, check_table_row, check_worked_example, per_server,
                            request, run_browser_test, table_params)
from package_lib import (PROGRAMS, NetNamespace, apt_get, deb_field, deb_paths, enabled_state, install_fixtures,
                         is_installed, package_status, path_state, sh)
from package_servers import Servers, config_tests, start_apache, start_lighttpd, start_nginx

pytestmark = pytest.mark.root

# The servers, in the order they run, with the name their CGI variables
# have in tests/servers/cases.tsv.
SERVERS = {"apache": "apache-cgid", "lighttpd": "lighttpd", "nginx": "nginx"}
CGI_DIR = "/usr/lib/cgi-bin/sumora"
FCGIWRAP_SOCKET = "/run/fcgiwrap.socket"
CONFIG_FOLDERS = ["/etc/apache2/conf-enabled", "/etc/apache2/mods-enabled", "/etc/apache2/sites-enabled",
                  "/etc/lighttpd/conf-enabled", "/etc/nginx/sites-enabled", "/etc/nginx/snippets"]


# ---------------------------------------------------------------------------
# Install, enable, serve, purge: each a module fixture, so that one case
# alone (-k) still gets everything it needs, and the teardown always undoes.

packages, undo, work, installed = install_fixtures(
    "package install test", ["sumora"],
    ["apache2", "lighttpd", "lighttpd-mod-deflate", "nginx", "fcgiwrap", "spawn-fcgi", "iproute2", "util-linux",
     "man-db", "groff-base"], extra_paths=[FCGIWRAP_SOCKET])


@pytest.fixture(scope="module")
def before(packages, work):
    """What the package and the servers' enabled configuration look like
    before the install; the stock configs pass their tests."""
    assert not os.path.exists(FCGIWRAP_SOCKET), f"{FCGIWRAP_SOCKET} exists: another fcgiwrap serves it"
    config_tests(work)
    return {"paths": path_state(deb_paths(*packages)), "enabled": enabled_state(CONFIG_FOLDERS)}


@pytest.fixture(scope="module")
def enabled(installed, undo):
    """a2enmod cgid headers, lighty-enable-mod deflate sumora, each module
    that was off written down to be turned off again."""
    for module in ("cgid", "headers"):
        if not os.path.exists(f"/etc/apache2/mods-enabled/{module}.load"):
            undo.will_change("apache-module", module)
            sh(["a2enmod", "-q", module])
    was_off = {name: not os.path.exists(f"/etc/lighttpd/conf-enabled/{name}.conf")
               for name in ("10-cgi", "05-setenv")}
    if not os.path.exists("/etc/lighttpd/conf-enabled/20-deflate.conf"):
        undo.will_change("lighttpd-module", "deflate")
        sh(["lighty-enable-mod", "deflate"])
    sh(["lighty-enable-mod", "sumora"])
    return was_off


def start_nginx_cgi(site):
    """fcgiwrap on the snippet's socket, set up as Debian's fcgiwrap.socket
    unit does (owned by www-data, mode 0660, the programs run as www-data),
    and nginx with a site that includes the packaged snippet."""
    site.cleanups.append(lambda: os.path.lexists(FCGIWRAP_SOCKET) and os.unlink(FCGIWRAP_SOCKET))
    site.groups.start(site.ns.prefix() + ["spawn-fcgi", "-n", "-s", FCGIWRAP_SOCKET, "-M", "0660", "-U", "www-data",
                                          "-G", "www-data", "-u", "www-data", "-g", "www-data", "--",
                                          "/usr/sbin/fcgiwrap", "-c", "4"])
    assert wait_for_path(FCGIWRAP_SOCKET), f"fcgiwrap did not create {FCGIWRAP_SOCKET}"
    start_nginx(site, server_lines=["include /etc/nginx/snippets/sumora.conf;"])


@pytest.fixture(scope="module")
def servers(enabled, work):
    ns = NetNamespace()
    site = Servers(ns, work, {"apache": start_apache, "lighttpd": start_lighttpd, "nginx": start_nginx_cgi})
    try:
        yield site
    finally:
        site.stop()
        ns.close()


@pytest.fixture(scope="module")
def purged(installed, servers, undo, work):
    """The servers stopped, the package purged, and what the test enabled
    turned off again; the scratch folder stays for the comparison."""
    servers.stop()
    apt_get("purge", "-y", "sumora")
    undo.undo_all(keep=str(work))
    return True


# ---------------------------------------------------------------------------
# What the install gives.

def test_dpkg_lists_the_version(installed):
    assert package_status("sumora") == "install ok installed"
    got = sh(["dpkg-query", "-W", "-f=${Version}", "sumora"]).stdout
    assert got == deb_field(installed[0], "Version")


def test_apache_conf_enabled_on_install(installed):
    assert os.path.islink("/etc/apache2/conf-enabled/sumora.conf"), "the install did not enable Apache's sumora.conf"


@pytest.mark.parametrize("program", PROGRAMS, ids=[p.replace("/", "-") for p in PROGRAMS])
def test_program_installed(installed, program):
    assert os.access(f"{CGI_DIR}/{program}", os.X_OK), f"no program {CGI_DIR}/{program}"


def test_man_finds_the_page(installed):
    found = sh(["man", "-w", "7", "sumora"]).stdout.strip()
    assert found == "/usr/share/man/man7/sumora.7.gz"


def test_man_page_and_its_examples(installed, source_dir):
    # The manual page's own tests (tests/man/), on the page `man 7 sumora`
    # finds, its examples run in the installed program folder: they render
    # it without warnings and run each example.
    tests = source_dir / "tests"
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("SUMORA_CTEST", None)
    result = subprocess.run([sys.executable, "-m", "pytest", "-c", tests / "pytest.ini", f"--rootdir={tests}", "-q",
                             "--man-page=installed", f"--cgi-dir={CGI_DIR}", tests / "man"],
                            capture_output=True, text=True, env=env, timeout=300)
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    assert result.returncode == 0, f"tests/man on the installed page:\n{result.stdout}{result.stderr}"
    if "skipped" in summary:
        pytest.skip(f"tests/man skipped on the installed page:\n{result.stdout}")
    assert " passed" in summary, f"tests/man ran nothing on the installed page:\n{result.stdout}"


# lighttpd's snippet loads mod_cgi and mod_setenv itself, so enabling it
# leaves Debian's cgi and setenv modules (and cgi's /cgi-bin/ mapping) as
# they were, and nothing is left after the purge.
def test_lighttpd_snippet_enabled(enabled):
    assert os.path.islink("/etc/lighttpd/conf-enabled/50-sumora.conf"), "lighty-enable-mod sumora did not enable it"


@pytest.mark.parametrize("module", ["10-cgi", "05-setenv"])
def test_lighttpd_snippet_enables_no_other_module(enabled, module):
    if not enabled[module]:
        pytest.skip(f"lighttpd's {module} was on before the test")
    assert not os.path.exists(f"/etc/lighttpd/conf-enabled/{module}.conf"), \
        f"lighty-enable-mod sumora enabled lighttpd's {module} too"


# ---------------------------------------------------------------------------
# Each server, at /sumora/.

@pytest.mark.parametrize(**per_server(SERVERS, EXAMPLES, EXAMPLE_IDS))
def test_worked_example(servers, server, case):
    check_worked_example(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS, PAGE_FILES, PAGE_FILE_IDS))
def test_page_file(servers, server, case):
    check_page_file(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS))
def test_redirect_to_folder(servers, server):
    check_redirect_to_folder(servers, server)


BODY_CAPS = [("16KiB-accepted", 16384, 200), ("20000B-refused", 20000, 413)]


@pytest.mark.parametrize(**per_server(SERVERS, BODY_CAPS, [c[0] for c in BODY_CAPS]))
def test_body_cap(servers, server, case):
    _, size, status = case
    base = servers.use(server)
    response = request(servers.ns, base + "/cgi-bin/sumbare_body", "POST", b"x" * size)
    assert response.status == status, f"a {size} byte body: status {response.status}"


# The responses whose headers are checked: (id, path, kind, wanted bytes or
# a file of www/, request headers).
HEADER_RESPONSES = [
    ("demo-page", "/", "static", "index.html", ()),
    ("stylesheet", "/sumora.css", "static", "sumora.css", ()),
    ("answer-page", "/cgi-bin/sumpage_query?first=3&second=4", "program", PAGE_7, ()),
    ("bare-answer", "/cgi-bin/sumbare_query?a=3&b=4", "program", b"7", ()),
    # A client that accepts gzip gets the programs' bytes as they are.
    ("bare-answer-gzip", "/cgi-bin/ajax/sumbare_either?a=3&b=4", "program", b"7", (("Accept-Encoding", "gzip"),)),
]


@pytest.mark.parametrize(**per_server(SERVERS, HEADER_RESPONSES, [h[0] for h in HEADER_RESPONSES]))
def test_security_headers(servers, server, case):
    _, path, kind, want, headers = case
    response = check_response_headers(servers, server, path, kind, want, headers)
    if kind == "program":
        assert response.header("Content-Encoding") is None, f"{path} came with Content-Encoding"


@pytest.mark.parametrize(**per_server(SERVERS, ["index.html", "sumora.css", "sumora.js"], ["index.html", "sumora.css",
                                                                                    "sumora.js"]))
def test_static_file_compressed(servers, source_dir, server, case):
    base = servers.use(server)
    response = request(servers.ns, f"{base}/{case}", headers=(("Accept-Encoding", "gzip"),))
    assert response.status == 200 and response.header("Content-Encoding") == "gzip", \
        f"/{case} with Accept-Encoding gzip: {response.status}, Content-Encoding {response.header('Content-Encoding')}"
    assert gzip.decompress(response.body) == (source_dir / "www" / case).read_bytes()
    assert "accept-encoding" in (response.header("Vary") or "").lower(), f"/{case} compressed without Vary"


@pytest.mark.parametrize(**per_server(SERVERS))
def test_trace_not_answered(servers, server):
    # TRACE would echo the request's headers (cookies, credentials) back.
    base = servers.use(server)
    response = request(servers.ns, base + "/", "TRACE", headers=(("X-Sumora-Trace", "echoed"),))
    assert response.status != 200 and b"X-Sumora-Trace" not in response.body, f"TRACE answered {response}"
    check_no_version(response, f"{server} TRACE")


@pytest.mark.parametrize(**per_server(SERVERS, PLANTED, PLANTED))
def test_planted_file_not_served(servers, undo, server, case):
    check_planted_file(servers, undo, server, case)


@pytest.mark.parametrize(**table_params(SERVERS))
def test_request_table(servers, server, case):
    check_table_row(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS, BURSTS, BURSTS))
def test_burst(servers, server, case):
    check_burst(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS))
def test_browser(servers, source_dir, installed, server):
    base = servers.use(server)
    run_browser_test(servers.ns, source_dir, base, installed[0].parent / "screenshots" / server)


# ---------------------------------------------------------------------------
# After the purge.

def test_purge_removes_the_package(purged):
    assert not is_installed("sumora"), f"sumora is still {package_status('sumora')} after the purge"


def test_man_finds_no_page_after_purge(purged):
    found = sh(["man", "-w", "7", "sumora"], check=False)
    assert found.returncode != 0, f"man 7 sumora still finds {found.stdout.strip()}"


def test_purge_leaves_no_file(purged, packages, before):
    assert path_state(deb_paths(*packages)) == before["paths"]


def test_enabled_config_as_before(purged, before):
    assert enabled_state(CONFIG_FOLDERS) == before["enabled"]
    assert not os.path.lexists("/etc/lighttpd/conf-enabled/50-sumora.conf")


def test_stock_configs_pass_after_purge(purged, work):
    config_tests(work)
