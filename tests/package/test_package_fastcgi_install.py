"""Both Debian packages installed for real; Apache, lighttpd and nginx
switched from CGI to FastCGI as README.Debian of sumora-fastcgi says, and
each serving Sumora through the responders on its stock Debian config; then
back to CGI, both packages purged, and nothing of them left.

    /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/package/test_package_fastcgi_install.py \
        [--deb build/package/sumora_VERSION_ARCH.deb --deb build/package/sumora-fastcgi_VERSION_ARCH.deb]

What the install gives: the responders and the CGI programs, each a static
PIE linked against musl, the
_sumora system account, nothing enabled, units that systemd-analyze
accepts. The switch: the two lighttpd snippets exclude each other, the
FastCGI one enables no other module, systemctl enables the five pools.

systemd cannot run here, so the pools of the socket units are started as
systemd would start them (package_servers.start_pool), in the network namespace
the servers run in (the service has PrivateNetwork=yes). lighttpd starts
its own pools. For each server, at http://127.0.0.1/sumora/: the worked
examples, the demo page and the redirect, only the five programs under
cgi-bin/, the 16 KiB body cap (a declared length and a chunked body), the
security headers, no version, dotfiles and backups not served, and the
request table with the bursts.

Processes are looked at only where the test started them: the process
groups of the pools and of the servers, and the processes that descend from
their leaders. To show that, the test runs decoys of its own beside them,
which no check may count: the installed responder run as _sumora by a
spawn-fcgi of its own, and a copy of sleep named like a responder.

After the purge: no file of either package, no socket, no enabled config
(Apache's modules and confs, lighttpd's conf-enabled, nginx's snippets,
systemd's links of the pools), no process the test started and no file of
the _sumora account, which stays locked and expired (Debian keeps the system
accounts of purged packages).

Root only; skipped with the reason otherwise. Never run this module with
others of this folder in parallel (-n): both install the same package.
"""
import grp
import os
import pathlib
import pwd
import shutil
import signal
import subprocess

import pytest

from harness import http, procs
from package_checks import (BURSTS, EXAMPLES, EXAMPLE_IDS, PAGE_7, PAGE_FILES, PAGE_FILE_IDS, PLANTED, check_burst,
                            check_page_file, check_planted_file, check_redirect_to_folder, check_response_headers,
                            check_table_row, check_worked_example, per_server, request, table_params)
from package_lib import (PROGRAMS, Elf, NetNamespace, apt_get, deb_field, deb_paths, enabled_state, group_processes,
                         install_fixtures, is_installed, leader_alive, package_status, path_state, sh)
from package_servers import (Servers, config_tests, start_apache, start_lighttpd, start_nginx, start_pool, unit_files,
                             unit_values)

pytestmark = pytest.mark.root

# The servers, in the order they run, with the name their CGI variables
# have in tests/servers/cases.tsv.
SERVERS = {"apache": "apache-fastcgi", "lighttpd": "lighttpd", "nginx": "nginx"}
ACCOUNT = "_sumora"
RESPONDER_DIR = "/usr/lib/sumora-fastcgi"
CGI_DIR = "/usr/lib/cgi-bin/sumora"
# lighttpd's snippet: max-procs per program, as lighttpd's own user.
LIGHTTPD_RESPONDERS = 4
CONFIG_FOLDERS = ["/etc/apache2/conf-enabled", "/etc/apache2/mods-enabled", "/etc/apache2/sites-enabled",
                  "/etc/lighttpd/conf-enabled", "/etc/nginx/sites-enabled", "/etc/nginx/snippets", "/etc/nginx/conf.d"]
NAMED_FOLDERS = ["/etc/systemd/system", "/var/lib/apache2"]
PROGRAM_IDS = [p.replace("/", "-") for p in PROGRAMS]


# ---------------------------------------------------------------------------
# Install, switch, serve, switch back, purge: module fixtures, so that one
# case alone (-k) still gets everything it needs, and the teardown always
# undoes.

