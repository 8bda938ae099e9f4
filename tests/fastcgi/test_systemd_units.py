"""The systemd socket and service units of deploy/systemd/, where systemd is
not the init system (a build machine, a container): systemd-analyze verify
and security on instances of them, with the install prefix of ExecStart= set
to the installed responders, and the service's ExecStart run for real with
the unit's environment and two workers. spawn-fcgi -n makes the listening
socket and puts it on descriptor 0, where systemd would pass it with
LISTEN_FDS. (tests/systemd/ runs the packaged units under systemd itself.)
"""
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from harness import fastcgi_peer, procs

from responders import children, end_responder, socket_folder, start_responder

INSTANCES = ("sumbare_query", "sumbare_body", "ajax-sumbare_either", "sumpage_query", "sumpage_body")
# The prefix the unit leaves to the admin (marked CHANGE in it).
SHIPPED_EXEC_START = "ExecStart=/srv/sumora/fcgi-bin/%I"
MAX_EXPOSURE = 2.0
ANALYZE_TIMEOUT = 60
WORKERS = 2


def with_prefix(text, fcgi_dir):
    """The service unit with ExecStart= under fcgi_dir. Fails unless the
    shipped line is there exactly once, so that a reworded unit is never
    checked with its own prefix."""
    found = text.count(SHIPPED_EXEC_START + "\n")
    assert found == 1, f"the service has {found} lines {SHIPPED_EXEC_START!r}, not one"
    return text.replace(SHIPPED_EXEC_START + "\n", f"ExecStart={fcgi_dir}/%I\n")


@pytest.fixture(scope="module")
def units(source_dir, fcgi_dir, tmp_path_factory):
    """A folder with the two templates (the service's prefix set) and a link
    per instance and kind, as an admin's /etc/systemd/system would hold."""
    shipped = source_dir / "deploy/systemd"
    folder = tmp_path_factory.mktemp("units")
    shutil.copy(shipped / "sumora-fcgi@.socket", folder)
    service = with_prefix((shipped / "sumora-fcgi@.service").read_text(), fcgi_dir)
    (folder / "sumora-fcgi@.service").write_text(service)
    for instance in INSTANCES:
        for kind in ("socket", "service"):
            os.symlink(f"sumora-fcgi@.{kind}", folder / f"sumora-fcgi@{instance}.{kind}")
    return folder


def test_shipped_exec_start(source_dir, fcgi_dir):
    """ExecStart= runs the responder itself, %I under the prefix the admin
    changes: the line the other tests set to the installed responders."""
    service = with_prefix((source_dir / "deploy/systemd/sumora-fcgi@.service").read_text(), fcgi_dir)
    assert re.findall(r"^ExecStart=(.*)$", service, re.M) == [f"{fcgi_dir}/%I"]


@pytest.fixture(scope="session")
def systemd_analyze():
    path = shutil.which("systemd-analyze")
    if path is None:
        pytest.skip("systemd-analyze is not installed (Debian: systemd), the units are not checked")
    return path


