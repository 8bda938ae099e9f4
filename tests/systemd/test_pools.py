"""The packaged FastCGI pools under systemd: restarts under a counted load,
the failures systemd sees, and the service's sandbox.

Each test boots a machine of its own (tests/systemd/conftest.py), installs
both packages and switches a FastCGI route on as docs/debian-package.md
does. The load comes from the host's tests/harness/load.py, run in the
machine's network namespace against the web server on its loopback, and
every request it sends is counted as exact, lost or wrong.

lighttpd's FastCGI route is not here: lighttpd starts its own bin-path
responders and never uses the socket units.
"""
import re
import time

import pytest

from harness import systemd_bed
from harness.procs import tcp_sockets, wait_until
from test_packages import apache_fastcgi, nginx_fastcgi, start_server, wait_for_page

# A machine booted with systemd-nspawn: root only.
pytestmark = pytest.mark.root

POOL = "sumbare_query"
SOCKET = f"sumora-fcgi@{POOL}.socket"
SERVICE = f"sumora-fcgi@{POOL}.service"
SOCKET_PATH = f"/run/sumora/fcgi/{POOL}.sock"

ROUTES = [
    ("nginx-fastcgi", "nginx", nginx_fastcgi),
    ("apache-fastcgi", "apache2", apache_fastcgi),
]
ERROR_LOGS = {"nginx": "/var/log/nginx/error.log", "apache2": "/var/log/apache2/error.log"}


def figure(bed_figures, line):
    """A measured figure: in the run's summary and in the test's output."""
    bed_figures.append(line)


def serve(box, debs, server, enable):
    """Both packages installed and the FastCGI route on; the pool under
    load started by a first request."""
    start_server(box, server)
    systemd_bed.install_packages(box, debs)
    enable(box)
    wait_for_page(box)
    status, _, body = box.curl(f"http://127.0.0.1/sumora/cgi-bin/{POOL}?a=3&b=4")
    assert (status, body) == (200, b"7"), (status, body)
    assert box.unit_state(SERVICE)["ActiveState"] == "active"


def show(box, unit, *props):
    out = box.run(["systemctl", "show", unit, "--property=" + ",".join(props)]).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def pool_processes(box, unit=SERVICE):
    """The PIDs in the unit's own cgroup (the machine's, read from inside)."""
    group = show(box, unit, "ControlGroup")["ControlGroup"]
    if not group:
        return []
    r = box.run(["cat", f"/sys/fs/cgroup{group}/cgroup.procs"], check=False)
    return [int(p) for p in r.stdout.split()]


def journal(box, unit, priority=None):
    argv = ["journalctl", "--no-pager", "-o", "cat", "-u", unit]
    if priority:
        argv += ["-p", priority]
    return box.run(argv, check=False).stdout


def error_lines(box, server, pattern):
    text = box.run(["cat", ERROR_LOGS[server]], check=False).stdout
    return [line for line in text.splitlines() if re.search(pattern, line)]


def load_connections(box, port=80):
    """The load's connections to the web server, established, from the
    machine's own TCP table."""
    return sum(1 for local_port, state, _ in tcp_sockets(f"/proc/{box.leader}/net")
               if local_port == port and state == "01")


def restarts_under_load(box, units, times, every, seconds, connections=16):
    """Restarts the units `times` times, one restart each `every` seconds,
    under a counted load of `seconds`, every restart inside it: the first
    once the load's connections are all open, the last ended while the load
    still runs. Gives (counts, the socket's states seen after each restart,
    the slowest restart in seconds)."""
    load = systemd_bed.Load(box, "get", seconds, connections=connections)
    states, slowest = [], 0.0
    try:
        assert wait_until(lambda: load_connections(box) >= connections, seconds / 2, 0.05), \
            f"the load opened {load_connections(box)} of its {connections} connections"
        for _ in range(times):
            began = time.monotonic()
            box.run(["systemctl", "restart"] + units, timeout=60)
            took = time.monotonic() - began
            slowest = max(slowest, took)
            states.append(box.unit_state(SOCKET)["ActiveState"])
            time.sleep(max(0.0, every - took))  # the pace of the restarts, not a wait for anything
        assert load.group.running(), "the load ended before the last restart: it did not cover them all"
    finally:
        counts = load.result()
    return counts, states, slowest