packages, undo, work, installed = install_fixtures(
    "fastcgi install test", ["sumora", "sumora-fastcgi"],
    ["apache2", "lighttpd", "nginx", "spawn-fcgi", "iproute2", "util-linux", "systemd", "passwd"])


@pytest.fixture(scope="module")
def before(packages, work):
    assert not os.path.exists("/run/sumora"), "/run/sumora exists: something else uses the sockets' folder"
    config_tests(work)
    return {"paths": path_state(deb_paths(*packages)), "enabled": enabled_state(CONFIG_FOLDERS, NAMED_FOLDERS)}


def is_enabled_module(module):
    return os.path.exists(f"/etc/apache2/mods-enabled/{module}.load")


@pytest.fixture(scope="module")
def switched(installed, undo):
    """From CGI to FastCGI, as README.Debian says; gives what the test
    found on the way."""
    found = {}
    for module in ("proxy", "proxy_fcgi", "rewrite", "headers"):
        if not is_enabled_module(module):
            undo.will_change("apache-module", module)
    sh(["a2disconf", "-q", "sumora"])
    sh(["a2enmod", "-q", "proxy_fcgi", "rewrite", "headers"])
    sh(["a2enconf", "-q", "sumora-fastcgi"])
    fastcgi_was_off = not os.path.exists("/etc/lighttpd/conf-enabled/10-fastcgi.conf")
    if fastcgi_was_off:
        undo.will_change("lighttpd-module", "fastcgi")
    if not os.path.exists("/etc/lighttpd/conf-enabled/10-cgi.conf"):
        undo.will_change("lighttpd-module", "cgi")
    sh(["lighty-enable-mod", "sumora"])
    found["both_snippets"] = sh(["lighty-enable-mod", "sumora-fastcgi"], check=False).returncode == 0
    if found["both_snippets"]:
        sh(["lighty-disable-mod", "sumora-fastcgi"])
    sh(["lighty-disable-mod", "sumora"])
    sh(["lighty-enable-mod", "sumora-fastcgi"])
    found["fastcgi_module_enabled"] = fastcgi_was_off and os.path.exists("/etc/lighttpd/conf-enabled/10-fastcgi.conf")
    # The pools, enabled as README.Debian says (no systemd runs here to start
    # them: the pools fixture does).
    sh(["systemctl", "enable"] + [f"sumora-fcgi@{p.replace('/', '-')}.socket" for p in PROGRAMS])
    found["pool_links"] = sorted(str(p) for p in pathlib.Path("/etc/systemd/system").rglob("sumora-fcgi@*.socket")
                                 if p.is_symlink())
    # lighttpd's runtime folder, as its tmpfiles.d entry makes it at boot.
    if not os.path.isdir("/run/lighttpd"):
        undo.will_change("path", "/run/lighttpd")
        os.makedirs("/run/lighttpd", mode=0o750)
        shutil.chown("/run/lighttpd", "www-data", "www-data")
    return found


@pytest.fixture(scope="module")
def ns(switched):
    namespace = NetNamespace()
    try:
        yield namespace
    finally:
        namespace.close()


@pytest.fixture(scope="module")
def decoys(installed, work):
    """Processes beside the test's own that an install test must never
    count: the installed responder run as _sumora by a spawn-fcgi of its
    own (a second install, a container running the package), and a copy of
    sleep named like a responder. Each leads a group of its own; they run
    until the end of the module, through the purge."""
    folder = work / "decoy"
    folder.mkdir()
    os.chmod(folder, 0o755)
    shutil.copy("/bin/sleep", folder / "sumbare_query")
    groups = procs.Groups()
    try:
        spawned = groups.start(["spawn-fcgi", "-n", "-s", folder / "decoy.sock", "-u", ACCOUNT, "-g", ACCOUNT, "--",
                                f"{RESPONDER_DIR}/sumbare_query"])
        # The socket spawn-fcgi gives the account goes to root, like the
        # pools': no file of the account may be left after the purge.
        assert procs.wait_for_path(folder / "decoy.sock"), "the decoy responder made no socket"
        shutil.chown(folder / "decoy.sock", user="root")
        sleeper = groups.start(["setpriv", f"--reuid={ACCOUNT}", f"--regid={ACCOUNT}", "--clear-groups",
                                folder / "sumbare_query", "3600"])
        assert procs.wait_until(lambda: all(leader_alive(g) for g in (spawned, sleeper)), 5), \
            "the decoys did not start"
        yield [spawned, sleeper]
    finally:
        groups.stop_all()


