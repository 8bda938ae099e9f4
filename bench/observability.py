#!/usr/bin/python3
"""Pictures of Sumora under load from Prometheus' own data, for
docs/observability.md. A real Prometheus (Debian's prometheus, scraping
every second, scratch storage) watches two set-ups while a counted load
runs (tests/harness/load.py, the worked examples in turn):

  pool restart     nginx before the pools of deploy/spawn-fcgi-pool.sh
                   (deploy/nginx-fastcgi.conf, 4 workers a pool); half way,
                   the sumbare_query pool is stopped (SIGTERM) and started
                   again, as an upgrade does
  rolling update   HAProxy (deploy/haproxy.cfg) before two FastCGI hosts
                   (tests/harness/testbed.py, lighttpd's four responders a
                   program, each scraped); each host in turn is drained
                   through HAProxy's runtime API, stopped, started again and
                   set ready, as a rolling update does

Then it asks Prometheus' HTTP API (query_range, a point a second) for the
requests answered a second, the 50th and 99th percentiles of the request
durations, the connections held, and the processes serving and started, and
draws each set-up as a PNG of four panels (Debian's python3-matplotlib):

  docs/observability-pool-restart.png, docs/observability-rolling-update.png

It prints the load's counts and the figures it drew, and judges nothing.
Needs root (the bed's namespaces, the servers' users).

    bench/observability.py [--quick] [--out DIR]   (--quick: shorter runs, to /tmp)
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from harness import load as load_client, procs, servers, testbed  # noqa: E402
from harness.prometheus import Prometheus  # noqa: E402

LOAD = ROOT / "tests" / "harness" / "load.py"
PROGRAMS = ("sumbare_query", "sumbare_body", "ajax/sumbare_either", "sumpage_query", "sumpage_body")


def pool_targets(addresses, responders):
    """One static group per pool: its status path at each address; behind
    lighttpd, a group for each of its responders of a program (responders:
    their number, or None)."""
    groups = []
    for program in PROGRAMS:
        targets = ", ".join(addresses)
        for n in range(responders) if responders else [None]:
            path = f"/fcgi-status/{program}" + (f"/{n}" if n is not None else "")
            responder = f", responder: '{n}'" if n is not None else ""
            groups.append(f"      - targets: [{targets}]\n"
                          f"        labels: {{pool: {program.split('/')[-1]}{responder}, __metrics_path__: {path}}}\n")
    return "".join(groups)


def config(pools, stats_port=None, responders=None):
    text = ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: sumora-pools\n    static_configs:\n"
            + pool_targets(pools, responders))
    if stats_port:
        text += f"  - job_name: haproxy\n    static_configs:\n      - targets: [127.0.0.1:{stats_port}]\n"
    return text


def load(port, seconds, log):
    return procs.Group([sys.executable, LOAD, "--port", port, "--kind", "examples", "--seconds", seconds,
                        "--connections", 32, "--retry-closed"], log_path=str(log))


def counts(group, log, seconds):
    try:
        group.popen.wait(timeout=seconds + 30)
    finally:
        group.stop()
    counts = load_client.printed_counts(pathlib.Path(log).read_text(errors="replace"))
    if counts is not None:
        return counts
    return {"error": pathlib.Path(log).read_text(errors="replace")[-500:]}


def series(prom, expr, start, end):
    """query_range at a point a second: [(labels, [(t - start, value)])]."""
    data = prom.api("query_range", query=expr, start=f"{start:.3f}", end=f"{end:.3f}", step="1")
    out = []
    for result in data["result"]:
        points = [(float(t) - start, float(v)) for t, v in result["values"] if v not in ("NaN", "+Inf", "-Inf")]
        out.append((result["metric"], points))
    return out


def plot(path, title, panels, events):
    """panels: [(title, unit, [(label, points)])]; events: [(t, text)]."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 2.3 * len(panels)), sharex=True)
    fig.suptitle(title)
    for ax, (name, unit, lines) in zip(axes, panels):
        for label, points in lines:
            if points:
                ax.plot([p[0] for p in points], [p[1] for p in points], label=label, linewidth=1.2)
        for t, text in events:
            ax.axvline(t, color="grey", linestyle=":", linewidth=1)
        ax.set_ylabel(unit)
        ax.set_title(name, fontsize=10, loc="left")
        ax.grid(True, alpha=0.3)
        if any(points for _, points in lines):
            ax.legend(fontsize=8, loc="upper right")
    for t, text in events:
        axes[0].annotate(text, (t, 1), xycoords=("data", "axes fraction"), fontsize=8, ha="left", va="top")
    axes[-1].set_xlabel("seconds")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def summary(name, panels):
    for title, unit, lines in panels:
        for label, points in lines:
            values = [v for _, v in points]
            if values:
                print(f"{name}: {title} {label}: min {min(values):.6g}, max {max(values):.6g} {unit}")


