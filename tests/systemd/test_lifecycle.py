"""The packages' life cycle under a counted load, on a machine with systemd
as PID 1: each web server reloaded as the guides and the maintainer scripts
reload it, an upgrade to a newer version of both packages, a remove and a
new install, and a purge with lighttpd running the FastCGI responders.

The load (tests/harness/load.py) runs on this computer inside the machine's
network namespace, against the server on the machine's port 80, for a fixed
time around each step; every request is counted as exact, lost or wrong.
The routes are switched on as tests/systemd/test_packages.py does it, from
the guide's commands.
"""
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import test_packages as guide
from harness import systemd_bed
from harness.procs import wait_until

# A machine booted with systemd-nspawn: root only.
pytestmark = pytest.mark.root


# (id, server, how the route is switched on)
ROUTES = {r[0]: r[1:] for r in guide.ROUTES}


def route_up(box, debs, route, source_dir):
    server, enable = ROUTES[route]
    guide.start_server(box, server)
    systemd_bed.install_packages(box, debs)
    enable(box)
    guide.wait_for_page(box)
    # Every pool a route uses answers once before the load starts (socket
    # activation costs its first request some 70 ms, no more). Until nginx's
    # old workers of a reload are gone, one of them may still take a request
    # with the config before: each example is asked until it is answered
    # right, within a bound.
    for name, path, data, want in systemd_bed.worked_examples(source_dir):
        got = []

        def answered():
            status, _, body = box.curl("http://127.0.0.1/sumora/" + path, data=data)
            got[:] = [status, body]
            return (status, body) == (200, want)
        assert wait_until(answered, 15.0, 0.1), f"{route} {name}: {got[0]} {got[1][:200]!r}"
    return server


def loss(counts):
    return counts["lost"] + counts["wrong"] + counts.get("stuck", 0)


FRESH_CLIENT = pathlib.Path(__file__).resolve().parent / "fresh_load.py"


def under_load(box, step, seconds=6.0, kinds=("get", "post"), fresh=(), before=1.5, allow_refused=False):
    """Runs step() while a load of each kind runs for seconds (keep-alive
    connections, tests/harness/load.py; and of each kind in fresh, a new
    connection per request, fresh_load.py), step started before seconds
    into it; gives ({kind: counts}, the step's duration). The load must
    outlast the step, or the step was not all under load. allow_refused:
    a 503 answer counts as refused, not wrong."""
    # The keep-alive clients retry a request whose reused connection the
    # server closed before any byte of an answer, as HTTP clients do.
    loads = [systemd_bed.Load(box, kind, seconds, retry_closed=True, allow_refused=allow_refused)
             for kind in kinds]
    loads += [systemd_bed.Load(box, kind, seconds, client=FRESH_CLIENT, label=kind + "-fresh",
                               allow_refused=allow_refused) for kind in fresh]
    try:
        time.sleep(before)
        began = time.monotonic()
        step()
        took = time.monotonic() - began
        counts = {load.kind: load.result() for load in loads}
    finally:
        for load in loads:
            load.stop()
    assert before + took < seconds, f"the step took {took:.1f} s, past the load's end"
    for kind, c in counts.items():
        assert c["sent"] > 50, f"the {kind} load sent only {c['sent']} requests: {c}"
    return counts, took


def record(bed_figures, line):
    """A figure for the run's end."""
    bed_figures.append(line)


def describe(counts):
    return ", ".join(f"{k}: {c['exact']}/{c['sent']} exact, {c['lost']} lost, {c['wrong']} wrong"
                     f"{', ' + str(c['refused']) + ' refused' if c.get('refused') else ''}"
                     f"{', ' + str(c['retried']) + ' retried' if c.get('retried') else ''}"
                     f"{' ' + repr(c['examples'][:2]) if c['examples'] else ''}"
                     for k, c in counts.items())


def deleted_binaries(box, units):
    return [p for p in systemd_bed.unit_processes(box, units) if p[2].endswith(" (deleted)")]