@pytest.fixture(scope="module")
def pools(ns, decoys):
    """The five pools, {program: (group, socket)}."""
    groups = procs.Groups()
    started = {}
    try:
        for program in PROGRAMS:
            started[program] = start_pool(groups, ns, program)
        yield started
    finally:
        groups.stop_all()


def start_nginx_fastcgi(site):
    """nginx with a test site that includes the packaged snippets as
    README.Debian says: the upstreams in the http block, the locations in
    the server block."""
    start_nginx(site, http_lines=["include /etc/nginx/snippets/sumora-fastcgi-upstreams.conf;"],
                server_lines=["include /etc/nginx/snippets/sumora-fastcgi.conf;"])


@pytest.fixture(scope="module")
def servers(ns, pools, work):
    site = Servers(ns, work, {"apache": start_apache, "lighttpd": start_lighttpd, "nginx": start_nginx_fastcgi})
    try:
        yield site
    finally:
        site.stop()


@pytest.fixture(scope="module")
def stopped(servers, pools):
    """The last server and the pools stopped; gives the processes they had
    just before: {pid: (executable, real uid, effective uid)}."""
    seen = {}
    for group, _ in pools.values():
        seen.update(group_processes(group))
    servers.stop()
    seen.update(servers.seen)
    # All at once: each pool's shells take a second or two to end.
    for group, _ in pools.values():
        group.send(signal.SIGTERM)
    for group, _ in pools.values():
        group.stop()
    yield seen
    # Any of them that escaped its group (a test failed) is stopped by PID.
    for pid in seen:
        if procs.process_alive(pid):
            os.kill(pid, 9)


@pytest.fixture(scope="module")
def back_to_cgi(stopped, switched):
    sh(["a2disconf", "-q", "sumora-fastcgi"])
    sh(["a2enconf", "-q", "sumora"])
    sh(["lighty-disable-mod", "sumora-fastcgi"])
    sh(["lighty-enable-mod", "sumora"])
    return True


@pytest.fixture(scope="module")
def purged(back_to_cgi, work, undo):
    """Back on CGI, the configs tested, lighttpd's snippet off; both
    packages purged and what the test enabled turned off again (the scratch
    folder stays for the comparison)."""
    config_tests(work)
    sh(["lighty-disable-mod", "sumora"])
    apt_get("purge", "-y", "sumora-fastcgi", "sumora")
    undo.undo_all(keep=str(work))
    return True


# ---------------------------------------------------------------------------
# What the install gives.

@pytest.mark.parametrize("package", ["sumora", "sumora-fastcgi"])
def test_installed(installed, package):
    assert package_status(package) == "install ok installed"


@pytest.mark.parametrize("program", PROGRAMS, ids=PROGRAM_IDS)
def test_responder_is_static_pie(installed, program):
    # Built like the CGI programs: no shared library to load, not even libfcgi.
    elf = Elf(f"{RESPONDER_DIR}/{program}")
    assert elf.static_pie, elf


@pytest.mark.parametrize("program", PROGRAMS, ids=PROGRAM_IDS)
def test_cgi_program_stays_static_pie(installed, program):
    elf = Elf(f"{CGI_DIR}/{program}")
    assert elf.static_pie, elf


def test_fastcgi_package_needs_no_libfcgi(packages):
    assert "libfcgi" not in deb_field(packages[1], "Depends")


def test_system_account_without_home_or_shell(installed):
    entry = pwd.getpwnam(ACCOUNT)
    assert (entry.pw_uid < 1000, entry.pw_dir, entry.pw_shell) == (True, "/nonexistent", "/usr/sbin/nologin"), entry
    assert shadow_fields(ACCOUNT)[7] == "", f"{ACCOUNT} is expired after the install"


