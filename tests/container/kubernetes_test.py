#!/usr/bin/env python3
"""Checks the Kubernetes example, which cannot run here: well-formed YAML, a
Deployment of 3 replicas whose pods run the image non-root on a read-only root
with no capabilities, probes on the health URL, resource requests, and a
Service in front of it.

    kubernetes_test.py deploy/kubernetes.yaml
"""
import sys

try:
    import yaml
except ImportError:
    print("SKIP: python3-yaml is not installed")
    sys.exit(77)

HEALTH_PATH = "/cgi-bin/sumbare_query?1&1"
checks = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what)
    checks.append(bool(condition))


def dig(node, *keys):
    """The value under a path of keys and list indexes, or None."""
    for key in keys:
        try:
            node = node[key]
        except (KeyError, IndexError, TypeError):
            return None
    return node


with open(sys.argv[1], encoding="utf-8") as stream:
    try:
        documents = [d for d in yaml.safe_load_all(stream) if d is not None]
    except yaml.YAMLError as error:
        print(f"FAIL not well-formed YAML: {error}")
        sys.exit(1)

by_kind = {d.get("kind"): d for d in documents}
deployment = by_kind.get("Deployment", {})
service = by_kind.get("Service", {})
pod = dig(deployment, "spec", "template", "spec") or {}
containers = pod.get("containers") or [{}]
container = containers[0]

check("a Deployment and a Service", set(by_kind) == {"Deployment", "Service"})
check("apps/v1 and v1", deployment.get("apiVersion") == "apps/v1" and service.get("apiVersion") == "v1")
check("3 replicas", dig(deployment, "spec", "replicas") == 3)
labels = dig(deployment, "spec", "template", "metadata", "labels") or {}
selector = dig(deployment, "spec", "selector", "matchLabels") or {}
check("the Deployment selects its own pods", selector and selector.items() <= labels.items())
check("the Service selects the pods", (service.get("spec") or {}).get("selector") == selector)
check("one container, from a Sumora image", len(containers) == 1 and
      "sumora:" in str(container.get("image", "")))
port = dig(container, "ports", 0)
check("the container port is 8080", dig(port, "containerPort") == 8080)
check("the Service forwards to it", dig(service, "spec", "ports", 0, "targetPort") in (8080, dig(port, "name")))

for probe in ("readinessProbe", "livenessProbe"):
    check(f"{probe} asks the health URL", dig(container, probe, "httpGet", "path") == HEALTH_PATH and
          dig(container, probe, "httpGet", "port") in (8080, dig(port, "name")))


def setting(name):
    """A security setting from the container, else from the pod."""
    value = dig(container, "securityContext", name)
    return value if value is not None else dig(pod, "securityContext", name)


check("runAsNonRoot", setting("runAsNonRoot") is True)
check("runs as uid 65534", setting("runAsUser") == 65534)
check("readOnlyRootFilesystem", dig(container, "securityContext", "readOnlyRootFilesystem") is True)
check("no privilege escalation", dig(container, "securityContext", "allowPrivilegeEscalation") is False)
check("every capability dropped, none added",
      dig(container, "securityContext", "capabilities", "drop") == ["ALL"] and
      not dig(container, "securityContext", "capabilities", "add"))
check("no volume", not pod.get("volumes") and not container.get("volumeMounts"))
requests = dig(container, "resources", "requests") or {}
check("cpu and memory requests", "cpu" in requests and "memory" in requests)
check("a memory limit", dig(container, "resources", "limits", "memory") is not None)

failed = checks.count(False)
print(f"kubernetes: {len(checks) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