def panels_for(prom, start, end, selector, by, names=None):
    """The four panels of one set-up: the pools matched by selector, lines by
    `by` (its values shown as names gives them)."""
    def lines(expr, label):
        return [(label(metric), points) for metric, points in series(prom, expr, start, end)]

    def name(metric):
        value = metric.get(by, "")
        return (names or {}).get(value, value)
    rate = f'sum by ({by}) (irate(sumora_requests_total{{{selector},outcome="answered"}}[3s]))'
    def quantile(q):
        return (f"histogram_quantile({q}, sum by ({by}, le) "
                f"(irate(sumora_request_duration_seconds_bucket{{{selector}}}[3s]))) * 1e6")
    return [
        ("requests answered a second", "requests/s", lines(rate, name)),
        ("request duration, first record to answer queued", "µs",
         lines(quantile(0.5), lambda m: f"p50 {name(m)}") + lines(quantile(0.99), lambda m: f"p99 {name(m)}")),
        ("connections held", "connections",
         lines(f"sum by ({by}, state) (sumora_connections{{{selector}}})", lambda m: f"{m.get('state')} {name(m)}")),
        ("pools restarted since the start, and processes serving", "count",
         lines(f"sum by ({by}) (changes(sumora_process_start_time_seconds{{{selector}}}[1h]))",
               lambda m: f"restarts {name(m)}")
         + lines(f"sum by ({by}) (sumora_workers{{{selector}}})", lambda m: f"serving {name(m)}")),
    ]


def pool_restart(stage, out, seconds):
    with servers.running("nginx-fastcgi", stage, pool_size=4) as server:
        addresses = [f"127.0.0.1:{server.port}"]
        with Prometheus(config(addresses)) as prom:
            procs.wait_until(lambda: prom.value('sum(up{job="sumora-pools"})') == 5, 20, 0.25)
            log = server.run / "load.log"
            start = time.time()
            group = load(server.port, seconds, log)
            procs.wait_until(lambda: time.time() - start >= seconds / 2, seconds, 0.05)
            pidfile = server.run / "fcgi" / "sumbare_query.pid"
            pid = int(pidfile.read_text().split()[0])
            stopped_at = time.time() - start
            os.kill(pid, 15)
            procs.wait_until(lambda: not procs.process_alive(pid), 15, 0.01)
            env = dict(os.environ, SUMORA_FCGI_WORKERS="4", SUMORA_FCGI_STATUS_PATH="/fcgi-status/sumbare_query",
                       SUMORA_FCGI_PING_PATH="/fcgi-ping/sumbare_query")
            run = server.run / "fcgi"
            subprocess.run(["spawn-fcgi", "-s", run / "sumbare_query.sock", "-M", "0660", "-u", "www-data", "-g",
                            "www-data", "-U", "www-data", "-G", "www-data", "-P", pidfile, "--",
                            server.site / "fcgi-bin" / "sumbare_query"], env=env, check=True,
                           capture_output=True, timeout=30)
            started_at = time.time() - start
            got = counts(group, log, seconds)
            procs.wait_until(lambda: time.time() - start >= seconds + 3, 10, 0.1)
            end = time.time()
            panels = panels_for(prom, start, end, 'job="sumora-pools",pool=~"sumbare_query|sumbare_body|'
                                'sumpage_query"', "pool")
    print(f"pool restart: load {json.dumps(got)}; stopped at {stopped_at:.1f} s, started at {started_at:.1f} s")
    summary("pool restart", panels)
    plot(out / "observability-pool-restart.png",
         "nginx before three pools under load; the sumbare_query pool restarted", panels,
         [(stopped_at, " stop"), (started_at, " start")])