def shadow_fields(account):
    line = sh(["getent", "shadow", account]).stdout.strip()
    return line.split(":")


def test_nothing_enabled_on_install(installed):
    assert not os.path.exists("/etc/apache2/conf-enabled/sumora-fastcgi.conf"), "Apache's sumora-fastcgi.conf is on"
    assert not os.path.exists("/etc/lighttpd/conf-enabled/50-sumora-fastcgi.conf"), "lighttpd's sumora-fastcgi is on"
    assert not list(pathlib.Path("/etc/systemd/system").rglob("sumora-fcgi@*")), "the install enabled a pool"


def test_systemd_analyze_accepts_the_units(installed, work):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (Debian: systemd)")
    folder = work / "units"
    folder.mkdir(exist_ok=True)
    for instance in ("sumbare_query", "ajax-sumbare_either"):
        for kind in ("socket", "service"):
            link = folder / f"sumora-fcgi@{instance}.{kind}"
            if not link.exists():
                link.symlink_to(f"/lib/systemd/system/sumora-fcgi@.{kind}")
    names = sorted(p.name for p in folder.iterdir())
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", *[f"./{n}" for n in names]], cwd=folder,
                            capture_output=True, text=True, timeout=60)
    messages = (result.stdout + result.stderr).strip()
    assert result.returncode == 0 and messages == "", f"systemd-analyze verify: {messages}"


# ---------------------------------------------------------------------------
# The switch to FastCGI.

def test_lighttpd_snippets_exclude_each_other(switched):
    assert not switched["both_snippets"], "lighty-enable-mod enabled sumora-fastcgi beside sumora"


def test_lighttpd_snippet_enables_no_other_module(switched):
    # The snippet loads mod_fastcgi itself: no module is enabled that the
    # purge would have to guess about.
    assert not switched["fastcgi_module_enabled"], "lighty-enable-mod sumora-fastcgi enabled fastcgi as well"


def test_systemctl_enables_five_pools(switched):
    assert len(switched["pool_links"]) == 5, switched["pool_links"]


def test_configs_pass_in_fastcgi_mode(switched, work):
    config_tests(work)


# ---------------------------------------------------------------------------
# The pools of the socket units.

def owner_and_mode(path):
    st = os.stat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, oct(st.st_mode & 0o777)


def check_sockets(pools):
    # The folder guards the sockets: only root and the web server's group
    # may enter it.
    got = owner_and_mode("/run/sumora/fcgi")
    assert got == ("root", "www-data", "0o750"), f"/run/sumora/fcgi is {got}, want root www-data 0750"
    for program, (_, socket) in pools.items():
        got = owner_and_mode(socket)
        assert got == ("root", "www-data", "0o666"), f"{socket} is {got}, want root www-data 0666"


def test_pool_sockets_as_the_units_make_them(pools):
    check_sockets(pools)


def pool_size():
    # One responder per unit; with SUMORA_FCGI_WORKERS=N above 1 it serves
    # through N workers of its own, each the same program.
    _, service_units = unit_files()
    sizes = [v.split("=", 1)[1] for v in unit_values(service_units, "Environment")
             if v.startswith("SUMORA_FCGI_WORKERS=")]
    workers = int(sizes[-1]) if sizes else 1
    return 1 + workers if workers > 1 else 1


def responders(processes, program, uid):
    return [pid for pid, (exe, ruid, euid) in processes.items()
            if exe == f"{RESPONDER_DIR}/{program}" and (ruid, euid) == (uid, uid)]


@pytest.mark.parametrize("program", PROGRAMS, ids=PROGRAM_IDS)
def test_pool_runs_its_responders_as_the_account(pools, program):
    group, _ = pools[program]
    uid = pwd.getpwnam(ACCOUNT).pw_uid
    want = pool_size()
    procs.wait_until(lambda: len(responders(group_processes(group), program, uid)) == want, 10)
    processes = group_processes(group)
    assert len(responders(processes, program, uid)) == want, f"the pool of {program}: {processes}"
    # Every process of the pool (its shells too) runs as the account.
    others = {pid: facts for pid, facts in processes.items() if facts[1:] != (uid, uid)}
    assert not others, f"processes of the pool of {program} run as another user: {others}"