def analyze(systemd_analyze, units, *args):
    return subprocess.run([systemd_analyze, *args], cwd=units, capture_output=True, text=True,
                          timeout=ANALYZE_TIMEOUT, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("instance", INSTANCES, ids=INSTANCES)
def test_verify(systemd_analyze, units, instance):
    """systemd-analyze verify on the socket and service of one instance:
    no message at all."""
    paths = [str(units / f"sumora-fcgi@{instance}.{kind}") for kind in ("socket", "service")]
    result = analyze(systemd_analyze, units, "verify", "--man=no", *paths)
    messages = (result.stdout + result.stderr).strip()
    assert result.returncode == 0 and not messages, \
        f"systemd-analyze verify (status {result.returncode}) says:\n{messages}"


def test_security_exposure(systemd_analyze, units):
    result = analyze(systemd_analyze, units, "security", "--offline=yes", f"--threshold={int(MAX_EXPOSURE * 10)}",
                     "sumora-fcgi@sumbare_query.service")
    output = result.stdout + result.stderr
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", output)
    assert found, f"systemd-analyze security (status {result.returncode}) gave no exposure:\n{output[-2000:]}"
    assert float(found.group(1)) <= MAX_EXPOSURE and result.returncode == 0, \
        f"exposure {found.group(1)} is above {MAX_EXPOSURE}:\n{output[-2000:]}"


def unit_settings(units, key):
    service = (units / "sumora-fcgi@.service").read_text()
    return re.findall(rf"^{key}=(.*)$", service, re.M)


@pytest.fixture
def exec_start(units, spawn_fcgi, cgi_fcgi, tmp_path):
    """The service's ExecStart= as systemd would run it for the instance
    sumbare_query (%I), with the unit's Environment= lines and two workers.
    Stopped, its group with it, at teardown."""
    commands = unit_settings(units, "ExecStart")
    assert len(commands) == 1, f"the service has {len(commands)} ExecStart= lines"
    command = commands[0].replace("%I", "sumbare_query")
    assert os.access(command, os.X_OK), f"ExecStart= names no responder: {command}"
    env = dict(os.environ)
    for setting in unit_settings(units, "Environment"):
        name, _, value = setting.partition("=")
        env[name] = value
    env["SUMORA_FCGI_WORKERS"] = str(WORKERS)
    groups = procs.Groups()
    with socket_folder() as sockets:
        try:
            socket = sockets / "sumbare_query.sock"
            group = start_responder(groups, spawn_fcgi, command, socket, tmp_path / "responder.log", env=env)
            # A worker confines itself once it has told its parent it serves:
            # before that, a worker killed is one that failed to start.
            assert procs.wait_until(lambda: len(children(group.pid)) == WORKERS and
                                    all(confined(w) for w in children(group.pid)), 5.0), \
                f"the responder did not start {WORKERS} serving workers: {group.log()}"
            yield Responder(group, socket, cgi_fcgi)
        finally:
            groups.stop_all()


def confined(pid):
    """Whether process pid runs under its seccomp filter."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(line.split() == ["Seccomp:", "2"] for line in f)
    except (FileNotFoundError, ProcessLookupError):
        return False


class Responder:
    def __init__(self, group, socket, cgi_fcgi):
        self.group, self.socket, self.cgi_fcgi = group, socket, cgi_fcgi

    def workers(self):
        return children(self.group.pid)

    def answer(self, a):
        """The answer to a=A&b=1, through cgi-fcgi."""
        result = subprocess.run([self.cgi_fcgi, "-bind", "-connect", str(self.socket)],
                                env={"QUERY_STRING": f"a={a}&b=1"}, capture_output=True, timeout=10,
                                stdin=subprocess.DEVNULL)
        return result.stdout


def cgi_answer(cgi_dir, a):
    return subprocess.run([str(cgi_dir / "sumbare_query")], env={"QUERY_STRING": f"a={a}&b=1"},
                          capture_output=True, timeout=10, stdin=subprocess.DEVNULL).stdout


WANT = b"Content-type: text/html\nContent-length: 1\n\n4"


def test_exec_start_answers(exec_start, cgi_dir):
    assert exec_start.answer(3) == WANT
    assert cgi_answer(cgi_dir, 3) == WANT


def test_exec_start_restarts_killed_worker(exec_start):
    """A worker killed by PID is started again, the responder answers on,
    and its log names the death at warning priority (<4>, the journal's)."""
    victim = exec_start.workers()[0]
    os.kill(victim, signal.SIGKILL)
    replaced = procs.wait_until(lambda: (lambda w: len(w) == WORKERS and victim not in w)(exec_start.workers()),
                                5.0)
    assert replaced, f"the killed worker {victim} was not started again: workers {exec_start.workers()}"
    for _ in range(4):
        assert exec_start.answer(3) == WANT
    assert re.search(r"^<4>worker .* signal 9", exec_start.group.log(), re.M), \
        f"the killed worker is not in the log at warning priority:\n{exec_start.group.log()}"


def test_exec_start_sigterm_ends_all(exec_start):
    """SIGTERM to the responder alone (KillMode=mixed) ends it with status 0
    and all its workers with it."""
    workers = exec_start.workers()
    assert exec_start.answer(3) == WANT
    status = end_responder(exec_start.group)
    assert status == 0, f"SIGTERM ended the responder with status {status}:\n{exec_start.group.log()}"
    outlived = [pid for pid in workers if procs.process_alive(pid)]
    assert not outlived, f"workers {outlived} outlived SIGTERM"


def test_exec_start_sigterm_finishes_a_request_begun(exec_start):
    """SIGTERM while a request is half sent: the responder does not end
    until it has answered it, then ends with status 0 (systemd's stop, a
    restart under load, waits for the requests in flight)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        client.connect(str(exec_start.socket))
        params = b"\x0c\x07QUERY_STRINGa=3&b=4"
        client.sendall(fastcgi_peer.record(fastcgi_peer.BEGIN_REQUEST, 1, b"\x00\x01\x00\x00\x00\x00\x00\x00")
                       + fastcgi_peer.record(fastcgi_peer.PARAMS, 1, params))
        exec_start.group.popen.send_signal(signal.SIGTERM)
        # Half the request is in, the stop has begun: it must still run.
        stopped = procs.wait_until(lambda: exec_start.group.popen.poll() is not None, 1.0)
        assert not stopped, f"the responder ended with a request half sent:\n{exec_start.group.log()}"
        client.sendall(fastcgi_peer.record(fastcgi_peer.PARAMS, 1) + fastcgi_peer.record(fastcgi_peer.STDIN, 1))
        answer = b""
        while b"\x01\x03\x00\x01" not in answer:  # END_REQUEST
            chunk = client.recv(4096)
            assert chunk, f"the connection closed before the answer: {answer!r}"
            answer += chunk
    assert b"Content-length: 1\n\n7" in answer, answer
    assert procs.wait_until(lambda: exec_start.group.popen.poll() is not None, 12.0), "still running after its answer"
    assert exec_start.group.popen.returncode == 0, exec_start.group.log()
