"""The project's packages on a machine with systemd as PID 1: installed with
apt-get, served through Apache CGI and nginx FastCGI as
docs/debian-package.md enables them, the pools started by their sockets on
the first request, and purged with nothing of them left loaded or running.

Each test boots a machine of its own (tests/systemd/conftest.py) and asks it
its questions from inside, with curl on its loopback interface.
"""
import time

from harness import systemd_bed
from harness.procs import wait_until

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


def start_server(box, server):
    """The server running before the packages come, as on a site that serves
    with it already."""
    box.serve_with(server)
    assert box.unit_state(f"{server}.service")["ActiveState"] == "active"


def test_install(machine, debs):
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
    assert not machine.path("/run/sumora/fcgi").exists()


def test_examples_apache_cgi(machine, debs, source_dir):
    """The worked examples through Apache CGI, enabled as the guide says:
    the snippet is on from the install, then `a2enmod cgid headers` and a
    restart."""
    start_server(machine, "apache2")
    systemd_bed.install_packages(machine, debs)
    assert machine.path("/etc/apache2/conf-enabled/sumora.conf").exists()
    machine.run("a2enmod cgid headers && systemctl restart apache2")
    assert machine.unit_state("apache2.service")["ActiveState"] == "active"
    wrong = check_examples(machine, source_dir, "http://127.0.0.1/sumora/")
    assert not wrong, "\n".join(wrong)


def enable_nginx_fastcgi(box):
    """nginx's default site switched to the responders as the guide says:
    the upstreams outside the server block, the locations inside it, then
    `nginx -t && systemctl reload nginx`."""
    site = "/etc/nginx/sites-available/default"
    systemd_bed.edit_file(box, site, "\nserver {\n",
                          "\ninclude snippets/sumora-fastcgi-upstreams.conf;\n\nserver {\n")
    systemd_bed.edit_file(box, site, "\tlisten [::]:80 default_server;\n",
                          "\tlisten [::]:80 default_server;\n\tinclude snippets/sumora-fastcgi.conf;\n")
    box.run("nginx -t && systemctl reload nginx")


def test_socket_activation_nginx_fastcgi(machine, debs, source_dir, bed_figures):
    """The five pools enabled as the guide says: each socket listens and no
    responder runs until its first request, which nginx has answered with
    the worked example's bytes; the other pools still run nothing."""
    start_server(machine, "nginx")
    systemd_bed.install_packages(machine, debs)
    machine.run(["systemctl", "enable", "--now"] + SOCKETS)
    enable_nginx_fastcgi(machine)
    for socket in SOCKETS:
        state = machine.unit_state(socket)
        assert (state["ActiveState"], state["SubState"]) == ("active", "listening"), (socket, state)
    for service in SERVICES:
        assert machine.unit_state(service)["ActiveState"] == "inactive", service
    assert responders(machine) == [], "responders run before any request"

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


def test_purge(machine, debs):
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
    left = [f for f in files if machine.path(f).exists() and not machine.path(f).is_dir()]
    assert left == [], "files of the packages left"
    links = machine.run("find /etc/systemd /etc/apache2 /etc/lighttpd /etc/nginx -name '*sumora*'",
                        check=False).stdout.split()
    assert links == [], "links or configs left"
    account = machine.run(["passwd", "-S", "_sumora"]).stdout.split()
    assert account[1] == "L", f"the account is not locked: {account}"