def pool_units(box):
    out = box.run(["systemctl", "list-units", "--all", "--plain", "--no-legend", "--no-pager",
                   "sumora-fcgi@*.service"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def raise_version(deb, version, out_dir, changed=()):
    """The package rebuilt from its own files with its version raised to
    version (and sumora-fastcgi's dependency on sumora with it): an upgrade
    replaces every file, as a newer build does. changed: files of it (paths
    inside) given one more comment line at the end."""
    tree = pathlib.Path(tempfile.mkdtemp(prefix="sumora-raise-", dir=out_dir))
    try:
        subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True, timeout=300)
        for inside in changed:
            path = tree / inside.lstrip("/")
            if path.exists():
                with open(path, "a") as f:
                    f.write(f"# changed in {version}\n")
        control = tree / "DEBIAN/control"
        text = control.read_text()
        old = next(l.split(": ", 1)[1] for l in text.splitlines() if l.startswith("Version: "))
        for a, b in ((f"Version: {old}\n", f"Version: {version}\n"),
                     (f"sumora (= {old})", f"sumora (= {version})")):
            if a in text:
                text = text.replace(a, b)
        assert f"Version: {version}\n" in text, text
        control.write_text(text)
        name = deb.name.replace(f"_{old}_", f"_{version}_")
        target = pathlib.Path(out_dir) / name
        subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(tree), str(target)],
                       check=True, capture_output=True, timeout=300)
        return target
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def newer(debs, suffix, changed=()):
    if shutil.which("dpkg-deb") is None:
        pytest.skip("no dpkg-deb here to build the newer packages")
    out = tempfile.mkdtemp(prefix="sumora-newer-debs-")
    try:
        version = subprocess.run(["dpkg-deb", "-f", str(debs["sumora"]), "Version"], check=True,
                                 capture_output=True, text=True, timeout=300).stdout.strip()
        raised = version + suffix
        yield {name: raise_version(path, raised, out, changed) for name, path in debs.items()}
    finally:
        shutil.rmtree(out, ignore_errors=True)


@pytest.fixture(scope="session")
def newer_debs(debs):
    """Both packages with the version raised, made once per run."""
    yield from newer(debs, "+lifecycle1")


# The CGI snippets a server reads, changed in newer_changed_debs.
SNIPPETS = {"apache-cgi": "/etc/apache2/conf-available/sumora.conf",
            "lighttpd-cgi": "/etc/lighttpd/conf-available/50-sumora.conf"}


@pytest.fixture(scope="session")
def newer_changed_debs(debs):
    """Both packages with the version raised and the CGI snippets changed."""
    yield from newer(debs, "+lifecycle2", changed=SNIPPETS.values())


def apt_install(box, debs):
    return systemd_bed.install_packages(box, debs)


# How the guides and the maintainer scripts reload each server: (route,
# command). Apache's reload is apache2ctl graceful, lighttpd's (also its
# force-reload) a graceful restart (SIGUSR1), nginx's new workers.
RELOADS = [
    ("apache-cgi", "systemctl reload apache2"),
    ("apache-fastcgi", "systemctl reload apache2"),
    ("nginx-fastcgi", "nginx -t && systemctl reload nginx"),
    ("lighttpd-cgi", "systemctl force-reload lighttpd"),
    ("lighttpd-fastcgi", "systemctl reload lighttpd"),
]
# mod_cgid's daemon restarts with Apache's graceful restart and drops the
# CGI requests in flight: the maintainer scripts never reload Apache unless
# a file it reads changed (test_upgrade checks that). Only that loss is
# expected, and only there: Apache must stay up and answer nothing wrong.
CGID_LOSS = ("Apache's graceful restart restarts mod_cgid's daemon: the CGI requests in flight are "
             "dropped or answered 503")


@pytest.mark.parametrize("route, command", RELOADS, ids=[f"{r}-reload" for r, _ in RELOADS])
def test_reload(debs, machine, source_dir, bed_figures, route, command):
    """The server reloaded twice under load: every request sent on a new
    connection answered right; on keep-alive connections, no error answer
    and none lost but on a connection the server closed as it reloaded; the
    server still active."""
    server = route_up(machine, debs, route, source_dir)

    def step():
        machine.run(command)
        time.sleep(1.0)
        machine.run(command)

    # Behind Apache's CGI route, a request that meets mod_cgid's daemon as
    # it restarts is answered 503 or dropped: that, and only that, is the
    # known loss below.
    cgid = route == "apache-cgi"
    counts, _ = under_load(machine, step, seconds=5.0, fresh=("get", "post"), allow_refused=cgid)
    record(bed_figures, f"{route}, `{command}` twice: {describe(counts)}")
    assert machine.unit_state(f"{server}.service")["ActiveState"] == "active"
    assert all(c["wrong"] == 0 for c in counts.values()), describe(counts)
    if cgid and any(loss(c) or c.get("refused") for c in counts.values()):
        pytest.xfail(f"{CGID_LOSS}: {describe(counts)}")
    # On a connection of its own, every request gets its right answer.
    fresh = {k: c for k, c in counts.items() if k.endswith("-fresh")}
    assert all(loss(c) == 0 for c in fresh.values()), describe(counts)
    keep_alive_closed({k: c for k, c in counts.items() if k not in fresh}, describe(counts))


