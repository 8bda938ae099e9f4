"""The project's packages on a machine with systemd as PID 1: installed with
apt-get, served through Apache CGI and nginx FastCGI as
docs/debian-package.md enables them, the pools started by their sockets on
the first request, and purged with nothing of them left loaded or running.

Each test boots a machine of its own (tests/systemd/conftest.py) and asks it
its questions from inside, with curl on its loopback interface.
"""
import time

import pytest

from harness import systemd_bed
from harness.procs import wait_until

# A machine booted with systemd-nspawn: root only.
pytestmark = pytest.mark.root

POOLS = ("sumbare_query", "sumbare_body", "ajax-sumbare_either", "sumpage_query", "sumpage_body")
SOCKETS = [f"sumora-fcgi@{name}.socket" for name in POOLS]
SERVICES = [f"sumora-fcgi@{name}.service" for name in POOLS]


def sumora_units(box):
    """The units named sumora* that systemd has loaded, with their states."""
    out = box.run(["systemctl", "list-units", "--all", "--plain", "--no-legend", "--no-pager",
                   "sumora*"]).stdout
    return [line.split()[:4] for line in out.splitlines() if line.strip()]


def responders(box):
    """The processes of the account _sumora in the machine (its own PID
    namespace: nothing else on this computer is looked at)."""
    return box.run(["pgrep", "-u", "_sumora"], check=False).stdout.split()


def check_examples(box, source_dir, base):
    """Every worked example at base, status, type and bytes; gives the
    differences found."""
    wrong = []
    for name, path, data, want in systemd_bed.worked_examples(source_dir):
        status, head, body = box.curl(base + path, data=data)
        if status != 200 or "content-type: text/html" not in head.lower() or body != want:
            wrong.append(f"{name}: status {status}, body {body[:300]!r}, want {want[:300]!r}\n{head}")
    return wrong


def wait_for_page(box, timeout=15.0):
    """Waits until the server serves the demo page, that is until the
    configuration just enabled is in force: a reload returns before nginx's
    new workers take over, a restart of lighttpd before it listens. The page
    comes from the snippet alone and starts no pool."""
    def served():
        try:
            return box.curl("http://127.0.0.1/sumora/", timeout=5)[0] == 200
        except AssertionError:
            return False
    assert wait_until(served, timeout, 0.1), f"no page at /sumora/ within {timeout} s"


def start_server(box, server):
    """The server running before the packages come, as on a site that serves
    with it already."""
    box.serve_with(server)
    assert box.unit_state(f"{server}.service")["ActiveState"] == "active"


def test_install(debs, machine):
    """apt-get install of both files with no network: both packages
    installed, the account made, nothing of the pools enabled or running."""
    result = systemd_bed.install_packages(machine, debs)
    status = machine.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n", "sumora",
                          "sumora-fastcgi"]).stdout.splitlines()
    assert status == ["sumora install ok installed", "sumora-fastcgi install ok installed"], \
        result.stdout
    assert machine.run(["getent", "passwd", "_sumora"], check=False).returncode == 0
    for unit in SOCKETS + SERVICES:
        enabled = machine.run(["systemctl", "is-enabled", unit], check=False).stdout.strip()
        assert enabled == "disabled", f"{unit} is {enabled!r} after install"
        assert machine.unit_state(unit)["ActiveState"] == "inactive", unit
    # The sockets' folder (the package's tmpfiles.d entry), with no socket
    # in it yet: only root and the web server's group may enter it.
    mode = machine.run(["stat", "-c", "%U %G %a", "/run/sumora/fcgi", "/run/sumora/fcgi/ajax"]).stdout
    assert mode.split("\n")[:2] == ["root www-data 750", "root root 755"], mode
    sockets = machine.run(["find", "/run/sumora", "-type", "s"]).stdout.split()
    assert sockets == [], sockets


def nginx_site(box, snippets):
    """nginx's default site given Sumora's snippets as the guide says: the
    FastCGI upstreams outside the server block, the locations inside it."""
    site = "/etc/nginx/sites-available/default"
    if "sumora-fastcgi-upstreams.conf" in snippets:
        systemd_bed.edit_file(box, site, "\nserver {\n",
                              "\ninclude snippets/sumora-fastcgi-upstreams.conf;\n\nserver {\n")
    inside = "".join(f"\tinclude snippets/{name};\n" for name in snippets
                     if name != "sumora-fastcgi-upstreams.conf")
    systemd_bed.edit_file(box, site, "\tlisten [::]:80 default_server;\n",
                          "\tlisten [::]:80 default_server;\n" + inside)


def enable_pools(box):
    box.run(["systemctl", "enable", "--now"] + SOCKETS)


# How each route is switched on once the packages are in, as
# docs/debian-package.md and the packages' README.Debian say: (id, server,
# steps). A FastCGI route starts from the CGI set-up, as the guide does.
def apache_cgi(box):
    box.run("a2enmod cgid headers && systemctl restart apache2")


def apache_fastcgi(box):
    apache_cgi(box)
    enable_pools(box)
    box.run("a2disconf sumora && a2enmod proxy_fcgi rewrite headers && a2enconf sumora-fastcgi "
            "&& systemctl restart apache2")


def nginx_cgi(box):
    nginx_site(box, ["sumora.conf"])
    box.run("nginx -t && systemctl reload nginx")


def nginx_fastcgi(box):
    enable_pools(box)
    nginx_site(box, ["sumora-fastcgi-upstreams.conf", "sumora-fastcgi.conf"])
    box.run("nginx -t && systemctl reload nginx")


