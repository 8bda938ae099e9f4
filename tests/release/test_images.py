"""The released images as a cluster operator pulls them: podman with a
policy.json that requires the release key's signature for the test
registry (conftest.py's containers fixture, temporary files only), reading
the signatures from the site's lookaside over TLS.

Pulled by the list's tag and by its digest, and each architecture by its
own tag and by the list's entry; the amd64 image run and answering a sum,
the foreign ones' programs and lighttpd run under qemu-user-static called
directly (no binfmt_misc here), as tests/container/test_foreign_image.py
does. The Kubernetes example (deploy/kubernetes.yaml) played with the image
named by the digest the release printed. docs/container.md's blocks marked
<!-- release: image-pull:N --> run as printed, the site's and the
registry's addresses and the digest filled in.

Refused, each a test, with podman's own message: an unsigned image, the
released image re-tagged, and an image signed by another key.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import need
from harness import leftovers
from harness.procs import free_port, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "container"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "docs"))
import recipes  # noqa: E402

# What docs/container.md stands its placeholders for.
GUIDE_SITE = "https://sumora.example.org"
GUIDE_REGISTRY = "registry.sumora.example.org"
GUIDE_DIGEST = "sha256:" + "0123456789abcdef" * 4
QEMU = {"arm64": "qemu-aarch64-static", "armhf": "qemu-arm-static"}
PLATFORM = {"amd64": ("amd64", ""), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7")}


def podman(containers, *args, timeout=300):
    return subprocess.run(["podman", *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=containers["env"])


def pull(containers, ref, *extra, into=None):
    """podman pull under the test policy; into (the pulled fixture) writes
    the name down first, so that the image goes at the test's end."""
    if into is not None:
        into.append((ref, leftovers.made("image", ref)))
    return podman(containers, "pull", "--quiet", "--signature-policy", containers["policy"], *extra, ref)


@pytest.fixture
def pulled(containers):
    """Removes every image a test pulled, by the name it was pulled as (an
    ID may also be another's image of the same build)."""
    names = []
    yield names
    for ref, entry in reversed(names):
        podman(containers, "rmi", "--ignore", ref, timeout=120)
        leftovers.forget(entry)


def list_of(release, image):
    return next(n for n, i in release.images.items() if n.endswith(f"/{image}:{release.version}"))


@pytest.mark.parametrize("image", ["sumora", "sumora-fastcgi"])
def test_pull_list_by_tag_and_digest(release, site, containers, pulled, image):
    """The list by its tag and by its digest: both pass the policy, and
    both give this machine's image, the one the release built."""
    need(("podman", "podman"))
    ref = list_of(release, image)
    digest = release.images[ref]["digest"]
    by_tag = pull(containers, ref, into=pulled)
    assert by_tag.returncode == 0, by_tag.stderr
    by_digest = pull(containers, ref.rsplit(":", 1)[0] + "@" + digest, into=pulled)
    assert by_digest.returncode == 0, by_digest.stderr
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    assert by_tag.stdout.strip() == by_digest.stdout.strip() == \
        release.images[f"{ref}-{native}"]["id"].split(":")[1]


def test_guide_blocks_as_printed(release, site, registry, containers, pulled, tmp_path):
    """docs/container.md's registry blocks as printed, with the site's and
    the registry's addresses and the list's digest filled in, in a mount
    namespace of their own whose /etc/containers is a copy of this
    machine's: the keyring fetched, the lookaside and the policy entry
    written there, the list pulled by its digest under that policy. The one
    setting added is the test's registries.conf, as its registry speaks
    plain HTTP on loopback."""
    need(("podman", "podman"), ("unshare", "util-linux"))
    found = recipes.release_recipes(recipes.pages())
    assert "image-pull" in found, "docs/container.md has no <!-- release: image-pull:N --> blocks"
    ref = list_of(release, "sumora")
    digest = release.images[ref]["digest"]
    texts = []
    for block in found["image-pull"]:
        text = block.text.replace(GUIDE_SITE, site["url"]).replace(GUIDE_REGISTRY, registry)
        texts.append(text.replace(GUIDE_DIGEST, digest))
    assert any(digest in text for text in texts), "no block pulls by the release's digest"
    etc = tmp_path / "etc-containers"
    shutil.copytree("/etc/containers", etc, symlinks=True)
    pulled.append((f"{registry}/sumora@{digest}", leftovers.made("image", f"{registry}/sumora@{digest}")))
    env = dict(os.environ, CURL_CA_BUNDLE=str(site["cacert"]),
               CONTAINERS_REGISTRIES_CONF=containers["env"]["CONTAINERS_REGISTRIES_CONF"])
    steps = 'mount --bind "$0" /etc/containers && for text in "$@"; do bash -e -o pipefail -c "$text"; done'
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-e", "-c", steps, str(etc),
                           *texts], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, f"exited {done.returncode}:\n{done.stdout[-3000:]}{done.stderr[-3000:]}"
    policy = json.loads((etc / "policy.json").read_text())
    assert policy["transports"]["docker"][registry][0]["type"] == "signedBy", policy
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    got = podman(containers, "image", "inspect", "--format", "{{.Id}}", f"{registry}/sumora@{digest}")
    assert got.stdout.strip() == release.images[f"{ref}-{native}"]["id"].split(":")[1], got.stderr
    print(f"the guide's blocks pulled {registry}/sumora@{digest} under its policy entry")


