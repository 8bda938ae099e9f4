"""The Kubernetes example (deploy/kubernetes.yaml), read offline: well-formed
YAML, every field known to the Kubernetes API's own models (Debian's
python3-kubernetes, which Debian's /usr/bin/python3 sees) with a value of the
right type, a Deployment of 3 replicas whose pods run the image non-root on a
read-only root with no capabilities, probes the image can answer, a pre-stop
pause it can run, resource requests and limits, a PodDisruptionBudget and a
Service in front of it, and no namespace. test_kube_play.py runs it.

  /usr/bin/python3 -m pytest -c tests/pytest.ini --rootdir tests tests/container/test_kubernetes_example.py
"""
import re

import pytest

yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")
models = pytest.importorskip("kubernetes.client",
                             reason="python3-kubernetes is not installed (run with Debian's /usr/bin/python3)")

from podman_here import HEALTH_PATH  # noqa: E402

KINDS = ["Deployment", "PodDisruptionBudget", "Service"]


def dig(node, *keys):
    """The value under a path of keys and list indexes, or None."""
    for key in keys:
        try:
            node = node[key]
        except (KeyError, IndexError, TypeError):
            return None
    return node


def model_errors(value, type_name, where):
    """What in value does not fit the API model type type_name: unknown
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


@pytest.fixture(scope="module")
def documents(source_dir):
    with open(source_dir / "deploy/kubernetes.yaml", encoding="utf-8") as stream:
        try:
            return [d for d in yaml.safe_load_all(stream) if d is not None]
        except yaml.YAMLError as error:
            pytest.fail(f"not well-formed YAML: {error}")


@pytest.fixture(scope="module")
def by_kind(documents):
    return {d.get("kind"): d for d in documents}


@pytest.fixture(scope="module")
def pod(by_kind):
    return dig(by_kind.get("Deployment", {}), "spec", "template", "spec") or {}


@pytest.fixture(scope="module")
def container(pod):
    return (pod.get("containers") or [{}])[0]


@pytest.fixture(scope="module")
def selector(by_kind):
    return dig(by_kind.get("Deployment", {}), "spec", "selector", "matchLabels") or {}


def test_three_kinds(documents):
    assert sorted(d.get("kind") for d in documents) == KINDS


@pytest.mark.parametrize("kind", KINDS)
def test_fields_known_to_the_api_models(by_kind, kind):
    document = by_kind[kind]
    model_name = str(document.get("apiVersion")).split("/")[-1].capitalize() + kind
    assert hasattr(models, model_name), f"{kind} {document.get('apiVersion')} is no Kubernetes API object"
    assert model_errors(document, model_name, kind) == []


@pytest.mark.parametrize("kind", KINDS)
def test_no_namespace(by_kind, kind):
    """kubectl apply -n chooses it."""
    assert "namespace" not in (by_kind[kind].get("metadata") or {})


def test_api_versions(by_kind):
    assert [by_kind[k].get("apiVersion") for k in KINDS] == ["apps/v1", "policy/v1", "v1"]


def test_three_replicas(by_kind):
    assert dig(by_kind["Deployment"], "spec", "replicas") == 3


def test_deployment_selects_its_pods(by_kind, selector):
    labels = dig(by_kind["Deployment"], "spec", "template", "metadata", "labels") or {}
    assert selector and selector.items() <= labels.items()


def test_service_selects_the_pods(by_kind, selector):
    assert (by_kind["Service"].get("spec") or {}).get("selector") == selector


def test_one_container_of_a_sumora_image(pod, container):
    assert len(pod.get("containers") or []) == 1 and "sumora:" in str(container.get("image", ""))


def test_container_port_8080_and_service_forwards(by_kind, container):
    port = dig(container, "ports", 0)
    assert dig(port, "containerPort") == 8080
    assert dig(by_kind["Service"], "spec", "ports", 0, "targetPort") in (8080, dig(port, "name"))


# The kubelet sends httpGet probes itself; a named port would be fine for it,
# but podman kube play turns a probe into a command run in the image, which
# has no HTTP client, so the example uses numbers everywhere.
@pytest.mark.parametrize("probe", ["startupProbe", "readinessProbe"])
def test_probe_asks_health_url(container, probe):
    assert (dig(container, probe, "httpGet", "path"), dig(container, probe, "httpGet", "port")) == (HEALTH_PATH, 8080)


def test_liveness_asks_a_static_file(container, source_dir):
    """On port 8080, starting no program."""
    path = dig(container, "livenessProbe", "httpGet", "path")
    assert dig(container, "livenessProbe", "httpGet", "port") == 8080
    assert isinstance(path, str) and not path.startswith("/cgi-bin/")
    assert (source_dir / "www" / (path.lstrip("/") or "index.html")).is_file()


def patience(container, probe):
    return (dig(container, probe, "periodSeconds") or 10) * (dig(container, probe, "failureThreshold") or 3)


def test_startup_probe_allows_10_s(container):
    assert patience(container, "startupProbe") >= 10


def test_liveness_gives_up_later_than_readiness(container):
    assert patience(container, "livenessProbe") > patience(container, "readinessProbe")


def test_pre_stop_runs_the_images_pause(container, source_dir):
    """The image has no shell: the pause is a program of its own."""
    pre_stop = dig(container, "lifecycle", "preStop", "exec", "command") or []
    assert len(pre_stop) == 2 and pre_stop[0] == "/usr/libexec/sumora/pause" and pre_stop[1].isdigit()
    assert '"$root/usr/libexec/sumora/pause"' in (source_dir / "container/build").read_text()


def graceful_stop_seconds(config):
    """The longest a graceful stop of the image's lighttpd may take: its
    server.graceful-shutdown-timeout."""
    found = re.search(r'"server\.graceful-shutdown-timeout"\s*=>\s*([0-9]+)', config.read_text())
    assert found, f"{config} sets no server.graceful-shutdown-timeout"
    return int(found.group(1))


@pytest.mark.parametrize("config", ["container/lighttpd.conf", "container/lighttpd-fastcgi.conf"])
def test_grace_period_outlasts_the_pause_and_the_stop(pod, container, source_dir, config):
    """The kubelet sends SIGKILL when the grace period ends, pre-stop pause
    included: it must leave the image's graceful stop its whole time, and
    the second lighttpd's stop after it."""
    pre_stop = dig(container, "lifecycle", "preStop", "exec", "command") or []
    grace = pod.get("terminationGracePeriodSeconds")
    assert len(pre_stop) == 2 and pre_stop[1].isdigit()
    assert isinstance(grace, int) and grace >= int(pre_stop[1]) + graceful_stop_seconds(source_dir / config) + 2