def rolling_update(stage, out, seconds):
    bed = testbed.Bed(stage, 2, "fastcgi", figures_from_bridge=True)
    try:
        bed.up()
        addresses = [f"{bed.addr(i)}:8080" for i in (1, 2)]
        with Prometheus(config(addresses, bed.stats_port, responders=4)) as prom:
            procs.wait_until(lambda: prom.value('sum(up{job="sumora-pools"})') == 40, 20, 0.25)
            log = bed.work / "load.log"
            start = time.time()
            group = load(bed.http_port, seconds, log)
            events = []
            for i in (1, 2):
                procs.wait_until(lambda: time.time() - start >= seconds * i / 3, seconds, 0.05)
                events.append((time.time() - start, f" drain {i}"))
                bed.set_host_state(i, "drain")
                procs.wait_until(lambda: bed.host_stat(i, "scur") == "0", 10, 0.05)
                bed.host_kill(i)
                bed.host_start(i)
                bed.host_answers_within(i, 30)
                bed.set_host_state(i, "ready")
                bed.wait_host_status(i, "UP", 20)
                events.append((time.time() - start, f" up {i}"))
            got = counts(group, log, seconds)
            procs.wait_until(lambda: time.time() - start >= seconds + 3, 10, 0.1)
            end = time.time()
            panels = panels_for(prom, start, end, 'job="sumora-pools",pool=~"sumbare_query|sumbare_body|'
                                'sumpage_query"', "instance", {addresses[0]: "host1", addresses[1]: "host2"})
            through = series(prom, 'sum(irate(haproxy_frontend_http_responses_total{proxy="sumora",code="2xx"}[3s]))',
                             start, end)
            panels[0][2].append(("through HAProxy", through[0][1] if through else []))
    finally:
        bed.down()
    print(f"rolling update: load {json.dumps(got)}; " + ", ".join(f"{text.strip()} at {t:.1f} s" for t, text in events))
    summary("rolling update", panels)
    plot(out / "observability-rolling-update.png",
         "HAProxy before two FastCGI hosts under load; each host drained, restarted, set ready", panels, events)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", type=pathlib.Path)
    parser.add_argument("--stage", type=pathlib.Path, default=ROOT / "build" / "release" / "stage")
    args = parser.parse_args()
    # What it needs, installed as the other benchmarks install theirs.
    subprocess.run(["bash", "-c", ". scripts/packages.sh && need_packages prometheus python3-matplotlib nginx "
                    "spawn-fcgi lighttpd haproxy iproute2"], cwd=ROOT, check=True, timeout=900)
    out = args.out or (pathlib.Path("/tmp/sumora-observability") if args.quick else ROOT / "docs")
    out.mkdir(parents=True, exist_ok=True)
    seconds = 8 if args.quick else 24
    reason = testbed.require() or servers.why_not("nginx-fastcgi", args.stage)
    if reason:
        sys.exit(f"bench/observability.py: {reason}")
    pool_restart(args.stage, out, seconds)
    rolling_update(args.stage, out, seconds)
    print(f"plots in {out}")


if __name__ == "__main__":
    main()