# ---------------------------------------------------------------------------
# Each server, at /sumora/, through the responders.

@pytest.mark.parametrize(**per_server(SERVERS, EXAMPLES, EXAMPLE_IDS))
def test_worked_example(servers, server, case):
    check_worked_example(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS, PAGE_FILES, PAGE_FILE_IDS))
def test_page_file(servers, server, case):
    check_page_file(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS))
def test_redirect_to_folder(servers, server):
    check_redirect_to_folder(servers, server)


@pytest.mark.parametrize(**per_server(SERVERS))
def test_only_the_five_programs(servers, server):
    base = servers.use(server)
    response = request(servers.ns, base + "/cgi-bin/sumbare_query_x?a=1&b=2")
    assert response.status == 404, f"/cgi-bin/sumbare_query_x: {response}"


# Each pool's figures and ping, and the server's own status, from 127.0.0.1;
# 403 from 127.0.0.2. Apache's is Debian's own mod_status ("Require local":
# the whole loopback range); lighttpd's snippet enables no module for one.
SERVER_STATUS = {"apache": ("http://127.0.0.1/server-status", b"Apache Server Status", False),
                 "nginx": ("/nginx-status", b"Active connections:", True)}


@pytest.mark.parametrize(**per_server(SERVERS))
def test_figures_from_loopback_only(servers, server):
    """The units' pools at /sumora/fcgi-status/NAME; lighttpd's own
    responders, a pool each, at /sumora/fcgi-status/NAME/N."""
    base = servers.use(server)
    pools = [f"{p}/{n}" for p in PROGRAMS for n in range(LIGHTTPD_RESPONDERS)] if server == "lighttpd" else PROGRAMS
    for program in pools:
        status = request(servers.ns, f"{base}/fcgi-status/{program}")
        assert status.status == 200 and b"\n# TYPE sumora_requests_total counter\n" in status.body, \
            f"{program}: {status}"
        ping = request(servers.ns, f"{base}/fcgi-ping/{program}")
        assert (ping.status, ping.body) == (200, b"pong"), f"{program}: {ping}"
        for path in (f"/fcgi-status/{program}", f"/fcgi-ping/{program}"):
            refused = servers.ns.call(http.request, base + path, source="127.0.0.2")
            assert refused.status == 403, f"{path} from 127.0.0.2: {refused}"
    if server in SERVER_STATUS:
        path, line, ours = SERVER_STATUS[server]
        url = path if path.startswith("http") else base + path
        answer = request(servers.ns, url)
        assert answer.status == 200 and line in answer.body, answer
        if ours:
            assert servers.ns.call(http.request, url, source="127.0.0.2").status == 403


# Bodies over 16 KiB are refused before a responder sees them: a declared
# length, and a chunked one where the server reads it whole (Apache passes a
# chunked body on as it comes, and the responder reads only what it needs).
BODY_CAPS = [("16KiB-accepted", 16384, False, 200), ("20000B-refused", 20000, False, 413),
             ("20000B-chunked-refused", 20000, True, 413)]
BODY_CAP_PARAMS = [(s, c) for s in SERVERS for c in BODY_CAPS if not (s == "apache" and c[2])]


@pytest.mark.parametrize("server,case", BODY_CAP_PARAMS, ids=[f"{s}-{c[0]}" for s, c in BODY_CAP_PARAMS])
def test_body_cap(servers, server, case):
    _, size, chunked, status = case
    base = servers.use(server)
    response = request(servers.ns, base + "/cgi-bin/sumbare_body", "POST", b"x" * size, chunked=chunked)
    assert response.status == status, f"a {size} byte body{' (chunked)' if chunked else ''}: {response.status}"


HEADER_RESPONSES = [
    ("demo-page", "/index.html", "static", "index.html"),
    ("stylesheet", "/sumora.css", "static", "sumora.css"),
    ("answer-page", "/cgi-bin/sumpage_query?first=3&second=4", "program", PAGE_7),
    ("bare-answer", "/cgi-bin/sumbare_query?a=3&b=4", "program", b"7"),
]