def init_stop_timeout(source_dir):
    """The image's init's bound on a stop, its default --stop-timeout."""
    found = re.search(r"DEFAULT_STOP_TIMEOUT = ([0-9]+);", (source_dir / "container/init.cpp").read_text())
    assert found, "container/init.cpp sets no DEFAULT_STOP_TIMEOUT"
    return int(found.group(1))


@pytest.mark.parametrize("config", ["container/lighttpd.conf", "container/lighttpd-fastcgi.conf"])
def test_init_bound_between_the_graceful_stop_and_the_grace_period(pod, container, source_dir, config):
    """The init's own bound kills what is left of a stop before the kubelet's
    SIGKILL does (so the exit status says why), and only after lighttpd's
    graceful stop has had its whole time, with a second to stop what is
    behind it."""
    pre_stop = dig(container, "lifecycle", "preStop", "exec", "command") or []
    grace = pod.get("terminationGracePeriodSeconds")
    bound = init_stop_timeout(source_dir)
    assert len(pre_stop) == 2 and pre_stop[1].isdigit() and isinstance(grace, int)
    assert graceful_stop_seconds(source_dir / config) + 1 < bound < grace - int(pre_stop[1])


def test_image_pull_policy_set(container):
    assert container.get("imagePullPolicy") in ("IfNotPresent", "Always")


def test_replicas_spread_across_nodes(pod, selector):
    spread = dig(pod, "topologySpreadConstraints", 0) or {}
    assert spread.get("topologyKey") == "kubernetes.io/hostname"
    assert (dig(spread, "labelSelector", "matchLabels") or {}) == selector


def test_disruption_budget_lets_one_go_at_a_time(by_kind, selector):
    budget = by_kind["PodDisruptionBudget"]
    assert (dig(budget, "spec", "selector", "matchLabels") or {}) == selector
    assert dig(budget, "spec", "maxUnavailable") == 1


def setting(pod, container, name):
    """A security setting from the container, else from the pod."""
    value = dig(container, "securityContext", name)
    return value if value is not None else dig(pod, "securityContext", name)


SECURITY = {  # id: (setting, value, whether the pod's own may stand in for the container's)
    "runAsNonRoot": ("runAsNonRoot", True, True),
    "runAsUser-65534": ("runAsUser", 65534, True),
    "readOnlyRootFilesystem": ("readOnlyRootFilesystem", True, False),
    "no-privilege-escalation": ("allowPrivilegeEscalation", False, False),
}


@pytest.mark.parametrize("name, want, from_pod", SECURITY.values(), ids=SECURITY.keys())
def test_security_setting(pod, container, name, want, from_pod):
    got = setting(pod, container, name) if from_pod else dig(container, "securityContext", name)
    # True and False exactly: YAML's "yes" or 1 is no boolean here.
    assert got is want if isinstance(want, bool) else got == want


def test_every_capability_dropped_none_added(container):
    assert dig(container, "securityContext", "capabilities", "drop") == ["ALL"]
    assert not dig(container, "securityContext", "capabilities", "add")


def test_no_volume(pod, container):
    assert not pod.get("volumes") and not container.get("volumeMounts")


def test_requests(container):
    requests = dig(container, "resources", "requests") or {}
    assert {"cpu", "memory", "ephemeral-storage"} <= requests.keys()


def mebibytes(quantity):
    """A quantity in Mi as a number, or None."""
    match = re.fullmatch(r"([0-9]+)Mi", str(quantity))
    return int(match.group(1)) if match else None


def test_memory_limit_in_mi_at_least_the_request(container):
    """The load test runs the images under it."""
    limit = mebibytes(dig(container, "resources", "limits", "memory"))
    request = mebibytes(dig(container, "resources", "requests", "memory"))
    assert limit is not None and request is not None and limit >= request