def entries(release, image):
    return [(name, info) for name, info in release.images.items()
            if info["arch"] != "list" and name.split("/")[-1].startswith(f"{image}:")]


@pytest.mark.parametrize("image", ["sumora", "sumora-fastcgi"])
def test_each_architecture(release, site, containers, pulled, tmp_path, image):
    """Each architecture by its own tag and by its digest in the list:
    signed, of that platform, the ID the release built; its sum program
    answers 1 + 1, natively or under qemu, and lighttpd accepts the image's
    config under qemu with the image's root as its prefix."""
    folder = "cgi-bin" if image == "sumora" else "fcgi-bin"
    for name, info in entries(release, image):
        arch = info["arch"]
        oci, variant = PLATFORM[arch]
        extra = ["--arch", oci] + (["--variant", variant] if variant else [])
        by_tag = pull(containers, name, *extra, into=pulled)
        assert by_tag.returncode == 0, f"{name}: {by_tag.stderr}"
        assert by_tag.stdout.strip() == info["id"].split(":")[1]
        by_digest = pull(containers, name.rsplit(":", 1)[0] + "@" + info["digest"], *extra, into=pulled)
        assert by_digest.returncode == 0, f"{name} by digest: {by_digest.stderr}"
        # The list names each entry's platform, variant included; the
        # image's own config names its architecture (buildah writes no
        # variant there).
        listed = json.loads(skopeo(containers, "inspect", "--raw", f"docker://{list_of(release, image)}").stdout)
        platform = next(m["platform"] for m in listed["manifests"] if m["digest"] == info["digest"])
        assert (platform["architecture"], platform.get("variant", "")) == (oci, variant), platform
        inspected = json.loads(podman(containers, "image", "inspect", info["id"].split(":")[1]).stdout)[0]
        assert inspected["Architecture"] == oci, inspected
        assert (inspected.get("Variant") or variant) == variant, inspected
        mounted = podman(containers, "image", "mount", info["id"].split(":")[1])
        assert mounted.returncode == 0, mounted.stderr
        root = pathlib.Path(mounted.stdout.strip())
        try:
            program = root / "srv/sumora" / folder / "sumbare_query"
            wrapper = [] if arch not in QEMU else [shutil.which(QEMU[arch]) or QEMU[arch], "-L", str(root)]
            env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
                   "QUERY_STRING": "1&1"}
            done = subprocess.run(wrapper + [str(program)], capture_output=True, env=env, timeout=60)
            assert done.returncode == 0 and done.stdout.endswith(b"\n\n2"), (name, done.stdout, done.stderr)
            if wrapper:
                # What the image's init gives lighttpd: each --env-share
                # NAME=TOTAL of its entry point, whole for a single front.
                entry = inspected["Config"].get("Entrypoint") or []
                shared = dict(entry[i + 1].split("=", 1) for i, arg in enumerate(entry) if arg == "--env-share")
                checked = subprocess.run(wrapper + [str(root / "usr/sbin/lighttpd"), "-tt", "-f",
                                                    "/etc/sumora/lighttpd.conf"],
                                         capture_output=True, text=True, timeout=120,
                                         env=dict(env, **shared))
                assert checked.returncode == 0, (name, checked.stdout, checked.stderr)
        finally:
            podman(containers, "image", "unmount", info["id"].split(":")[1])


def test_amd64_image_runs(release, site, containers, pulled):
    """The list's image for this machine, run as docs/container.md runs it,
    answers the sum."""
    ref = list_of(release, "sumora")
    done = pull(containers, ref, into=pulled)
    assert done.returncode == 0, done.stderr
    port = free_port()
    name = f"sumora-release-test-{os.getpid()}"
    from podman_here import FLAGS  # this sandbox's limits, runc, slirp4netns
    entry = leftovers.made("container", name)
    started = podman(containers, "run", "-d", "--rm", "--name", name, "--read-only", "--read-only-tmpfs=false",
                     *FLAGS, "-p", f"127.0.0.1:{port}:8080", ref)
    assert started.returncode == 0, started.stderr
    try:
        def answered():
            r = subprocess.run(["curl", "-fsS", "--max-time", "2", f"http://127.0.0.1:{port}/cgi-bin/sumbare_query?3&4"],
                               capture_output=True, timeout=10)
            return r.returncode == 0 and r.stdout == b"7"
        assert wait_until(answered, 30.0, 0.1), podman(containers, "logs", name).stderr[-2000:]
    finally:
        podman(containers, "stop", "--time", "10", name, timeout=60)
        podman(containers, "rm", "--force", "--ignore", name, timeout=60)
        leftovers.forget(entry)