@pytest.mark.parametrize("server, enable", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_pool_restart(debs, machine, bed_figures, server, enable):
    """A changed setting of the pool (a drop-in, daemon-reload) and then ten
    restarts of its service within 10 s, under load: not one answer lost or
    wrong, the socket listening throughout, the setting in force."""
    serve(machine, debs, server, enable)
    dropin = machine.path(f"/etc/systemd/system/{SERVICE}.d/workers.conf")
    dropin.parent.mkdir(parents=True)
    dropin.write_text("[Service]\nEnvironment=SUMORA_FCGI_WORKERS=2\n")
    machine.run(["systemctl", "daemon-reload"])

    counts, states, slowest = restarts_under_load(machine, [SERVICE], 10, 1.0, 12.0)

    figure(bed_figures, f"pool restart x10, {server} FastCGI: sent {counts['sent']}, lost "
                       f"{counts['lost']}, wrong {counts['wrong']}, slowest restart {slowest:.2f} s, "
                       f"slowest answer {counts['slowest_ms']} ms")
    assert (counts["lost"], counts["wrong"]) == (0, 0), counts
    assert counts["exact"] > 100, counts
    assert states == ["active"] * 10, states
    assert "failed" not in journal(machine, SOCKET).lower()
    # The main process and its two workers.
    assert wait_until(lambda: len(pool_processes(machine)) == 3, 10.0, 0.1), pool_processes(machine)
    assert int(show(machine, SERVICE, "NRestarts")["NRestarts"]) == 0


def test_socket_restart(debs, machine, bed_figures):
    """Three restarts of a socket unit under load, behind nginx: the web
    server is never refused for want of permission, and the socket is
    listening again after each. A restart replaces the listening socket:
    what waited in the old one's queue and what comes before the new one
    listens is lost (counted here, and in docs/fastcgi.md)."""
    serve(machine, debs, "nginx", nginx_fastcgi)
    counts, states, slowest = restarts_under_load(machine, [SOCKET], 3, 2.0, 8.0)
    denied = error_lines(machine, "nginx", "Permission denied")
    figure(bed_figures, f"socket restart x3, nginx FastCGI: sent {counts['sent']}, lost "
                       f"{counts['lost']}, wrong {counts['wrong']}, Permission denied "
                       f"{len(denied)}, slowest restart {slowest:.2f} s")
    assert states == ["active"] * 3, states
    assert denied == [], "\n".join(denied[:5])
    # What is lost is lost in the moment between the old socket and the new
    # (nginx's 502, "Connection refused"), never as a wrong answer.
    assert all(e.startswith("status 502 ") for e in counts["examples"]), counts
    status, _, body = machine.curl(f"http://127.0.0.1/sumora/cgi-bin/{POOL}?a=3&b=4")
    assert (status, body) == (200, b"7")


def test_security_exposure(debs, machine, bed_figures):
    """systemd-analyze security of an installed pool's service, as the
    machine's systemd reads the unit with the package's drop-in."""
    systemd_bed.install_packages(machine, debs)
    out = machine.run(["systemd-analyze", "security", "--no-pager", SERVICE]).stdout
    level = float(re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out).group(1))
    figure(bed_figures, f"systemd-analyze security {SERVICE}: {level}")
    print(out)
    assert level <= 2.0, out


def connect_to(box, path):
    """A client connecting to a pool's socket (curl speaks HTTP to it: what
    matters is the connection, which starts the service); gives the seconds
    until its connection was closed (at most 30)."""
    began = time.monotonic()
    box.run(["curl", "-sS", "--max-time", "30", "--unix-socket", path, "http://pool/"],
            check=False, timeout=45)
    return time.monotonic() - began


