"""A test bed of N Sumora hosts behind HAProxy on this one machine.

Each host is a network namespace with one veth link to a bridge of the bed's
own, running lighttpd over one shared copy of the installed stage: in "cgi"
mode from deploy/lighttpd.conf (a CGI program per request), in "fastcgi"
mode from deploy/lighttpd-fastcgi.conf (its bin-path pools of resident
responders). In "image" mode a host runs a container of a Sumora image
instead (podman run --network ns:/run/netns/HOST), which serves on the
host's address and port 8080 as lighttpd does in the other modes. HAProxy
runs in the root namespace with deploy/haproxy.cfg, its server lines filled
in, and listens on loopback only; its runtime API (a stats socket of admin
level in the bed's folder) lets a test drain a host or bring one in.

The hosts' addresses come from one /24 of the benchmarking range
198.18.0.0/15; the whole range is made unreachable in the root namespace, so
nothing of it can leave the machine except over the bridge's own, more
specific route. Namespace, bridge and veth names carry a token drawn for this
bed, so that beds of parallel runs never meet, and down() removes all of it
whatever state up() got to.

Used by the tests (tests/haproxy/conftest.py) and, through the command line
below, by bench/haproxy_scaling:

  python3 tests/harness/testbed.py run --stage STAGE --hosts N [--mode cgi|fastcgi]
      [--host-cpus 0,1,..] [--haproxy-cpus LIST] -- COMMAND...
          brings the bed up, runs COMMAND with TESTBED_URL, TESTBED_STATS_URL,
          TESTBED_HAPROXY_PID and TESTBED_SITE in its environment, and takes
          the bed down again (also when COMMAND fails or the run is
          interrupted); exits with COMMAND's status
  python3 tests/harness/testbed.py stat NAME FIELD
          one field of HAProxy's CSV stats for server NAME (or BACKEND) of
          the bed at $TESTBED_STATS_URL
  python3 tests/harness/testbed.py require
          prints why the bed cannot run here and exits 77, or exits 0
"""
import sys
import pathlib

if __package__ in (None, ""):
    # Run as a script: its own folder must not shadow the standard library
    # (harness/http.py), the suite's folder gives the harness package.
    sys.path[0] = str(pathlib.Path(__file__).resolve().parent.parent)

import argparse
import csv
import fcntl
import io
import ipaddress
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import http  # noqa: E402
from harness.leftovers import start_time  # noqa: E402
from harness.procs import Groups, free_port, process_alive, wait_until  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
DEPLOY_DIR = SOURCE_DIR / "deploy"
RANGE = ipaddress.ip_network("198.18.0.0/15")
# Beds of this code pick their /24 one at a time, so that two never take the
# same one.
SUBNET_LOCK = "/run/lock/sumora-testbed.lock"
HOST_PORT = 8080
TOOLS = ("ip", "haproxy", "lighttpd", "curl", "openssl", "taskset", "unshare")


class BedError(Exception):
    """The bed could not be brought up as asked."""


def require():
    """Why the bed cannot run on this machine, or None when it can."""
    if os.geteuid() != 0:
        return "not root: the HAProxy test bed makes network namespaces and a bridge"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed: the HAProxy test bed needs it"
    probe = f"sumora-probe-{secrets.token_hex(4)}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=10)
    if made.returncode != 0:
        return f"ip netns add fails here: {made.stderr.decode(errors='replace').strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=10)
    return None


