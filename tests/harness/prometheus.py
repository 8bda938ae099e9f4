"""A real Prometheus (Debian's prometheus) for a test: on a free loopback
port, with a scratch storage folder, from a config the test writes, stopped
with its process group. Its HTTP API answers queries and lists alerts."""
import json
import pathlib
import shutil
import tempfile
import urllib.parse

from harness import http, procs


class Prometheus:
    def __init__(self, config_text, rules=None):
        """config_text: a prometheus.yml; rules: {file name: text} written
        beside it."""
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="sumora-prometheus."))
        (self.work / "prometheus.yml").write_text(config_text)
        for name, text in (rules or {}).items():
            (self.work / name).write_text(text)
        self.port = procs.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.group = None

    def __enter__(self):
        self.group = procs.Group(["prometheus", f"--config.file={self.work / 'prometheus.yml'}",
                                  f"--storage.tsdb.path={self.work / 'data'}",
                                  f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                                 log_path=str(self.work / "prometheus.log"))
        if not procs.wait_until(self._ready, 30, 0.1):
            log = self.log()
            self.__exit__()
            raise RuntimeError(f"prometheus did not become ready on {self.url}:\n{log}")
        return self

    def __exit__(self, *exc):
        if self.group is not None:
            self.group.stop(timeout=10)
            self.group = None
        shutil.rmtree(self.work, ignore_errors=True)

    def log(self):
        path = self.work / "prometheus.log"
        return path.read_text(errors="replace")[-3000:] if path.exists() else ""

    def _ready(self):
        if not self.group.running():
            raise RuntimeError(f"prometheus ended at start:\n{self.log()}")
        try:
            return http.request(self.url + "/-/ready", timeout=1).status == 200
        except (OSError, http.HttpError):
            return False

    def api(self, path, **params):
        answer = http.request(f"{self.url}/api/v1/{path}?{urllib.parse.urlencode(params)}", timeout=10)
        data = json.loads(answer.body)
        if data.get("status") != "success":
            raise RuntimeError(f"prometheus answered {path} {params}: {answer.body[:500]!r}")
        return data["data"]

    def query(self, expr):
        """An instant query's vector: [(labels, value)]."""
        return [(r["metric"], float(r["value"][1])) for r in self.api("query", query=expr)["result"]]

    def value(self, expr):
        """The single value of an instant query, or None when it gives none."""
        result = self.query(expr)
        return result[0][1] if len(result) == 1 else None

    def alerts(self, name):
        """The alerts named name that are pending or firing: [(labels, state)]."""
        return [(a["labels"], a["state"]) for a in self.api("alerts")["alerts"] if a["labels"]["alertname"] == name]

    def wait_value(self, expr, predicate, timeout):
        """Polls expr until predicate(value) holds, for at most timeout s; gives the last value."""
        last = [None]

        def check():
            last[0] = self.value(expr)
            return last[0] is not None and predicate(last[0])

        procs.wait_until(check, timeout, 0.25)
        return last[0]