def keep_alive_closed(counts, shown=None):
    """No error answer and nothing lost on the keep-alive connections: a
    request whose connection the server closed as it reloaded, before any
    byte of an answer, was sent again on a new connection (RFC 9112,
    9.3.1) and counts as retried, not lost."""
    assert all(c["wrong"] == 0 and c["lost"] == 0 and not c.get("stuck") for c in counts.values()), \
        shown or describe(counts)


UPGRADE_ROUTES = ["apache-cgi", "apache-fastcgi", "nginx-cgi", "nginx-fastcgi", "lighttpd-cgi",
                  "lighttpd-fastcgi"]
WATCHED = ["apache2.service", "nginx.service", "lighttpd.service", "fcgiwrap.service"]


@pytest.mark.parametrize("route", UPGRADE_ROUTES)
def test_upgrade(debs, newer_debs, machine, source_dir, bed_figures, route):
    """apt-get install of the newer version of both packages under load: no
    request lost or wrong, the server not reloaded when none of its files
    changed (its main process the same, Apache's generation the same), and
    no process of the server or of a pool left on a deleted program."""
    server = route_up(machine, debs, route, source_dir)
    before = machine.run(["systemctl", "show", "-p", "MainPID", "--value", f"{server}.service"]).stdout
    apache_log = machine.path("/var/log/apache2/error.log")
    log_size = apache_log.stat().st_size if apache_log.exists() else 0

    counts, took = under_load(machine, lambda: apt_install(machine, newer_debs), seconds=7.0,
                              fresh=("get", "post"))
    record(bed_figures, f"{route}, apt-get install of the newer packages ({took:.1f} s): "
                        f"{describe(counts)}")

    versions = machine.run(["dpkg-query", "-W", "-f", "${Version}\n", "sumora",
                            "sumora-fastcgi"]).stdout.split()
    assert all(v.endswith("+lifecycle1") for v in versions), versions
    assert machine.unit_state(f"{server}.service")["ActiveState"] == "active"
    after = machine.run(["systemctl", "show", "-p", "MainPID", "--value", f"{server}.service"]).stdout
    assert before == after, f"{server} was restarted by the upgrade"
    if server == "apache2":
        # A reload (graceful restart) logs "SIGUSR1 received".
        with open(apache_log, "rb") as f:
            f.seek(log_size)
            log = f.read().decode(errors="replace")
        assert "SIGUSR1" not in log and "SIGHUP" not in log, \
            f"Apache reloaded on an upgrade that changed none of its files:\n{log[-2000:]}"
    stale = deleted_binaries(machine, WATCHED + pool_units(machine))
    assert stale == [], f"processes left on deleted programs: {stale}"
    if route == "lighttpd-fastcgi":
        # lighttpd's graceful restart starts its responders anew: on a
        # connection of its own, every request is answered right.
        fresh = {k: c for k, c in counts.items() if k.endswith("-fresh")}
        assert all(loss(c) == 0 for c in fresh.values()), describe(counts)
        keep_alive_closed({k: c for k, c in counts.items() if k not in fresh}, describe(counts))
    assert all(loss(c) == 0 for c in counts.values()), describe(counts)


@pytest.mark.parametrize("route", sorted(SNIPPETS))
def test_upgrade_changed_snippet(debs, newer_changed_debs, machine, source_dir, route):
    """An upgrade whose snippet for the server changed: the new snippet in
    place, and the server reloaded (gracefully, its main process the same)
    to read it; the worked examples answer after it."""
    server = route_up(machine, debs, route, source_dir)
    main_pid = machine.run(["systemctl", "show", "-p", "MainPID", "--value",
                            f"{server}.service"]).stdout
    reloads = f"journalctl -q --no-pager -u {server}.service -o cat | grep -c Reload || true"
    before = int(machine.run(["sh", "-c", reloads]).stdout.strip() or 0)
    apt_install(machine, newer_changed_debs)
    assert machine.path(SNIPPETS[route]).read_text().endswith("# changed in "
                                                              f"{versions(machine)[0]}\n")
    after = int(machine.run(["sh", "-c", reloads]).stdout.strip() or 0)
    assert after > before, f"{server} was not reloaded for its changed snippet"
    assert machine.run(["systemctl", "show", "-p", "MainPID", "--value",
                        f"{server}.service"]).stdout == main_pid
    guide.wait_for_page(machine)
    wrong = guide.check_examples(machine, source_dir, "http://127.0.0.1/sumora/")
    assert not wrong, "\n".join(wrong)


