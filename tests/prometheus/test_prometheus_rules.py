"""deploy/prometheus/ checked by Debian's promtool: the scrape config, the
alert rules, and their cases; every rule has a case in which it fires, and
every figure the rules and the config read is one the responders give."""
import re
import subprocess

import pytest
import yaml

from harness import servers

PROMETHEUS_DIR = servers.DEPLOY_DIR / "prometheus"


def promtool_run(promtool, *args):
    done = subprocess.run([promtool, *args], cwd=PROMETHEUS_DIR, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"promtool {' '.join(args)}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("args", [("check", "config", "prometheus.yml"), ("check", "rules", "sumora-alerts.yml"),
                                  ("test", "rules", "sumora-alerts.test.yml")],
                         ids=["check-config", "check-rules", "test-rules"])
def test_promtool(promtool, args):
    assert "SUCCESS" in promtool_run(promtool, *args)


def test_every_rule_has_a_case_that_fires():
    rules = yaml.safe_load((PROMETHEUS_DIR / "sumora-alerts.yml").read_text())
    names = {rule["alert"] for group in rules["groups"] for rule in group["rules"]}
    cases = yaml.safe_load((PROMETHEUS_DIR / "sumora-alerts.test.yml").read_text())
    firing = {case["alertname"] for test in cases["tests"] for case in test.get("alert_rule_test", [])
              if case.get("exp_alerts")}
    assert names - firing == set(), f"rules with no case in which they fire: {sorted(names - firing)}"
    quiet = {case["alertname"] for test in cases["tests"] for case in test.get("alert_rule_test", [])
             if not case.get("exp_alerts")}
    assert names - quiet == set(), f"rules with no case in which they stay quiet: {sorted(names - quiet)}"


def test_rules_read_only_figures_the_responders_give():
    """Each sumora_ name in the rules is one the status answer gives (the
    names as fastcgi/fastcgi_metrics.cpp writes them)."""
    source = (servers.DEPLOY_DIR.parent / "fastcgi" / "fastcgi_metrics.cpp").read_text()
    given = set(re.findall(r'"(sumora_[a-z_]+)', source))
    used = set(re.findall(r"\b(sumora_[a-z_]+)", (PROMETHEUS_DIR / "sumora-alerts.yml").read_text()))
    used = {name for name in used if not name.startswith("sumora_hosts")}
    unknown = {name for name in used if name not in given and re.sub(r"_bucket$", "", name) not in given}
    assert not unknown, f"the rules read figures no responder gives: {sorted(unknown)}"


def test_manual_lists_every_figure():
    """sumora(7) names each figure the status answer gives."""
    source = (servers.DEPLOY_DIR.parent / "fastcgi" / "fastcgi_metrics.cpp").read_text()
    given = set(re.findall(r'"(sumora_[a-z_]+?)(?:_bucket|_sum|_count)?[{ "]', source))
    manual = (servers.DEPLOY_DIR.parent / "man" / "sumora.7.scd").read_text()
    missing = sorted(name for name in given if f"*{name}" not in manual)
    assert len(given) >= 18 and not missing, f"figures sumora(7) does not name: {missing}"


def test_kubernetes_scrape_reads_every_pool_as_one_job():
    """deploy/prometheus/kubernetes.yml (Debian's promtool has no Kubernetes
    discovery to check it with): a job per pool at the pods' port named
    figures, each relabelled into the sumora-pools job the rules read, and
    the port it names is the one the example gives the FastCGI image."""
    config = yaml.safe_load((PROMETHEUS_DIR / "kubernetes.yml").read_text())
    paths = sorted(job["metrics_path"] for job in config["scrape_configs"])
    assert paths == sorted(f"/fcgi-status/{p}" for p in ("sumbare_query", "sumbare_body", "ajax/sumbare_either",
                                                         "sumpage_query", "sumpage_body"))
    for job in config["scrape_configs"]:
        relabels = job["relabel_configs"]
        assert {"source_labels": ["__meta_kubernetes_pod_label_app_kubernetes_io_name",
                                  "__meta_kubernetes_pod_container_port_name"],
                "regex": "sumora;figures", "action": "keep"} in relabels
        assert {"target_label": "job", "replacement": "sumora-pools"} in relabels
    example = (servers.DEPLOY_DIR / "kubernetes.yaml").read_text()
    assert "#   containerPort: 9180" in example and "# - name: figures" in example
    figures = (servers.DEPLOY_DIR.parent / "container" / "lighttpd-figures.conf").read_text()
    assert 'server.port          = 9180' in figures
