#!/usr/bin/python3
"""What slow and idle clients cost each server setup, side by side in one
run: every kind of tests/harness/servers.py started from its config in
deploy/, its memory at rest, then 256 slow clients (half a request each,
then nothing) and 64 idle keep-alive ones held open, the worst of three
new clients' times to the worked example's answer meanwhile, and its
memory while they are held. It prints figures and judges nothing.

    sudo bench/slow_clients.py [--stage STAGE] [--deploy DIR] [--kind NAME]...

Memory is the proportional set size (Pss: a shared page counted in part by
each process that maps it) summed over the server's processes: the server,
its children and its FastCGI pools. --deploy reads the configs from DIR
instead of deploy/, to measure an older set of them beside today's (the
harness renders them as it does deploy/'s: the folder must hold every file
a kind reads, spawn-fcgi-pool.sh included).
"""
import argparse
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from harness import http, procs, servers, slow  # noqa: E402

SLOW = 256
IDLE = 64
NO_ANSWER = 10.0
NO_KEEP_ALIVE = {"busybox"}


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return 0


def server_pids(server):
    pids = set(server.pool_pids())
    for group in server.groups.groups:
        pids.update(procs.group_members(group.pgid))
    return pids


def memory_mib(server):
    pids = server_pids(server)
    return sum(pss_kib(pid) for pid in pids) / 1024, len(pids)


def new_client_seconds(url):
    """A new client's time to the worked example's exact answer; infinite
    when it got none or a wrong one within NO_ANSWER seconds."""
    try:
        seconds, response = slow.timed_worked_example(url, NO_ANSWER)
    except (OSError, http.HttpError):
        return float("inf")
    return seconds if response.body == slow.WORKED_ANSWER else float("inf")


def measure(name, stage):
    with servers.running(name, stage) as server:
        host, port = http.split_url(server.url)
        slow.timed_worked_example(server.url, NO_ANSWER)
        rest, rest_count = memory_mib(server)
        with slow.Held(host, port) as held:
            held.slow(SLOW)
            try:
                held.idle(IDLE, NO_ANSWER, keeps_alive=name not in NO_KEEP_ALIVE)
            except (OSError, http.HttpError, slow.HeldError):
                # The idle clients' own requests went unanswered: so would a
                # new client's.
                times = [float("inf")]
            else:
                times = [new_client_seconds(server.url) for _ in range(3)]
            held_mib, held_count = memory_mib(server)
            counts = held.counts()
            gone = len(held.closed())
    return rest, rest_count, held_mib, held_count, max(times), counts, gone


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stage", default=str(ROOT / "build/release/stage"))
    parser.add_argument("--deploy", help="read the configs from this folder instead of deploy/")
    parser.add_argument("--kind", action="append", choices=sorted(servers.KINDS))
    args = parser.parse_args()
    if args.deploy:
        servers.DEPLOY_DIR = pathlib.Path(args.deploy).resolve()
    slow.raise_nofile(SLOW + IDLE + 256)

    print(f"{SLOW} slow + {IDLE} idle clients held; memory as Pss summed over the server's processes")
    print(f"{'setup':22} {'at rest':>16} {'clients held':>18} {'new client':>12}  held open")
    for name in args.kind or list(servers.KINDS):
        reason = servers.why_not(name, args.stage)
        if reason:
            print(f"{name:22} not measured: {reason}")
            continue
        try:
            rest, rest_count, held, held_count, worst, counts, gone = measure(name, args.stage)
        except (OSError, servers.StartError, slow.HeldError) as err:
            print(f"{name:22} failed: {err!r}")
            continue
        answer = f"{worst * 1000:9.1f} ms" if worst != float("inf") else f">{NO_ANSWER:.0f} s".rjust(12)
        print(f"{name:22} {rest:6.1f} MiB ({rest_count:3}p) {held:8.1f} MiB ({held_count:3}p) {answer}  "
              f"{counts['slow']} slow, {counts['idle_kept']} idle kept, {gone} closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