def ip(*args, check=True, namespace=None):
    argv = ["ip"] + (["-n", namespace] if namespace else []) + [str(a) for a in args]
    done = subprocess.run(argv, capture_output=True, timeout=20)
    if check and done.returncode != 0:
        raise BedError(f"{' '.join(argv)}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode()


def write_sysctl(path, value):
    with open(path, "w") as f:
        f.write(value)


def replace_exactly(text, old, new, count, what):
    """text with old replaced by new; fails unless old occurs exactly count
    times, so that a reworded config line cannot leave a default in place."""
    found = text.count(old)
    if found != count:
        raise BedError(f"{what}: '{old}' occurs {found} times, want {count}")
    return text.replace(old, new)


def sub_exactly(text, pattern, new, count, what):
    result, found = re.subn(pattern, new, text, flags=re.M)
    if found != count:
        raise BedError(f"{what}: /{pattern}/ matched {found} times, want {count}")
    return result


class Bed:
    """One bed. up() brings it up, down() removes everything it made; use
    it as a context manager so that down() always runs."""

    def __init__(self, stage, hosts, mode="cgi", cert_key="ec", ocsp=False, host_cpus=None,
                 haproxy_cpus=None, image=None, podman_flags=(), started=None, figures_from_bridge=False):
        """image and podman_flags (what `podman run` needs besides the name,
        the network and the image) are for "image" mode. started: the hosts
        up() starts (default all); the others' server lines are disabled
        (MAINT) until the test starts them and sets them ready.
        figures_from_bridge: FastCGI hosts let the bed's bridge address (this
        machine's side) read their figures too, as an operator lets their
        Prometheus."""
        if mode not in ("cgi", "fastcgi", "image"):
            raise BedError(f"mode is {mode!r}, not cgi, fastcgi or image")
        if (mode == "image") != (image is not None):
            raise BedError("an image is given in image mode and only there")
        self.stage = pathlib.Path(stage) if stage else None
        self.count = hosts
        self.mode = mode
        self.image = image
        self.podman_flags = [str(f) for f in podman_flags]
        self.started = list(started) if started is not None else list(range(1, hosts + 1))
        self.containers = []
        self.cert_key = cert_key
        self.ocsp = ocsp
        self.host_cpus = host_cpus
        self.figures_from_bridge = figures_from_bridge
        self.haproxy_cpus = haproxy_cpus
        self.token = secrets.token_hex(3)
        self.groups = Groups()
        self.host_group = {}
        self.haproxy = None
        self.namespaces = []
        self.veths = []
        self.bridge = None
        self.route = None
        self.work = None
        self.net = None

    # Names and addresses -------------------------------------------------
    def ns(self, i):
        return f"sumora-{self.token}-h{i}"

    def addr(self, i):
        return str(self.net.network_address + 10 + i)

    def host_url(self, i):
        return f"http://{self.addr(i)}:{HOST_PORT}"

    @property
    def responder(self):
        return str(self.site / "fcgi-bin/sumbare_query")

    # Up and down ---------------------------------------------------------
    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=f"sumora-bed-{self.token}-"))
        os.chmod(self.work, 0o755)
        # One install that every host serves, readable by www-data (an image
        # brings its own).
        self.site = self.work / "site"
        if self.mode != "image":
            shutil.copytree(self.stage, self.site, symlinks=True)
        if self.mode == "fastcgi" and not (self.site / "fcgi-bin").is_dir():
            raise BedError(f"{self.stage} has no fcgi-bin: build with SUMORA_FASTCGI=ON")
        self._save_state()
        self._network()
        for i in range(1, self.count + 1):
            self._host_network(i)
            if self.mode != "image":
                self._host_render(i)
        for i in self.started:
            self.host_start(i)
        for i in self.started:
            if not self.host_answers_within(i, 30):
                raise BedError(f"host {i} did not come up\n{self.logs()}")
            if self.mode == "fastcgi" and not self.host_runs(i, self.responder):
                raise BedError(f"host {i} answers, but runs no sumbare_query responder")
        self._haproxy_start()
        for i in range(1, self.count + 1):
            self.wait_host_status(i, "UP" if i in self.started else "MAINT", 20)

    def _network(self):
        self.bridge = f"sbr{self.token}"
        self._save_state()
        fd = os.open(SUBNET_LOCK, os.O_CREAT | os.O_RDWR, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            reap_stale()
            self.net = self._pick_subnet()
            octet = self.net.network_address.packed[2]
            # The guard route: any address of the range not on the bridge is
            # unreachable. Its metric is this bed's own, so that parallel
            # beds each delete only theirs.
            route = ["unreachable", str(RANGE), "metric", str(5000 + octet)]
            ip("route", "add", *route)
            self.route = route
            self._save_state()
            ip("link", "add", self.bridge, "type", "bridge")
            write_sysctl(f"/proc/sys/net/ipv6/conf/{self.bridge}/disable_ipv6", "1")
            ip("addr", "add", f"{self.net.network_address + 1}/24", "dev", self.bridge)
            ip("link", "set", self.bridge, "up")
        finally:
            os.close(fd)

    def _save_state(self):
        """What the bed made so far and whose it is, in its folder, so that a
        later bed can remove it should this run be killed outright (SIGKILL,
        a CTest timeout) before down() could run."""
        state = {"owner": os.getpid(), "owner_start": start_time(os.getpid()), "namespaces": self.namespaces,
                 "veths": self.veths, "bridge": self.bridge, "route": self.route, "containers": self.containers,
                 "groups": [(g.pid, start_time(g.pid)) for g in self.groups.groups]}
        (self.work / "bed.json.new").write_text(json.dumps(state))
        os.replace(self.work / "bed.json.new", self.work / "bed.json")

    def _pick_subnet(self):
        """A /24 of the range that no address or route of this machine uses."""
        start = secrets.randbelow(200)
        for attempt in range(200):
            octet = (start + attempt) % 200 + 10
            net = ipaddress.ip_network(f"198.18.{octet}.0/24")
            if ip("-4", "route", "show", "table", "all", "root", net, check=False).strip():
                continue
            if ip("-4", "addr", "show", "to", net, check=False).strip():
                continue
            return net
        raise BedError("no free /24 in 198.18.0.0/15")

    def _host_network(self, i):
        ns, veth = self.ns(i), f"svh{self.token}-{i}"
        # Each name is written down before the thing is made, so that a run
        # killed at any point leaves a list that covers all it made.
        self.namespaces.append(ns)
        self.veths.append(veth)
        self._save_state()
        ip("netns", "add", ns)
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"],
                       check=True, timeout=10)
        ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns)
        write_sysctl(f"/proc/sys/net/ipv6/conf/{veth}/disable_ipv6", "1")
        ip("link", "set", veth, "master", self.bridge, "up")
        ip("addr", "add", f"{self.addr(i)}/24", "dev", "eth0", namespace=ns)
        ip("link", "set", "lo", "up", namespace=ns)
        ip("link", "set", "eth0", "up", namespace=ns)

    def _host_render(self, i):
        """The shipped lighttpd config of the bed's mode with this host's
        install, runtime folder and address filled in."""
        run = self.work / f"host{i}"
        run.mkdir()
        # lighttpd opens its log, and in FastCGI mode makes the responders'
        # sockets, after switching user.
        shutil.chown(run, "www-data")
        name = "lighttpd.conf" if self.mode == "cgi" else "lighttpd-fastcgi.conf"
        text = (DEPLOY_DIR / name).read_text()
        text = replace_exactly(text, '"/srv/sumora"', f'"{self.site}"', 1, name)
        text = replace_exactly(text, '"/run/sumora"', f'"{run}"', 1, name)
        text = sub_exactly(text, r'^server\.bind( *)= "127\.0\.0\.1"', f'server.bind\\1= "{self.addr(i)}"', 1, name)
        if self.figures_from_bridge:
            bridge = str(self.net.network_address + 1).replace(".", "\\.")
            text = replace_exactly(text, r'"^(127\.0\.0\.1|::1)$"', rf'"^(127\.0\.0\.1|::1|{bridge})$"', 1, name)
        (run / "lighttpd.conf").write_text(text)

    def container(self, i):
        """The name of host i's container (image mode)."""
        return f"sumora-{self.token}-h{i}"

    def host_start(self, i):
        """Host i in a process group of its own, so that one signal to the
        group reaches lighttpd and every program it runs (the CGI programs or
        the responders it started). In image mode, a container of the image
        in host i's network namespace."""
        if self.mode == "image":
            self._container_start(i)
            return
        argv = ["ip", "netns", "exec", self.ns(i), "lighttpd", "-D", "-f", self.work / f"host{i}/lighttpd.conf"]
        if self.host_cpus:
            argv = ["taskset", "-c", str(self.host_cpus[i - 1])] + argv
        self.host_group[i] = self.groups.start(argv, log_path=self.work / f"host{i}/stdout.log")
        self._save_state()

    def _container_start(self, i):
        name = self.container(i)
        # Written down before it is made, as the namespaces are.
        self.containers.append(name)
        self._save_state()
        remove_containers([name])
        done = subprocess.run(["podman", "run", "-d", "--name", name, *self.podman_flags,
                               "--network", f"ns:/run/netns/{self.ns(i)}", self.image],
                              capture_output=True, text=True, timeout=180)
        if done.returncode != 0:
            raise BedError(f"podman run {name} failed ({done.returncode}): {done.stderr.strip()[:800]}")

    def host_answers_within(self, i, timeout):
        """Whether host i answers 1 + 1 with exactly 2 within timeout seconds."""
        return wait_until(lambda: self._host_answers(i), timeout, 0.05)

    def _host_answers(self, i):
        try:
            return http.request(f"{self.host_url(i)}/cgi-bin/sumbare_query?1&1", timeout=1).body == b"2"
        except (OSError, http.HttpError):
            return False

    def host_pids(self, i):
        """The processes in host i's network namespace: all of them are the
        bed's."""
        done = subprocess.run(["ip", "netns", "pids", self.ns(i)], capture_output=True, timeout=10)
        return [int(p) for p in done.stdout.split()]

    def host_runs(self, i, program):
        """Whether a process of host i runs program (a path)."""
        for pid in self.host_pids(i):
            try:
                if os.readlink(f"/proc/{pid}/exe") == str(program):
                    return True
            except OSError:
                pass
        return False

    def host_sigkill(self, i):
        """SIGKILL to host i's whole group, without waiting: the moment a
        host dies."""
        group = self.host_group.get(i)
        if group:
            group.send(signal.SIGKILL)

    def host_kill(self, i):
        """SIGKILL host i's group and wait until all of it is gone."""
        group = self.host_group.pop(i, None)
        if group:
            group.stop(timeout=5, sig=signal.SIGKILL)
            self.groups.groups.remove(group)

    def link_down(self, i):
        ip("link", "set", "eth0", "down", namespace=self.ns(i))

    def link_up(self, i):
        ip("link", "set", "eth0", "up", namespace=self.ns(i))

    # HAProxy ---------------------------------------------------------------
    def _certificate(self):
        """A CA of this bed's own and a certificate it signs for 127.0.0.1,
        valid for a day, naming an OCSP responder on loopback. HAProxy gets
        the certificate and its key in sumora.pem and the CA beside it as
        sumora.pem.issuer, as OCSP stapling wants; clients get the CA."""
        d = self.work
        self.ocsp_port = free_port()
        self.serial = secrets.token_hex(16).upper()
        key = ["-newkey", "rsa:2048"] if self.cert_key == "rsa" else \
            ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]

        def openssl(*args):
            done = subprocess.run(["openssl", *map(str, args)], capture_output=True, timeout=60)
            if done.returncode != 0:
                raise BedError(f"openssl {args[0]}: {done.stderr.decode(errors='replace')}")

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=Sumora test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature",
                "-keyout", d / "ca.key", "-out", d / "ca.crt")
        openssl("req", "-new", *key, "-nodes", "-subj", "/CN=sumora.test", "-keyout", d / "sumora.key",
                "-out", d / "sumora.csr")
        (d / "sumora.ext").write_text(
            "subjectAltName=IP:127.0.0.1,DNS:sumora.test\nextendedKeyUsage=serverAuth\n"
            f"authorityInfoAccess=OCSP;URI:http://127.0.0.1:{self.ocsp_port}/\n")
        openssl("x509", "-req", "-in", d / "sumora.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key",
                "-set_serial", f"0x{self.serial}", "-days", "1", "-extfile", d / "sumora.ext",
                "-out", d / "sumora.crt")
        (d / "sumora.pem").write_bytes((d / "sumora.crt").read_bytes() + (d / "sumora.key").read_bytes())
        shutil.copy(d / "ca.crt", d / "sumora.pem.issuer")
        self.cacert = d / "ca.crt"
        if self.ocsp:
            self._ocsp()

    def _ocsp(self):
        """The CA's OCSP responder answers once, inside a network namespace of
        its own where 127.0.0.1 reaches nothing else (openssl's responder
        listens on every address), and deploy/haproxy-ocsp.sh fetches its
        answer there into sumora.pem.ocsp, as it does on a real machine from
        the CA's responder."""
        d = self.work
        end = subprocess.run(["openssl", "x509", "-in", d / "sumora.crt", "-noout", "-enddate"],
                             capture_output=True, text=True, check=True, timeout=10).stdout
        expiry = time.strftime("%y%m%d%H%M%SZ",
                               time.strptime(end.strip().split("=", 1)[1], "%b %d %H:%M:%S %Y %Z"))
        (d / "ocsp-index.txt").write_text(f"V\t{expiry}\t\t{self.serial}\tunknown\t/CN=sumora.test\n")
        script = r'''
            ip link set lo up
            timeout 20 openssl ocsp -index "$1/ocsp-index.txt" -port "$2" -rsigner "$1/ca.crt" \
                -rkey "$1/ca.key" -CA "$1/ca.crt" -ndays 7 -nrequest 1 >"$1/ocsp-responder.log" 2>&1 &
            responder=$!
            for _ in $(seq 1 50); do grep -q waiting "$1/ocsp-responder.log" && break; sleep 0.1; done
            status=0
            sh "$3" --no-reload "$1/sumora.pem" || status=$?
            kill "$responder" 2>/dev/null
            wait "$responder"
            exit "$status"'''
        done = subprocess.run(["unshare", "--net", "bash", "-c", script, "_", d, str(self.ocsp_port),
                               DEPLOY_DIR / "haproxy-ocsp.sh"], capture_output=True, timeout=60,
                              start_new_session=True)
        if done.returncode != 0 or not (d / "sumora.pem.ocsp").is_file():
            raise BedError(f"the OCSP response was not fetched: {done.stdout.decode(errors='replace')}"
                           f"{done.stderr.decode(errors='replace')}")

    def _haproxy_render(self):
        """The shipped HAProxy config with loopback ports, this bed's
        certificate, its hosts as server lines (those not started yet
        disabled) and the runtime API on a socket in the bed's folder."""
        name = "haproxy.cfg"
        text = (DEPLOY_DIR / name).read_text()
        servers = "".join(f"    server host{i} {self.addr(i)}:{HOST_PORT}"
                          f"{'' if i in self.started else ' disabled'}\n" for i in range(1, self.count + 1))
        # The first example server line becomes the bed's hosts, the others go.
        lines = iter([servers])
        text = sub_exactly(text, r"^[ \t]*server .*# CHANGE\n", lambda m: next(lines, ""), 2, name)
        text = replace_exactly(text, "bind 127.0.0.1:8080 ", f"bind 127.0.0.1:{self.http_port} ", 1, name)
        text = replace_exactly(text, "bind :443 ssl crt /etc/haproxy/certs/sumora.pem ",
                               f"bind 127.0.0.1:{self.tls_port} ssl crt {self.work}/sumora.pem ", 1, name)
        text = replace_exactly(text, "bind 127.0.0.1:8404 ", f"bind 127.0.0.1:{self.stats_port} ", 1, name)
        # Made as root before HAProxy gives root up; only root may use it.
        text = replace_exactly(text, "\nglobal\n",
                               f"\nglobal\n    stats socket {self.work}/haproxy.sock mode 600 level admin\n", 1, name)
        # Every address HAProxy may send to is on loopback or on this bed.
        for found in set(re.findall(r"\b\d+\.\d+\.\d+\.\d+\b", text)):
            if found != "127.0.0.1" and ipaddress.ip_address(found) not in self.net:
                raise BedError(f"the rendered haproxy.cfg names {found}, outside the bed")
        self.cfg = self.work / "haproxy.cfg"
        self.cfg.write_text(text)

    def _haproxy_start(self):
        self.http_port, self.tls_port, self.stats_port = free_port(), free_port(), free_port()
        self._certificate()
        self._haproxy_render()
        checked = subprocess.run(["haproxy", "-q", "-c", "-f", self.cfg], capture_output=True, timeout=30)
        if checked.returncode != 0:
            raise BedError(f"haproxy -c: {checked.stdout.decode()}{checked.stderr.decode()}")
        argv = ["haproxy", "-db", "-f", self.cfg]
        if self.haproxy_cpus:
            argv = ["taskset", "-c", self.haproxy_cpus] + argv
        self.haproxy = self.groups.start(argv, log_path=self.work / "haproxy.log")
        self._save_state()
        self.url = f"http://127.0.0.1:{self.http_port}"
        self.tls_url = f"https://127.0.0.1:{self.tls_port}"
        self.stats_url = f"http://127.0.0.1:{self.stats_port}/stats"
        if not wait_until(lambda: self.stats() is not None, 10, 0.1):
            raise BedError(f"haproxy did not come up\n{self.logs()}")

    def stats(self):
        """HAProxy's CSV stats as a list of dicts, or None when they cannot be
        read."""
        return read_stats(self.stats_url)

    def stat(self, name, field):
        """field (a column of HAProxy's CSV stats: status, stot, wretr,
        check_status, ...) of server name in the Sumora backend (BACKEND for
        the backend's own totals)."""
        return stat_of(self.stats(), name, field)

    def host_stat(self, i, field):
        return self.stat(f"host{i}", field)

    def wait_host_status(self, i, want, timeout=10):
        """Waits until HAProxy reports host i as want (UP, DOWN, ...); fails
        after timeout seconds."""
        if not self.host_status_within(i, want, timeout):
            raise BedError(f"host {i} is {self.host_stat(i, 'status')!r} after {timeout}s, not {want}")

    def host_status_within(self, i, want, timeout):
        return wait_until(lambda: self.host_stat(i, "status") == want, timeout, 0.05)

    def admin(self, command):
        """One command to HAProxy's runtime API; gives its answer. An answer
        other than empty (what a done `set server` gives) fails."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(str(self.work / "haproxy.sock"))
            s.sendall(command.encode() + b"\n")
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        answer = b"".join(chunks).decode(errors="replace").strip()
        if answer:
            raise BedError(f"haproxy runtime API: {command!r} answered {answer!r}")
        return answer

    def set_host_state(self, i, state):
        """Host i's administrative state in HAProxy: ready (in the pool),
        drain (no new requests, those in flight finish) or maint."""
        self.admin(f"set server sumora_hosts/host{i} state {state}")

    def logs(self):
        out = []
        if self.work:
            for log in [self.work / "haproxy.log"] + sorted(self.work.glob("host*/*.log")):
                if log.is_file() and log.stat().st_size:
                    out.append(f"--- {log}\n" + "\n".join(log.read_text(errors="replace").splitlines()[-20:]))
        for name in self.containers:
            done = subprocess.run(["podman", "logs", name], capture_output=True, text=True, timeout=60)
            text = (done.stdout + done.stderr).strip()
            if text:
                out.append(f"--- container {name}\n" + "\n".join(text.splitlines()[-20:]))
        return "\n".join(out)

    def down(self):
        """Everything up() made, in reverse, whatever state it got to. Safe to
        call twice."""
        remove_containers(self.containers)
        self.containers = []
        self.groups.stop_all(timeout=5)
        self.host_group.clear()
        self.haproxy = None
        remove_network(self.namespaces, self.veths, self.bridge, self.route)
        self.namespaces, self.veths, self.bridge, self.route = [], [], None, None
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    @staticmethod
    def _ns_pids(ns):
        done = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, timeout=10)
        pids = [int(p) for p in done.stdout.split()]
        return [p for p in pids if process_alive(p)]


def remove_containers(names):
    # One at a time: podman stops at the first name it cannot remove.
    for name in names:
        subprocess.run(["podman", "rm", "-f", "-i", "-t", "0", name], capture_output=True, timeout=120)


def remove_network(namespaces, veths, bridge, route):
    for ns in reversed(namespaces):
        # Anything still running in the namespace is the bed's.
        for pid in Bed._ns_pids(ns):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        ip("netns", "del", ns, check=False)
    for veth in veths:
        ip("link", "del", veth, check=False)
    if bridge:
        ip("link", "del", bridge, check=False)
    if route:
        ip("route", "del", *route, check=False)


def reap_stale():
    """Removes the beds whose run was killed before it could take them down:
    those whose folder names an owner process that no longer runs. Beds of
    live runs are left alone."""
    for state_file in pathlib.Path(tempfile.gettempdir()).glob("sumora-bed-*/bed.json"):
        try:
            state = json.loads(state_file.read_text())
        except (OSError, ValueError):
            continue
        owner_start = start_time(state.get("owner"))
        if owner_start is not None and owner_start == state.get("owner_start"):
            continue
        # Its HAProxy and hosts, each the leader of its group, when the
        # leader is still the process the bed started.
        for pid, started in state.get("groups", []):
            if started is not None and start_time(pid) == started:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        remove_containers(state.get("containers", []))
        remove_network(state.get("namespaces", []), state.get("veths", []), state.get("bridge"),
                       state.get("route"))
        shutil.rmtree(state_file.parent, ignore_errors=True)


def read_stats(stats_url):
    try:
        answer = http.request(stats_url + ";csv", timeout=2)
    except (OSError, http.HttpError):
        return None
    if answer.status != 200:
        return None
    text = answer.body.decode()
    return list(csv.DictReader(io.StringIO(text.lstrip("# "))))


def stat_of(rows, name, field):
    for row in rows or ():
        if row.get("pxname") == "sumora_hosts" and row.get("svname") == name:
            return row.get(field)
    return None


def main(argv):
    parser = argparse.ArgumentParser(prog="testbed.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run a command with a bed up")
    run.add_argument("--stage", required=True)
    run.add_argument("--hosts", type=int, required=True)
    run.add_argument("--mode", default="cgi", choices=("cgi", "fastcgi"))
    run.add_argument("--host-cpus", default="", help="host I runs on the I-th core of this list")
    run.add_argument("--haproxy-cpus", default="", help="a taskset core list for HAProxy")
    run.add_argument("cmd", nargs=argparse.REMAINDER)
    stat = sub.add_parser("stat", help="one field of the stats at $TESTBED_STATS_URL")
    stat.add_argument("name")
    stat.add_argument("field")
    sub.add_parser("require", help="exit 77 with the reason when the bed cannot run here")
    args = parser.parse_args(argv)

    if args.command == "require":
        reason = require()
        if reason:
            print(f"SKIP: {reason}")
            return 77
        return 0
    if args.command == "stat":
        value = stat_of(read_stats(os.environ["TESTBED_STATS_URL"]), args.name, args.field)
        if value is None:
            print(f"no stats field {args.field} for {args.name}", file=sys.stderr)
            return 1
        print(value)
        return 0

    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        parser.error("run needs a command after --")

    # SIGTERM and SIGHUP end the run like Ctrl-C: the bed comes down.
    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    bed = Bed(args.stage, args.hosts, args.mode,
              host_cpus=args.host_cpus.split(",") if args.host_cpus else None,
              haproxy_cpus=args.haproxy_cpus or None)
    try:
        with bed:
            env = dict(os.environ, TESTBED_URL=bed.url, TESTBED_STATS_URL=bed.stats_url,
                       TESTBED_HAPROXY_PID=str(bed.haproxy.pid), TESTBED_SITE=str(bed.site))
            child = subprocess.Popen(cmd, env=env)
            try:
                return child.wait()
            finally:
                if child.poll() is None:
                    child.terminate()
                    try:
                        child.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        child.kill()
                        child.wait(timeout=60)
    except BedError as error:
        print(f"testbed: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
