"""The responders as the FastCGI tests start them: through spawn-fcgi on a
Unix socket of their own, each the leader of its process group, stopped the
way systemd stops a service; and a pool of one responder per program.
"""
import os
import signal

from harness import leftovers, procs

# The programs by their path under the install folder.
PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")

# How long a responder may take to bind its socket, and to end after SIGTERM
# (it finishes requests already begun for at most 8 s).
START_TIMEOUT = 10.0
STOP_TIMEOUT = 12.0


def socket_folder():
    """A new private folder for Unix sockets, removed on the way out. A
    socket's path holds at most 107 bytes, which a deep build tree or
    pytest's own temporary folders can pass, so the folder is a short one in
    /tmp."""
    return leftovers.scratch_folder("sumora-fcgi-", dir="/tmp")


def children(pid):
    """The PIDs of the direct children of process pid, which the test
    started (a responder's workers)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def start_responder(groups, spawn_fcgi, program, socket, log, env=None):
    """Starts PROGRAM on a new Unix socket SOCKET through spawn-fcgi -n: the
    responder replaces spawn-fcgi, so the group's leader is the responder
    itself, and its standard output and error go to LOG (spawn-fcgi without
    -n forks and points them at /dev/null)."""
    return groups.start([spawn_fcgi, "-n", "-s", socket, "-M", "0600", "--", program],
                        log_path=log, env=env)


def end_responder(group, timeout=STOP_TIMEOUT):
    """Sends SIGTERM to the responder alone, as systemd's KillMode=mixed
    does (its workers are its own to stop), and gives its exit status, or
    None when it has not ended within timeout; then stops what is left of
    its group."""
    group.popen.send_signal(signal.SIGTERM)
    procs.wait_until(lambda: group.popen.poll() is not None, timeout)
    status = group.popen.poll()
    group.stop()
    return status


class Pool:
    """One responder per program, each on a socket at its program's path
    under a folder of sockets, so that `cgi-fcgi -bind -connect SOCKETS/NAME`
    reaches the responder of NAME."""

    def __init__(self, sockets, logs):
        self.sockets = sockets
        self.logs = logs
        self.groups = {}
        self.statuses = None

    def log_sizes(self):
        return {name: os.path.getsize(self.logs / self.log_name(name)) for name in PROGRAMS}

    @staticmethod
    def log_name(name):
        return name.replace("/", "-") + ".log"

    def written_since(self, sizes=None):
        """What each responder wrote to standard output or error after the
        sizes given (all it wrote when none are), for those that wrote."""
        written = {}
        for name in PROGRAMS:
            with open(self.logs / self.log_name(name), "rb") as f:
                f.seek((sizes or {}).get(name, 0))
                text = f.read()
            if text:
                written[name] = text.decode("utf-8", "replace")
        return written

    def stop(self):
        """Ends every responder (SIGTERM to each, then its group) and keeps
        their exit statuses; a second call does nothing."""
        if self.statuses is None:
            self.statuses = {name: end_responder(group) for name, group in self.groups.items()}
        return self.statuses
