"""The Deployment of the Kubernetes example (deploy/kubernetes.yaml), read
the way the container tests and the image benchmark need it.

  python3 example_manifest.py MANIFEST memory-mib   prints the container's
                                                    memory limit in Mi
Imported, holding() finds the part of the Deployment that holds a field, so
that callers name the fields they use and not the path to them."""
import sys

import yaml


def deployment(path):
    """The manifest's Deployment."""
    with open(path) as manifest:
        return next(d for d in yaml.safe_load_all(manifest) if d and d.get("kind") == "Deployment")


def holding(node, key):
    """The first mapping under node, depth first, that has key."""
    if isinstance(node, dict):
        if key in node:
            return node
        children = node.values()
    elif isinstance(node, list):
        children = node
    else:
        return None
    for child in children:
        found = holding(child, key)
        if found is not None:
            return found
    return None


def container(document):
    """The Deployment's one container."""
    return holding(document, "containers")["containers"][0]


def memory_mib(document):
    """The container's memory limit, a quantity the example gives in Mi."""
    limit = container(document)["resources"]["limits"]["memory"]
    if not limit.endswith("Mi") or not limit[:-2].isdigit():
        raise SystemExit(f"the example's memory limit {limit!r} is not a whole number of Mi")
    return int(limit[:-2])


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] != "memory-mib":
        raise SystemExit("usage: example_manifest.py MANIFEST memory-mib")
    print(memory_mib(deployment(sys.argv[1])))


def grace_after_pre_stop(document):
    """The seconds the kubelet leaves a container after its pre-stop pause
    before SIGKILL: the pod's terminationGracePeriodSeconds less the pause
    (the grace period covers the hook too)."""
    pod = holding(document, "terminationGracePeriodSeconds")
    command = container(document)["lifecycle"]["preStop"]["exec"]["command"]
    return int(pod["terminationGracePeriodSeconds"]) - int(command[1])