def lighttpd_cgi(box):
    box.run("lighty-enable-mod sumora && systemctl force-reload lighttpd")


def lighttpd_fastcgi(box):
    lighttpd_cgi(box)
    box.run("lighty-disable-mod sumora && lighty-enable-mod sumora-fastcgi && systemctl restart lighttpd")


ROUTES = [
    ("apache-cgi", "apache2", apache_cgi),
    ("apache-fastcgi", "apache2", apache_fastcgi),
    ("nginx-cgi", "nginx", nginx_cgi),
    ("nginx-fastcgi", "nginx", nginx_fastcgi),
    ("lighttpd-cgi", "lighttpd", lighttpd_cgi),
    ("lighttpd-fastcgi", "lighttpd", lighttpd_fastcgi),
]


@pytest.mark.parametrize("server, enable", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_examples(debs, machine, source_dir, server, enable):
    """The worked examples and the demo page through one server and way of
    running the programs, switched on as the guide says on a site where the
    server already ran before the packages came."""
    start_server(machine, server)
    systemd_bed.install_packages(machine, debs)
    enable(machine)
    wait_for_page(machine)
    assert machine.unit_state(f"{server}.service")["ActiveState"] == "active"
    wrong = check_examples(machine, source_dir, "http://127.0.0.1/sumora/")
    page = machine.path("/usr/share/sumora/www/index.html").read_bytes()
    status, head, body = machine.curl("http://127.0.0.1/sumora/")
    if (status, body) != (200, page):
        wrong.append(f"the page: status {status}, {len(body)} bytes, want {len(page)}\n{head}")
    assert not wrong, "\n".join(wrong)


def test_socket_activation_nginx_fastcgi(debs, machine, source_dir, bed_figures):
    """The five pools enabled as the guide says: each socket listens and no
    responder runs until its first request, which nginx has answered with
    the worked example's bytes; the other pools still run nothing."""
    start_server(machine, "nginx")
    systemd_bed.install_packages(machine, debs)
    nginx_fastcgi(machine)
    wait_for_page(machine)
    for socket in SOCKETS:
        state = machine.unit_state(socket)
        assert (state["ActiveState"], state["SubState"]) == ("active", "listening"), (socket, state)
    for service in SERVICES:
        assert machine.unit_state(service)["ActiveState"] == "inactive", service
    assert responders(machine) == [], "responders run before any request"
    # Only the web server may connect: only root and its group may enter
    # the sockets' folder.
    mode = machine.run(["stat", "-c", "%U %G %a", "/run/sumora/fcgi"]).stdout.split()
    assert mode == ["root", "www-data", "750"], ("/run/sumora/fcgi", mode)
    for name in POOLS:
        path = "/run/sumora/fcgi/" + name.replace("-", "/") + ".sock"
        mode = machine.run(["stat", "-c", "%U %G %a %F", path]).stdout.split()
        assert mode == ["root", "www-data", "666", "socket"], (path, mode)

    examples = systemd_bed.worked_examples(source_dir)
    started = set()
    for name, path, data, want in examples:
        # The example's id is the name of the pool that answers it.
        service = f"sumora-fcgi@{name}.service"
        assert machine.unit_state(service)["ActiveState"] == "inactive", \
            f"{service} runs before its first request"
        began = time.monotonic()
        status, head, body = machine.curl("http://127.0.0.1/sumora/" + path, data=data)
        first = time.monotonic() - began
        assert (status, body) == (200, want), f"{name}: {status} {body[:300]!r}\n{head}"
        assert "content-type: text/html" in head.lower(), head
        started.add(service)
        for other in SERVICES:
            active = machine.unit_state(other)["ActiveState"]
            assert active == ("active" if other in started else "inactive"), (other, active)
        began = time.monotonic()
        assert machine.curl("http://127.0.0.1/sumora/" + path, data=data)[2] == want
        second = time.monotonic() - began
        bed_figures.append(f"nginx FastCGI, {name}: first request {first * 1000:.0f} ms, second "
                           f"{second * 1000:.0f} ms (nsenter and curl included)")


def test_purge(debs, machine):
    """apt-get purge of both packages with the pools enabled and one of them
    running: no unit of theirs loaded, no responder, no socket, no file of
    the packages; the account stays, locked."""
    systemd_bed.install_packages(machine, debs)
    files = machine.run(["dpkg-query", "-L", "sumora", "sumora-fastcgi"]).stdout.split()
    machine.run(["systemctl", "enable", "--now"] + SOCKETS)
    machine.run(["systemctl", "start", SERVICES[0]])
    # The service is started once forked: its processes take the account a
    # moment later.
    assert wait_until(lambda: responders(machine), 10.0, 0.05), "no responder started"

    machine.run("apt-get purge -y sumora-fastcgi sumora", timeout=300)

    assert sumora_units(machine) == [], "units left loaded after the purge"
    assert responders(machine) == [], "responders left"
    assert not machine.path("/run/sumora").exists()
    check_purged(machine, files)


def check_purged(machine, files):
    """After apt-get purge of both packages: none of their files (files:
    what dpkg-query -L listed before), no link or config of theirs in the
    servers' and systemd's folders, and the account kept, locked."""
    left = [f for f in files if machine.path(f).exists() and not machine.path(f).is_dir()]
    assert left == [], "files of the packages left"
    links = machine.run("find /etc/systemd /etc/apache2 /etc/lighttpd /etc/nginx -name '*sumora*'",
                        check=False).stdout.split()
    assert links == [], "links or configs left"
    account = machine.run(["passwd", "-S", "_sumora"]).stdout.split()
    assert account[1] == "L", f"the account is not locked: {account}"