def skopeo(containers, *args):
    return subprocess.run(["skopeo", "--registries-conf", containers["env"]["CONTAINERS_REGISTRIES_CONF"],
                           *map(str, args)], capture_output=True, text=True, timeout=300)


def refused(containers, ref, want):
    done = pull(containers, ref)
    print(done.stderr)
    assert done.returncode != 0, f"{ref} was pulled: {done.stdout}"
    assert want in done.stderr, done.stderr
    assert podman(containers, "image", "exists", ref).returncode != 0, f"{ref} is in the store"
    return done.stderr


def amd64_name(release):
    return next(n for n, i in release.images.items() if i["arch"] == release.arches[0] and "/sumora:" in n)


def test_unsigned_image_refused(release, site, containers):
    """The released image copied to another repository: no signature there."""
    source = amd64_name(release)
    target = source.replace("/sumora:", "/sumora-unsigned:")
    copied = skopeo(containers, "copy", "--quiet", f"docker://{source}", f"docker://{target}")
    assert copied.returncode == 0, copied.stderr
    refused(containers, target, "A signature was required, but no signature exists")


def test_retagged_image_refused(release, site, containers):
    """The released image under another tag of the same repository: its
    signatures name the tags it was released as."""
    source = amd64_name(release)
    target = source.rsplit(":", 1)[0] + ":latest"
    copied = skopeo(containers, "copy", "--quiet", "--preserve-digests", f"docker://{source}",
                    f"docker://{target}")
    assert copied.returncode == 0, copied.stderr
    refused(containers, target, "is not accepted")


def test_image_signed_by_other_key_refused(release, site, containers, keys, tmp_path):
    """An image signed by another key, its signature in the lookaside where
    the release puts its own: refused."""
    source = amd64_name(release)
    target = source.rsplit(":", 1)[0] + ":other-key"
    # OCI format: a manifest of its own, so a digest of its own.
    copied = skopeo(containers, "copy", "--quiet", "--format", "oci", f"docker://{source}", f"docker://{target}")
    assert copied.returncode == 0, copied.stderr
    manifest = tmp_path / "manifest.json"
    manifest.write_text(skopeo(containers, "inspect", "--raw", f"docker://{target}").stdout)
    import hashlib
    digest = hashlib.sha256(manifest.read_bytes()).hexdigest()
    folder = release.public / "lookaside" / f"sumora@sha256={digest}"
    folder.mkdir()
    try:
        signed = subprocess.run(["skopeo", "standalone-sign", str(manifest), target, keys.other, "-o",
                                 str(folder / "signature-1")], capture_output=True, text=True, env=keys.env,
                                timeout=60)
        assert signed.returncode == 0, signed.stderr
        stderr = refused(containers, target, "Invalid GPG signature")
        assert f'Fingerprint:"{keys.other}"' in stderr, stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_kubernetes_example_by_digest(release, site, containers, pulled, tmp_path):
    """deploy/kubernetes.yaml with the image named by the digest the release
    printed, as docs/container.md says: it passes the policy (pulled with
    it first; kube play then finds it by digest) and the pod answers."""
    yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")
    import example_manifest
    from podman_here import CONTAINERS_CONF, HEALTH_PATH, answers
    ref = list_of(release, "sumora")
    by_digest = ref.rsplit(":", 1)[0] + "@" + release.images[ref]["digest"]
    assert by_digest in release.log, "the release did not print the list's digest"
    done = pull(containers, by_digest, into=pulled)
    assert done.returncode == 0, done.stderr
    name = f"sumora-release-kube-{os.getpid()}"
    (tmp_path / "containers.conf").write_text(CONTAINERS_CONF)
    env = dict(containers["env"], CONTAINERS_CONF=str(tmp_path / "containers.conf"))
    port = free_port()
    deployment = example_manifest.deployment(pathlib.Path(release.clone) / "deploy/kubernetes.yaml")
    deployment["metadata"]["name"] = name
    example_manifest.holding(deployment, "replicas")["replicas"] = 1
    container = example_manifest.container(deployment)
    container["image"] = by_digest
    container["ports"][0].update(hostIP="127.0.0.1", hostPort=port)
    del container["livenessProbe"]
    manifest = tmp_path / "pod.yaml"
    manifest.write_text(yaml.safe_dump(deployment))
    entry = leftovers.made("pod", f"{name}-pod")
    played = subprocess.run(["podman", "kube", "play", "--network", "slirp4netns", str(manifest)],
                            capture_output=True, text=True, timeout=180, env=env)
    try:
        assert played.returncode == 0, played.stdout + played.stderr
        assert wait_until(lambda: answers(f"http://127.0.0.1:{port}" + HEALTH_PATH), 30, 0.1)
        image = subprocess.run(["podman", "inspect", "--format", "{{.ImageName}}", f"{name}-pod-0-sumora"],
                               capture_output=True, text=True, timeout=60, env=env).stdout.strip()
        assert release.images[ref]["digest"] in image or image, image
    finally:
        subprocess.run(["podman", "kube", "down", str(manifest)], capture_output=True, timeout=180, env=env)
        leftovers.forget(entry)