def wrong_instance(box):
    box.run(["systemctl", "enable", "--now", "sumora-fcgi@sumbare_qery.socket"])
    return "sumora-fcgi@sumbare_qery", "/run/sumora/fcgi/sumbare_qery.sock", "sumbare_qery"


def missing_binary(box):
    box.run(["mv", f"/usr/lib/sumora-fastcgi/{POOL}", f"/root/{POOL}"])
    box.run(["systemctl", "enable", "--now", SOCKET])
    return f"sumora-fcgi@{POOL}", SOCKET_PATH, f"/usr/lib/sumora-fastcgi/{POOL}"


@pytest.mark.parametrize("make", [wrong_instance, missing_binary], ids=["wrong-instance", "missing-binary"])
def test_unit_fails_visibly(debs, machine, bed_figures, make):
    """A pool that cannot run its responder: the service fails (no loop of
    restarts), the journal says why at priority err, and the client is not
    left waiting for a responder that never comes."""
    systemd_bed.install_packages(machine, debs)
    unit, path, named = make(machine)
    waited = connect_to(machine, path)
    service, socket = unit + ".service", unit + ".socket"
    assert wait_until(lambda: machine.unit_state(service)["ActiveState"] == "failed", 30.0, 0.2), \
        (machine.unit_state(service), journal(machine, service)[-3000:])
    errors = journal(machine, service, priority="err")
    figure(bed_figures, f"{make.__name__}: client waited {waited:.2f} s; service "
           f"{machine.unit_state(service)['ActiveState']}, socket {machine.unit_state(socket)['ActiveState']}; "
           f"errors: {errors.strip().splitlines()[:3]}")
    print(journal(machine, service)[-2000:], journal(machine, socket)[-1000:])
    assert named in errors and "No such file or directory" in errors, errors
    assert waited < 10.0, f"the client waited {waited:.2f} s"
    # It stays failed: no restarts go on behind it.
    restarts = show(machine, service, "NRestarts")["NRestarts"]
    time.sleep(2.0)
    assert machine.unit_state(service)["ActiveState"] == "failed"
    assert show(machine, service, "NRestarts")["NRestarts"] == restarts


def test_killed_responder_is_started_again(debs, machine, bed_figures):
    """A responder killed by a signal: systemd starts it again, the journal
    says so, and the pool answers through nginx."""
    serve(machine, debs, "nginx", nginx_fastcgi)
    main = int(show(machine, SERVICE, "MainPID")["MainPID"])
    machine.run(["kill", "-KILL", str(main)])

    def restarted():
        state = show(machine, SERVICE, "ActiveState", "MainPID", "NRestarts")
        return state["ActiveState"] == "active" and state["NRestarts"] == "1" and int(state["MainPID"]) not in (0, main)
    assert wait_until(restarted, 15.0, 0.1), show(machine, SERVICE, "ActiveState", "MainPID", "NRestarts")
    said = journal(machine, SERVICE)
    assert "status=9/KILL" in said and "Scheduled restart job" in said, said[-3000:]
    status, _, body = machine.curl(f"http://127.0.0.1/sumora/cgi-bin/{POOL}?a=3&b=4")
    assert (status, body) == (200, b"7")


