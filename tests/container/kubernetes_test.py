#!/usr/bin/env python3
"""Checks the Kubernetes example offline: well-formed YAML, every field known
to the Kubernetes API's own models (Debian's python3-kubernetes) with a value
of the right type, a Deployment of 3 replicas whose pods run the image
non-root on a read-only root with no capabilities, probes the image can
answer, a pre-stop pause it can run, resource requests and limits, a
PodDisruptionBudget and a Service in front of it, and no namespace.
tests/container/kube_play_test.sh runs it.

    kubernetes_test.py deploy/kubernetes.yaml
"""
import os
import re
import sys

try:
    import yaml
except ImportError:
    print("SKIP: python3-yaml is not installed")
    sys.exit(77)
try:
    import kubernetes.client as models
except ImportError:
    print("SKIP: python3-kubernetes is not installed (run with Debian's /usr/bin/python3)")
    sys.exit(77)

HEALTH_PATH = "/cgi-bin/sumbare_query?1&1"
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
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



def model_errors(value, type_name, where):
    """What in VALUE does not fit the API model type TYPE_NAME: unknown
    fields, values of the wrong type and missing required fields, each with
    its path."""
    errors = []
    if type_name.startswith("list["):
        if not isinstance(value, list):
            return [f"{where}: a list expected, got {value!r}"]
        for index, item in enumerate(value):
            errors += model_errors(item, type_name[5:-1], f"{where}[{index}]")
        return errors
    if type_name.startswith("dict("):
        if not isinstance(value, dict):
            return [f"{where}: a map expected, got {value!r}"]
        item_type = re.match(r"dict\(str, (.*)\)$", type_name).group(1)
        for key, item in value.items():
            errors += model_errors(item, item_type, f"{where}.{key}")
        return errors
    # "object" is the models' name for int-or-string (ports, quantities).
    plain = {"str": str, "int": int, "bool": bool, "float": (int, float), "object": (int, str)}
    if type_name in plain:
        # YAML's true is no int here, and no int is a bool.
        if not isinstance(value, plain[type_name]) or (type_name != "bool" and isinstance(value, bool)):
            return [f"{where}: {type_name} expected, got {value!r}"]
        return []
    model = getattr(models, type_name)
    if not isinstance(value, dict):
        return [f"{where}: {type_name} expected, got {value!r}"]
    by_json_name = {json: python for python, json in model.attribute_map.items()}
    for key, item in value.items():
        if key not in by_json_name:
            errors.append(f"{where}.{key}: no such field in {type_name}")
        else:
            errors += model_errors(item, model.openapi_types[by_json_name[key]], f"{where}.{key}")
    if not errors:
        # The model's own constructor refuses a missing required field.
        try:
            model(**{by_json_name[key]: item for key, item in value.items() if key in by_json_name})
        except ValueError as error:
            errors.append(f"{where}: {error}")
    return errors


for document in documents:
    kind, api_version = document.get("kind"), str(document.get("apiVersion"))
    model_name = api_version.split("/")[-1].capitalize() + str(kind)
    if not hasattr(models, model_name):
        check(f"{kind} {api_version} is a Kubernetes API object", False)
        continue
    errors = model_errors(document, model_name, kind)
    for error in errors[:10]:
        print(f"     {error}")
    check(f"{kind} {api_version}: every field known to {model_name}, of the right type", not errors)
    check(f"{kind} names no namespace (kubectl apply -n chooses it)",
          "namespace" not in (document.get("metadata") or {}))

by_kind = {d.get("kind"): d for d in documents}
deployment = by_kind.get("Deployment", {})
service = by_kind.get("Service", {})
budget = by_kind.get("PodDisruptionBudget", {})
pod = dig(deployment, "spec", "template", "spec") or {}
containers = pod.get("containers") or [{}]
container = containers[0]

check("a Deployment, a PodDisruptionBudget and a Service",
      sorted(d.get("kind") for d in documents) == ["Deployment", "PodDisruptionBudget", "Service"])
check("apps/v1, policy/v1 and v1", deployment.get("apiVersion") == "apps/v1" and
      budget.get("apiVersion") == "policy/v1" and service.get("apiVersion") == "v1")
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

# The kubelet sends httpGet probes itself; a named port would be fine for it,
# but podman kube play turns a probe into a command run in the image, which
# has no HTTP client, so the example uses numbers everywhere.
for probe in ("startupProbe", "readinessProbe"):
    check(f"{probe} asks the health URL on port 8080",
          dig(container, probe, "httpGet", "path") == HEALTH_PATH and
          dig(container, probe, "httpGet", "port") == 8080)
liveness_path = dig(container, "livenessProbe", "httpGet", "path")
check("livenessProbe asks a static file of the image on port 8080, starting no program",
      dig(container, "livenessProbe", "httpGet", "port") == 8080 and
      isinstance(liveness_path, str) and not liveness_path.startswith("/cgi-bin/") and
      os.path.isfile(os.path.join(TOP, "www", liveness_path.lstrip("/") or "index.html")))
check("the startup probe allows at least 10 s",
      (dig(container, "startupProbe", "periodSeconds") or 10) *
      (dig(container, "startupProbe", "failureThreshold") or 3) >= 10)
check("liveness gives up later than readiness",
      (dig(container, "livenessProbe", "periodSeconds") or 10) *
      (dig(container, "livenessProbe", "failureThreshold") or 3) >
      (dig(container, "readinessProbe", "periodSeconds") or 10) *
      (dig(container, "readinessProbe", "failureThreshold") or 3))

# The pre-stop pause runs a program the image holds (it has no shell).
pre_stop = dig(container, "lifecycle", "preStop", "exec", "command") or []
with open(os.path.join(TOP, "container", "build"), encoding="utf-8") as stream:
    build_script = stream.read()
check("preStop runs the image's pause program",
      len(pre_stop) == 2 and pre_stop[0] == "/usr/libexec/sumora/pause" and
      '"$root/usr/libexec/sumora/pause"' in build_script and pre_stop[1].isdigit())
grace = pod.get("terminationGracePeriodSeconds")
check("the grace period outlasts the pause", isinstance(grace, int) and len(pre_stop) == 2 and
      pre_stop[1].isdigit() and grace >= int(pre_stop[1]) + 5)
check("imagePullPolicy is set", container.get("imagePullPolicy") in ("IfNotPresent", "Always"))
spread = dig(pod, "topologySpreadConstraints", 0) or {}
check("replicas spread across nodes", spread.get("topologyKey") == "kubernetes.io/hostname" and
      (dig(spread, "labelSelector", "matchLabels") or {}) == selector)
check("the PodDisruptionBudget covers the pods and lets one go at a time",
      (dig(budget, "spec", "selector", "matchLabels") or {}) == selector and
      dig(budget, "spec", "maxUnavailable") == 1)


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
check("cpu, memory and ephemeral-storage requests",
      "cpu" in requests and "memory" in requests and "ephemeral-storage" in requests)


def mebibytes(quantity):
    """A quantity in Mi as a number, or None."""
    match = re.fullmatch(r"([0-9]+)Mi", str(quantity))
    return int(match.group(1)) if match else None


memory_limit = mebibytes(dig(container, "resources", "limits", "memory"))
memory_request = mebibytes(requests.get("memory"))
check("a memory limit in Mi, at least the request (the load test runs under it)",
      memory_limit is not None and memory_request is not None and memory_limit >= memory_request)

failed = checks.count(False)
print(f"kubernetes: {len(checks) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