@pytest.mark.parametrize(**per_server(SERVERS, HEADER_RESPONSES, [h[0] for h in HEADER_RESPONSES]))
def test_security_headers(servers, server, case):
    _, path, kind, want = case
    check_response_headers(servers, server, path, kind, want)


@pytest.mark.parametrize(**per_server(SERVERS, PLANTED, PLANTED))
def test_planted_file_not_served(servers, undo, server, case):
    check_planted_file(servers, undo, server, case)


@pytest.mark.parametrize(**table_params(SERVERS))
def test_request_table(servers, server, case):
    check_table_row(servers, server, case)


@pytest.mark.parametrize(**per_server(SERVERS, BURSTS, BURSTS))
def test_burst(servers, server, case):
    check_burst(servers, server, case)


@pytest.mark.parametrize("server,program", [("lighttpd", p) for p in PROGRAMS], ids=[f"lighttpd-{p}" for p in PROGRAM_IDS])
def test_lighttpd_runs_its_own_pools(servers, server, program):
    # lighttpd's own responders, as its own user, among the processes of
    # the lighttpd the test started; the units' pools go on beside it.
    servers.use(server)
    uid = pwd.getpwnam("www-data").pw_uid
    (group,) = servers.groups.groups
    procs.wait_until(lambda: len(responders(group_processes(group), program, uid)) == LIGHTTPD_RESPONDERS, 10)
    found = responders(group_processes(group), program, uid)
    assert len(found) == LIGHTTPD_RESPONDERS, f"lighttpd runs {len(found)} responders of {program} as www-data"


# ---------------------------------------------------------------------------
# After serving.

def test_pool_sockets_unchanged_after_serving(pools, servers):
    check_sockets(pools)


def test_no_responder_outlives_its_pool_or_server(stopped):
    # Every process the pools and the servers had, responders and their
    # shells, is gone with its group.
    assert any(exe.startswith(RESPONDER_DIR + "/") for exe, _, _ in stopped.values()), \
        f"no responder was seen among {stopped}"
    left = {pid: facts for pid, facts in stopped.items() if procs.process_alive(pid)}
    assert not left, f"processes outlived their pools and servers: {left}"


def test_cgi_configs_pass_after_switching_back(back_to_cgi, work):
    config_tests(work)


# ---------------------------------------------------------------------------
# After the purge.

@pytest.mark.parametrize("package", ["sumora", "sumora-fastcgi"])
def test_purge_removes_the_package(purged, package):
    assert not is_installed(package), f"{package} is still {package_status(package)} after the purge"


def test_purge_leaves_no_socket(purged):
    assert not os.path.exists("/run/sumora"), f"the purge left /run/sumora: {list(pathlib.Path('/run/sumora').rglob('*'))}"


def test_purge_leaves_no_file(purged, packages, before):
    assert path_state(deb_paths(*packages)) == before["paths"]


def test_enabled_config_as_before(purged, before):
    assert enabled_state(CONFIG_FOLDERS, NAMED_FOLDERS) == before["enabled"]


def test_stock_configs_pass_after_purge(purged, work):
    config_tests(work)


def test_account_stays_locked_and_expired(purged):
    pwd.getpwnam(ACCOUNT)
    fields = shadow_fields(ACCOUNT)
    assert fields[7] == "1", f"the purge did not expire {ACCOUNT}: {fields}"
    assert fields[1].startswith("!"), f"the purge did not lock {ACCOUNT}"


def test_account_owns_no_file(purged):
    result = subprocess.run(["find", "/etc", "/run", "/var", "/tmp", "/srv", "/opt", "/home", "/usr", "/dev/shm",
                             "-xdev", "-user", ACCOUNT], capture_output=True, text=True, timeout=300)
    owned = result.stdout.split()
    assert not owned, f"files of {ACCOUNT} are left: {owned[:5]}"


def test_decoys_ran_throughout(purged, decoys):
    # The decoys outlived every check above, none of which counted them.
    assert all(leader_alive(group) for group in decoys), "a decoy ended before the test"