def test_killed_worker_is_started_again(debs, machine, bed_figures):
    """A worker killed by a signal: the responder starts another itself and
    says so in the journal; systemd sees nothing to restart."""
    serve(machine, debs, "nginx", nginx_fastcgi)
    main = int(show(machine, SERVICE, "MainPID")["MainPID"])
    assert wait_until(lambda: len(pool_processes(machine)) == 5, 10.0, 0.1), pool_processes(machine)
    worker = next(pid for pid in pool_processes(machine) if pid != main)
    # Confined, it has told its parent that it serves: killed before, it
    # would be a worker that failed to start.
    assert wait_until(lambda: machine.run(["grep", "-qx", "Seccomp:\t2", f"/proc/{worker}/status"],
                                          check=False).returncode == 0, 10.0, 0.1), worker
    machine.run(["kill", "-KILL", str(worker)])
    assert wait_until(lambda: worker not in pool_processes(machine) and len(pool_processes(machine)) == 5,
                      10.0, 0.1), pool_processes(machine)
    state = show(machine, SERVICE, "ActiveState", "MainPID", "NRestarts")
    assert state == {"ActiveState": "active", "MainPID": str(main), "NRestarts": "0"}, state
    said = journal(machine, SERVICE, priority="warning")
    assert f"(pid {worker}) was ended by signal 9; starting another" in said, said[-3000:]
    status, _, body = machine.curl(f"http://127.0.0.1/sumora/cgi-bin/{POOL}?a=3&b=4")
    assert (status, body) == (200, b"7")


def status_field(box, pid, name):
    text = box.run(["cat", f"/proc/{pid}/status"], check=False).stdout
    found = re.search(rf"^{name}:\s*(\S+)", text, re.M)
    return found.group(1) if found else None


def test_pool_serves_confined(debs, machine, bed_figures):
    """Under systemd's own sandbox, the packaged responder and each of its
    workers confine themselves further: a seccomp filter of their own and
    no new privileges; the pool answers."""
    serve(machine, debs, "nginx", nginx_fastcgi)
    # The main process and the package's four workers.
    assert wait_until(lambda: len(pool_processes(machine)) == 5, 10.0, 0.1), pool_processes(machine)
    seen = {pid: (status_field(machine, pid, "Seccomp"), status_field(machine, pid, "NoNewPrivs"),
                  status_field(machine, pid, "Seccomp_filters")) for pid in pool_processes(machine)}
    figure(bed_figures, f"pool processes (Seccomp, NoNewPrivs, filters): {seen}")
    # systemd's filter, the supervisor's own, and each worker's on top.
    assert all(mode == "2" and nnp == "1" and int(filters) >= 2 for mode, nnp, filters in seen.values()), seen
    assert journal(machine, SERVICE, priority="warning") == "", journal(machine, SERVICE)
    status, _, body = machine.curl(f"http://127.0.0.1/sumora/cgi-bin/{POOL}?a=3&b=4")
    assert (status, body) == (200, b"7")


def test_workers_that_cannot_start_fail_the_service(debs, machine, bed_figures):
    """Too few descriptors for a worker's loop (LimitNOFILE=6: the parent's
    fit, a worker's epoll and signalfd do not): the workers are started
    again after a growing pause, then the responder gives up and exits 1,
    never having said READY=1, and systemd sees the failure and restarts
    the service (Restart=on-failure), as it would any failed start."""
    systemd_bed.install_packages(machine, debs)
    dropin = machine.path(f"/etc/systemd/system/{SERVICE}.d/descriptors.conf")
    dropin.parent.mkdir(parents=True)
    dropin.write_text("[Service]\nLimitNOFILE=6\n")
    machine.run(["systemctl", "daemon-reload"])
    machine.run(["systemctl", "start", "--no-block", SERVICE])
    gave_up = wait_until(lambda: "giving up" in journal(machine, SERVICE, priority="err"), 40.0, 0.5)
    said = journal(machine, SERVICE)
    figure(bed_figures, f"workers that cannot start: {[l for l in said.splitlines() if 'giving up' in l or 'status=' in l][:3]}")
    assert gave_up, said[-3000:]
    for pause in ("in 1 s", "in 2 s", "in 4 s"):
        assert f"before it could serve; starting another {pause}" in said, said[-3000:]
    assert wait_until(lambda: "status=1/FAILURE" in journal(machine, SERVICE), 10.0, 0.2), journal(machine, SERVICE)[-3000:]
    assert wait_until(lambda: int(show(machine, SERVICE, "NRestarts")["NRestarts"]) >= 1, 10.0, 0.2), \
        show(machine, SERVICE, "NRestarts", "ActiveState")