def versions(box):
    return box.run(["dpkg-query", "-W", "-f", "${Version}\n", "sumora", "sumora-fastcgi"]).stdout.split()


def test_remove_then_install(debs, machine, source_dir):
    """apt-get remove of both packages, then install again: the five pools'
    sockets, still enabled, listen again, and nginx answers every worked
    example through them (no 502)."""
    route_up(machine, debs, "nginx-fastcgi", source_dir)
    machine.run("apt-get remove -y sumora-fastcgi sumora", timeout=300)
    for socket in guide.SOCKETS:
        assert machine.unit_state(socket)["ActiveState"] == "inactive", socket
    systemd_bed.install_packages(machine, debs)
    for socket in guide.SOCKETS:
        state = machine.unit_state(socket)
        assert (state["ActiveState"], state["SubState"]) == ("active", "listening"), (socket, state)
    wrong = guide.check_examples(machine, source_dir, "http://127.0.0.1/sumora/")
    assert not wrong, "\n".join(wrong)


def test_purge_lighttpd_fastcgi(debs, machine, source_dir):
    """apt-get purge of both packages while lighttpd runs their responders
    (bin-path): lighttpd stays up and lets go of them: no responder left in
    its cgroup, no socket of theirs in /run/lighttpd, no unit, link or file
    of the packages; the account stays, locked."""
    route_up(machine, debs, "lighttpd-fastcgi", source_dir)
    ran = [p for p in systemd_bed.unit_processes(machine, ["lighttpd.service"])
           if "/usr/lib/sumora-fastcgi/" in p[2]]
    assert len(ran) == 20, f"want lighttpd's 20 responders before the purge: {ran}"
    files = machine.run(["dpkg-query", "-L", "sumora", "sumora-fastcgi"]).stdout.split()

    machine.run("apt-get purge -y sumora-fastcgi sumora", timeout=300)

    def responders_gone():
        return not [p for p in systemd_bed.unit_processes(machine, ["lighttpd.service"])
                    if "sumora" in p[2]]
    assert wait_until(responders_gone, 15.0, 0.2), \
        f"responders left: {systemd_bed.unit_processes(machine, ['lighttpd.service'])}"
    assert machine.unit_state("lighttpd.service")["ActiveState"] == "active"
    sockets = machine.run("ls -A /run/lighttpd", check=False).stdout.split()
    assert [s for s in sockets if "sumora" in s] == [], sockets
    assert guide.sumora_units(machine) == [], "units left loaded after the purge"
    guide.check_purged(machine, files)


def test_guide_switches_from_nothing(debs, machine, source_dir):
    """The guide's switches as a set -e script runs them, on a site where
    the other set-up was never enabled: lighttpd to FastCGI without the CGI
    snippet ever on, and Apache from FastCGI back to CGI without cgid ever
    enabled; every worked example answers after each."""
    lighttpd_to_fastcgi, apache_back_to_cgi = guide_blocks(source_dir)
    systemd_bed.install_packages(machine, debs)
    guide.start_server(machine, "lighttpd")
    machine.run(["sh", "-ec", lighttpd_to_fastcgi])
    guide.wait_for_page(machine)
    wrong = guide.check_examples(machine, source_dir, "http://127.0.0.1/sumora/")
    assert not wrong, "lighttpd FastCGI:\n" + "\n".join(wrong)

    guide.start_server(machine, "apache2")
    guide.enable_pools(machine)
    machine.run(["sh", "-ec", "a2disconf sumora\na2enmod proxy_fcgi rewrite headers\n"
                 "a2enconf sumora-fastcgi\nsystemctl restart apache2"])
    machine.run(["sh", "-ec", apache_back_to_cgi])
    guide.wait_for_page(machine)
    wrong = guide.check_examples(machine, source_dir, "http://127.0.0.1/sumora/")
    assert not wrong, "Apache back to CGI:\n" + "\n".join(wrong)


def guide_blocks(source_dir):
    """The guide's shell blocks that this test runs, as docs/debian-package.md
    prints them: (lighttpd's switch to FastCGI, Apache's way back to CGI)."""
    text = (pathlib.Path(source_dir) / "docs/debian-package.md").read_text(encoding="utf-8")
    blocks = re.findall(r"\n```sh\n(.*?)```", text, re.S)
    lighttpd = [b for b in blocks if "lighty-enable-mod sumora-fastcgi" in b]
    apache = [b for b in blocks if "a2enconf sumora\n" in b]
    assert len(lighttpd) == 1 and len(apache) == 1, blocks
    return lighttpd[0], apache[0]
