#!/usr/bin/python3
"""Starts one server kind of harness.servers over an installed stage for a
script (the benchmarks), and stops it again, its pools included, on
SIGTERM, SIGINT or SIGHUP, or when its stdin (a pipe) closes.

    serve.py KIND STAGE [--ready FILE] [--append LINE]... [--insert-before START FILE]...
             [--pool NAME:COUNT:PROGRAM]... [--pool-size N]

When the server answers, it prints "URL SITE RUN" on one line (and writes it
to FILE, made at once, with --ready): the base URL, the site (the stage's
copy it serves) and the runtime folder (logs, sockets, PID files).
    --append LINE            a line added at the end of the rendered config
    --insert-before START F  the text of file F put before the one line of
                             the config that starts with START (spaces
                             before it ignored); fails unless exactly one does
    --pool NAME:COUNT:PROG   a responder of fcgi-bin/PROG with COUNT worker
                             processes (SUMORA_FCGI_WORKERS), started by
                             spawn-fcgi as www-data on RUN/fcgi/NAME.sock as
                             deploy/spawn-fcgi-pool.sh starts one, beside the
                             kind's own, stopped with it
    --pool-size N            the kind's own pools' responders per program
In the appended and inserted text, /srv/sumora, /run/sumora and 8080 are
rendered as in the config.
"""
import argparse
import os
import pathlib
import select
import signal
import stat
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from harness import procs, servers, variants  # noqa: E402


def rendered(server, text):
    return (text.replace("/srv/sumora", str(server.site)).replace("/run/sumora", str(server.run))
            .replace("8080", str(server.port)))


def insert_before(server, start, text):
    def change(config):
        lines = config.split("\n")
        at = [i for i, line in enumerate(lines) if line.lstrip().startswith(start)]
        if len(at) != 1:
            raise variants.VariantError(f"{len(at)} lines start with {start!r}, want 1")
        lines[at[0]:at[0]] = rendered(server, text).rstrip("\n").split("\n")
        return "\n".join(lines)
    return change


def append(server, lines):
    """Lines a benchmark adds at the end of the config (Apache, lighttpd: a
    later directive wins)."""
    def change(config):
        return config.rstrip("\n") + "\n" + "\n".join(rendered(server, line) for line in lines) + "\n"
    return change


class ExtraPools:
    """Pools a script asked for, started once the kind's processes are."""

    def __init__(self, requests):
        # Each "NAME:COUNT:PROGRAM".
        self.pools = [request.split(":") for request in requests]

    def start(self, server):
        if not self.pools:
            return
        server.give_run_to_www_data()
        fcgi = server.run / "fcgi"
        fcgi.mkdir(exist_ok=True)
        os.chown(fcgi, *servers.www_data_ids())
        for name, count, program in self.pools:
            pidfile = fcgi / f"{name}.pid"
            group = server.groups.start(
                ["spawn-fcgi", "-s", fcgi / f"{name}.sock", "-M", "0660", "-u", "www-data", "-g", "www-data",
                 "-U", "www-data", "-G", "www-data", "-P", pidfile, "--",
                 server.site / "fcgi-bin" / program], log_path=str(server.run / "spawn-fcgi.log"),
                env=dict(os.environ, SUMORA_FCGI_WORKERS=count))
            if group.popen.wait(timeout=30) != 0:
                raise servers.StartError(f"spawn-fcgi {name} failed: {group.log()}")
            server.adopt_pool(pidfile)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=sorted(servers.KINDS))
    parser.add_argument("stage")
    parser.add_argument("--ready")
    parser.add_argument("--append", action="append", default=[])
    parser.add_argument("--insert-before", nargs=2, action="append", default=[], metavar=("START", "FILE"))
    parser.add_argument("--pool", action="append", default=[])
    parser.add_argument("--pool-size", type=int, default=4)
    args = parser.parse_args()

    reason = servers.why_not(args.kind, args.stage)
    if reason:
        print(reason, file=sys.stderr)
        return 1
    kind = servers.KINDS[args.kind]
    pools = ExtraPools(args.pool)
    original_start = kind.start

    def start(server):
        pools.start(server)
        original_start(server)
    kind.start = start

    server = servers.Server(kind, args.stage, pool_size=args.pool_size)
    server.changes = [insert_before(server, start_, pathlib.Path(path).read_text())
                      for start_, path in args.insert_before]
    if args.append:
        server.changes.append(append(server, args.append))

    stopping = []

    def stop(signum, frame):
        stopping.append(signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)
    try:
        server.up()
        line = f"{server.url} {server.site} {server.run}\n"
        if args.ready:
            tmp = args.ready + ".tmp"
            with open(tmp, "w") as f:
                f.write(line)
            os.rename(tmp, args.ready)
        sys.stdout.write(line)
        sys.stdout.flush()
        watch_stdin = stat.S_ISFIFO(os.fstat(0).st_mode)
        while not stopping:
            if watch_stdin:
                readable, _, _ = select.select([0], [], [], 0.5)
                if readable and not os.read(0, 4096):
                    break
            else:
                procs.wait_until(lambda: stopping, 0.5)
        return 0
    except (servers.StartError, variants.VariantError) as err:
        print(err, file=sys.stderr)
        return 1
    finally:
        server.down()


if __name__ == "__main__":
    sys.exit(main())
