"""The images' init (container/init.cpp) outside a container: the order in
which it stops its servers, that it waits for every process of a server's
group (a worker left behind by its leader included) before stopping the
next, and its exit status. The servers are small Python programs that log
what happens to them.

  python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_init.py
"""
import os
import pathlib
import shlex
import signal
import subprocess
import sys
import time

import pytest

from harness.procs import wait_until

# A stand-in server: logs "NAME started", then on SIGINT "NAME stopping",
# leaves a worker behind that logs "NAME worker ended" LINGER seconds later,
# and exits EXIT. With END set it ends by itself after END seconds instead.
SERVER = r'''
import os, signal, sys, time
name, log, linger, code, end = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
def note(text):
    with open(log, "a") as f:
        f.write(f"{name} {text}\n")
def stop(signum, frame):
    note("stopping")
    if linger and os.fork() == 0:
        time.sleep(linger)
        note("worker ended")
        os._exit(0)
    sys.exit(code)
signal.signal(signal.SIGINT, stop)
note("started")
time.sleep(end if end else 60)
note("ended by itself")
sys.exit(code)
'''


@pytest.fixture
def init_command(build_dir):
    """The command that starts the build's init: in a cross build, under the
    emulator CTest names in SUMORA_EMULATOR (the stand-ins it starts are this
    machine's python3, which the emulator's exec runs natively)."""
    path = build_dir / "container/sumora_init"
    if not path.is_file():
        pytest.skip(f"no {path}: build the release tree first")
    return [*shlex.split(os.environ.get("SUMORA_EMULATOR", "")), str(path)]


@pytest.fixture
def run_init(init_command, tmp_path):
    """run_init(servers): init started with one stand-in per (name, linger,
    exit, end); gives (process, log path). Stopped in teardown."""
    started = []
    script = tmp_path / "server.py"
    script.write_text(SERVER)
    log = tmp_path / "log"

    def run(servers):
        argv = list(init_command)
        for n, (name, linger, code, end) in enumerate(servers):
            if n:
                argv.append("--")
            argv += [sys.executable, str(script), name, str(log), str(linger), str(code), str(end)]
        process = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True, start_new_session=True)
        started.append(process)
        assert wait_until(lambda: log.exists() and log.read_text().count("started") == len(servers), 10, 0.05)
        return process, log

    yield run
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)


def lines(log):
    return log.read_text().splitlines()


def test_stops_the_last_started_first_and_waits_for_its_workers(run_init):
    process, log = run_init([("back", 0, 0, 0), ("front", 1.0, 0, 0)])
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=15) == 0
    # Both start at once; the stop goes one server at a time.
    assert sorted(lines(log)[:2]) == ["back started", "front started"]
    assert lines(log)[2:] == ["front stopping", "front worker ended", "back stopping"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_either_signal_stops_gracefully(run_init, signum):
    process, log = run_init([("only", 0, 0, 0)])
    process.send_signal(signum)
    assert process.wait(timeout=15) == 0
    assert lines(log)[-1] == "only stopping"


@pytest.mark.parametrize("code, expected", [(0, 1), (3, 3)], ids=["ended-0", "ended-3"])
def test_a_server_that_ends_unasked_stops_the_others(run_init, code, expected):
    process, log = run_init([("back", 0, code, 0.5), ("front", 0, 0, 0)])
    assert process.wait(timeout=15) == expected
    assert lines(log)[2:] == ["back ended by itself", "front stopping"]
    assert f"back {log} 0 {code} 0.5 ended with status {code}" in process.stderr.read()


def test_status_of_a_server_killed_by_a_signal(run_init):
    process, log = run_init([("back", 0, 0, 0), ("front", 0, 0, 0)])
    # The stand-ins are the init's children; kill the front by its own PID.
    children = pathlib.Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split()
    front = max(int(pid) for pid in children)
    subprocess.run(["kill", "-KILL", str(front)], check=True)
    assert process.wait(timeout=15) == 128 + signal.SIGKILL
    assert lines(log)[-1] == "back stopping"


@pytest.mark.parametrize("argv", [[], ["--"], ["/bin/true", "--"], ["--", "/bin/true"]],
                         ids=["nothing", "only-separator", "empty-last", "empty-first"])
def test_usage(init_command, argv):
    done = subprocess.run([*init_command, *argv], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and done.stderr.startswith("usage: init")


def test_program_that_cannot_run(init_command, tmp_path):
    done = subprocess.run([*init_command, str(tmp_path / "missing")], capture_output=True, text=True, timeout=10)
    assert done.returncode == 127
    assert "cannot run" in done.stderr
