"""The three web servers on Debian's stock configs, started in the test's
network namespace one at a time, and the pools of the socket units of
sumora-fastcgi, started as systemd would start them."""
import os
import pathlib
import shlex
import shutil
import subprocess

import pytest

from harness import procs
from package_lib import group_processes, sh


# ---------------------------------------------------------------------------
# The three servers on Debian's stock configs, with what the test enabled in
# them, each started in the namespace in a process group of its own. Their
# pid files, logs and runtime folders go under the test's scratch folder.

def apache_env(folder):
    """The environment apache2ctl gives Apache (Debian's envvars), with its
    runtime folders moved under folder, which are made as apache2ctl makes
    them (cgid's socket goes in run/socks)."""
    out = subprocess.run(["bash", "-c", "set +u; . /etc/apache2/envvars; env -0"], check=True,
                         capture_output=True, timeout=300).stdout.decode()
    env = dict(item.split("=", 1) for item in out.split("\0") if "=" in item)
    folder = pathlib.Path(folder)
    env.update(APACHE_RUN_DIR=f"{folder}/run", APACHE_LOCK_DIR=f"{folder}/lock", APACHE_LOG_DIR=f"{folder}/log",
               APACHE_PID_FILE=f"{folder}/run/apache2.pid")
    for sub in ("run/socks", "lock", "log"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    for sub in ("run/socks", "lock"):
        shutil.chown(folder / sub, user=env["APACHE_RUN_USER"])
    return env


def start_apache(site):
    """Apache with the stock apache2.conf and everything it includes
    (ports.conf, mods-enabled, conf-enabled, the default site), as
    apache2ctl would start it."""
    folder = site.work / "apache"
    return site.groups.start(site.ns.prefix() + ["apache2", "-DFOREGROUND"], env=apache_env(folder),
                        log_path=folder / "log" / "foreground.log")


def start_lighttpd(site):
    """lighttpd with the stock lighttpd.conf and its conf-enabled; only its
    pid file, log and upload folder are moved."""
    folder = site.work / "lighttpd"
    (folder / "uploads").mkdir(parents=True, exist_ok=True)
    conf = folder / "lighttpd.conf"
    conf.write_text(f'include "/etc/lighttpd/lighttpd.conf"\n'
                    f'server.pid-file    := "{folder}/lighttpd.pid"\n'
                    f'server.errorlog    := "{folder}/error.log"\n'
                    f'server.upload-dirs := ( "{folder}/uploads" )\n')
    # It opens its log after dropping to www-data.
    for path in [folder, *folder.rglob("*")]:
        shutil.chown(path, "www-data", "www-data")
    sh(["lighttpd", "-tt", "-f", conf])
    return site.groups.start(site.ns.prefix() + ["lighttpd", "-D", "-f", conf], log_path=folder / "foreground.log")


def start_nginx(site, http_lines=(), server_lines=()):
    """nginx with a test site of the lines given (the packaged snippets'
    includes), as a site of Debian's nginx would have them."""
    folder = site.work / "nginx"
    folder.mkdir(parents=True, exist_ok=True)
    http_block = "".join(f"    {line}\n" for line in http_lines)
    server_block = "".join(f"        {line}\n" for line in server_lines)
    conf = folder / "nginx.conf"
    conf.write_text(f"""user www-data;
worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{
    worker_connections 256;
}}
http {{
    include /etc/nginx/mime.types;
    access_log off;
{http_block}    server {{
        listen 127.0.0.1:80;
        server_name localhost;
{server_block}    }}
}}
""")
    return site.groups.start(site.ns.prefix() + ["nginx", "-e", folder / "error.log", "-c", conf, "-g", "daemon off;"],
                        log_path=folder / "foreground.log")


def config_tests(work):
    """Each server's own check of its stock config passes."""
    sh(["apache2", "-t"], env=apache_env(work / "apache-t"))
    sh(["lighttpd", "-tt", "-f", "/etc/lighttpd/lighttpd.conf"])
    sh(["nginx", "-t", "-q"])


def logs_of(folder):
    """The ends of every log under folder, for a failure's message."""
    text = []
    for path in sorted(pathlib.Path(folder).rglob("*.log")):
        lines = path.read_text(errors="replace").splitlines()[-20:]
        text.append(f"--- {path}\n" + "\n".join(lines))
    return "\n".join(text)


class Servers:
    """One server at a time, started on first use and kept while the tests
    ask for the same one. starters: {name: function(servers)}, each starting
    its processes in servers.groups and adding to servers.cleanups what must
    be undone when the server stops."""

    def __init__(self, ns, work, starters):
        self.ns, self.work, self.starters = ns, work, starters
        self.name = None
        self.groups = procs.Groups()
        self.cleanups = []
        # Every process the servers had when they were stopped.
        self.seen = {}

    def use(self, name):
        """The base URL of the site, served by the server name."""
        if self.name != name:
            self.stop()
            self.starters[name](self)
            self.name = name
            up = procs.wait_until(lambda: self.ns.call(procs.port_open, "127.0.0.1", 80), 15)
            if not up:
                log = logs_of(self.work / name)
                self.stop()
                pytest.fail(f"{name} did not start:\n{log}", pytrace=False)
        return BASE

    def stop(self):
        for group in self.groups.groups:
            self.seen.update(group_processes(group))
        self.groups.stop_all()
        while self.cleanups:
            self.cleanups.pop()()
        self.name = None


BASE = "http://127.0.0.1/sumora"


# ---------------------------------------------------------------------------
# The pools of the socket units, started as systemd would start them: the
# socket unit's ListenStream, SocketUser, SocketGroup, SocketMode and
# DirectoryMode made by spawn-fcgi, which puts the listening socket on
# descriptor 0 as StandardInput=socket does, and the service's ExecStart run
# on it with the environment and the user of the unit and its drop-ins.

UNITS = pathlib.Path("/lib/systemd/system")


def unit_files():
    service = [UNITS / "sumora-fcgi@.service", *sorted((UNITS / "sumora-fcgi@.service.d").glob("*.conf"))]
    return UNITS / "sumora-fcgi@.socket", service


def unit_values(files, key):
    """The values key is given in the unit files, in order; a line ended
    by a backslash goes on on the next."""
    values = []
    for path in files:
        lines = pathlib.Path(path).read_text().splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith(key + "="):
                value = line[len(key) + 1:]
                while value.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    value = value[:-1] + lines[i]
                values.append(value)
            i += 1
    return values


def unit_value(files, key):
    """The value that holds (the last one)."""
    values = unit_values(files, key)
    assert values, f"no {key}= in {', '.join(map(str, files))}"
    return values[-1]


def start_pool(groups, ns, name):
    """The pool of sumora-fcgi@NAME.socket (NAME with "/"), as systemd would
    start it on the first connection; gives its group and socket."""
    socket_unit, service_units = unit_files()
    listen = unit_value([socket_unit], "ListenStream").replace("%I", name)
    user = unit_value([socket_unit], "SocketUser")
    group = unit_value([socket_unit], "SocketGroup")
    mode = unit_value([socket_unit], "SocketMode")
    dirmode = int(unit_value([socket_unit], "DirectoryMode"), 8)
    run_user = unit_value(service_units, "User")
    run_group = unit_value(service_units, "Group")
    # Under systemd the responder takes its socket from LISTEN_FDS; spawn-fcgi
    # puts it on descriptor 0, which the responder takes just the same.
    argv = shlex.split(unit_value(service_units, "ExecStart").replace("%I", name))
    environment = [v.replace("%I", name) for v in unit_values(service_units, "Environment")]
    # The folders systemd makes for the socket, each with DirectoryMode.
    folder = pathlib.Path("/")
    for part in pathlib.Path(listen).parent.parts[1:]:
        folder = folder / part
        if not folder.is_dir():
            folder.mkdir(mode=dirmode)
            os.chmod(folder, dirmode)
    # spawn-fcgi gives a socket to root only as -U root, which it refuses:
    # the socket is made as the responders' and given to root at once,
    # before any server runs that could connect.
    owner = [] if user == "root" else ["-U", user]
    started = groups.start(ns.prefix() + ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", *environment,
                                          "spawn-fcgi", "-n", "-s", listen, "-M", mode, *owner, "-G", group,
                                          "-u", run_user, "-g", run_group, "--", *argv])
    assert procs.wait_for_path(listen), f"the pool of {name} made no socket at {listen}"
    shutil.chown(listen, user=user)
    return started, listen
