"""Which architectures the reproducible-build tests build twice."""
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness.procs import Group, wait_until

ARCHES = ["amd64", "arm64", "armhf"]
BUILD_TIMEOUT = 4 * 3600  # s for both builds of every architecture asked for


def pytest_addoption(parser):
    parser.addoption("--arch", action="append", choices=ARCHES, default=None,
                     help="an architecture to build twice (again for more; default all three)")
    parser.addoption("--against", default=None,
                     help="a release's output (scripts/release's build/dist/VERSION): build once, "
                          "from the commit of its tag, and compare with what was released")


def arches(config):
    return config.getoption("--arch", None) or ARCHES


def artifacts(wanted):
    """(id, kind, file name pattern or architecture)."""
    found = [("source-tar.xz", "file", "sumora_{version}.tar.xz"),
             ("source-dsc", "file", "sumora_{version}.dsc")]
    for arch in wanted:
        found += [(f"{arch}-sumora.deb", "file", f"sumora_{{version}}_{arch}.deb"),
                  (f"{arch}-sumora-fastcgi.deb", "file", f"sumora-fastcgi_{{version}}_{arch}.deb"),
                  (f"{arch}-image", "image", arch)]
    return found


def pytest_generate_tests(metafunc):
    if "artifact" in metafunc.fixturenames:
        found = artifacts(arches(metafunc.config))
        metafunc.parametrize("artifact", [a[1:] for a in found], ids=[a[0] for a in found])


class Builds:
    """Two builds of every artifact from two clones of the same commit."""

    def __init__(self, work, first, second, tag, arches):
        self.work, self.first, self.second, self.tag, self.arches = work, first, second, tag, arches
        self.version = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=first,
                                      capture_output=True, text=True, check=True, timeout=300).stdout.strip()

    against = None

    def file(self, clone, name):
        if self.against and clone == self.first:
            return pathlib.Path(self.against) / name.format(version=self.version)
        return pathlib.Path(clone) / "build/package" / name.format(version=self.version)

    def image(self, which, arch):
        return f"localhost/sumora-rebuild-{which}-{self.tag}:{arch}"

    def released_image_id(self, arch):
        """The ID scripts/release recorded for the CGI image of arch."""
        path = pathlib.Path(self.against) / f"sumora_{self.version}_images.txt"
        for line in path.read_text().splitlines():
            name, _, image_arch, image_id = line.split("\t")
            if image_arch == arch and name.rsplit("/", 1)[-1].startswith("sumora:"):
                return image_id.split(":")[-1]
        return None


def record_both(builds, keep):
    """Writes keep/built-twice.json: the commit, and each artifact's sum (an
    image's ID) in both builds, so that a release of the same commit that
    takes keep's packages can show its artifacts equal to two builds
    without building a third (tests/release/test_artifacts.py)."""
    def sha256(path):
        return hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None

    def image_id(name):
        return subprocess.run(["buildah", "inspect", "--type", "image", "--format", "{{.FromImageID}}", name],
                              capture_output=True, text=True, timeout=60).stdout.strip() or None
    commit = subprocess.run(["git", "-C", builds.first, "rev-parse", "HEAD"], capture_output=True, text=True,
                            check=True, timeout=60).stdout.strip()
    files = {}
    for _, kind, what in artifacts(builds.arches):
        if kind == "file":
            name = what.format(version=builds.version)
            files[name] = [sha256(builds.file(c, what)) for c in (builds.first, builds.second)]
    images = {arch: [image_id(builds.image(w, arch)) for w in ("first", "second")] for arch in builds.arches}
    (keep / "built-twice.json").write_text(json.dumps(
        {"commit": commit, "version": builds.version, "arches": builds.arches, "files": files,
         "images": images}, indent=1) + "\n")


# One build: every architecture's packages and image, in an environment of
# its own: umask, time zone and locale are the arguments after the clone.
BUILD_SCRIPT = r'''
name=$1
umask "$3"
export TZ=$4 LC_ALL=$5 LANG=$5
cd "$2"
shift 5
for arch in "$@"; do
    scripts/package --arch "$arch"
    container/build --arch "$arch" --tag "localhost/sumora-rebuild-$name:$arch"
done
'''


@pytest.fixture(scope="session")
def builds(request, source_dir):
    """Builds every artifact twice, at once, from two clones of HEAD at paths
    of different lengths, in two environments that differ in umask, time
    zone, locale and time of day (7 s apart, so never in the same second).
    Uncommitted changes are not part of a published build, so not of these.
    Leaves the first build's source package and .debs in build/rebuild/;
    removes the clones and the images."""
    for tool, package in (("git", "git"), ("buildah", "buildah"),
                          ("dpkg-parsechangelog", "dpkg-dev")):
        if shutil.which(tool) is None:
            pytest.skip(f"no {tool} (Debian: {package})")
    if os.geteuid() != 0:
        pytest.skip("the builds install their build dependencies and build images as root")
    wanted = arches(request.config)
    against = request.config.getoption("--against")
    work = tempfile.mkdtemp(prefix="sumora-rebuild-")
    os.chmod(work, 0o755)
    tag = f"{os.getpid()}"
    first = os.path.join(work, "a/sumora")
    second = os.path.join(work, "a-much-longer-folder-name/nested/sumora-clone")
    groups, images = [], []
    try:
        for clone in (first, second):
            subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", str(source_dir), clone],
                           check=True, timeout=300)
        if against:
            # The release's tag is the version of its folder's name: its
            # commit is built once, in the second build's environment.
            tag = f"v{pathlib.Path(against).name}"
            for clone in (first, second):
                subprocess.run(["git", "-C", clone, "checkout", "--quiet", tag], check=True, timeout=60)
            tag = f"{os.getpid()}"
        for which in ("first", "second"):
            images += [f"localhost/sumora-rebuild-{which}-{tag}:{a}" for a in wanted]
        settings = [("first", first, "022", "UTC", "C.UTF-8"),
                    ("second", second, "077", "Pacific/Kiritimati", "POSIX")]
        if against:
            settings = settings[1:]
        for n, (which, clone, umask, tz, locale) in enumerate(settings):
            if n:
                time.sleep(7)  # the second build starts 7 s later
            groups.append(Group(["bash", "-e", "-o", "pipefail", "-c", BUILD_SCRIPT, "_",
                                 f"{which}-{tag}", clone, umask, tz, locale] + wanted,
                                log_path=os.path.join(work, f"{which}.log")))
        wait_until(lambda: not any(g.running() for g in groups), BUILD_TIMEOUT, 1.0)
        for group, (which, *_) in zip(groups, settings):
            if group.running():
                pytest.fail(f"the {which} build still runs after {BUILD_TIMEOUT} s")
            if group.popen.returncode != 0:
                tail = "\n".join(group.log().rstrip().split("\n")[-40:])
                pytest.fail(f"the {which} build failed (exit status {group.popen.returncode}):\n"
                            f"{tail}")
        result = Builds(work, first, second, tag, wanted)
        result.against = against
        keep = pathlib.Path(source_dir) / "build/rebuild"
        shutil.rmtree(keep, ignore_errors=True)
        keep.mkdir(parents=True)
        for path in (pathlib.Path(second if against else first) / "build/package").iterdir():
            # The .buildinfo ties each .deb to the .dsc it was built with
            # (scripts/release takes .debs only with it).
            if path.name.startswith(f"sumora_{result.version}.") or (
                    path.name.startswith("sumora") and path.name.endswith((".deb", ".buildinfo"))):
                shutil.copy2(path, keep)
        if not against:
            record_both(result, keep)
        yield result
    finally:
        for group in groups:
            group.stop(timeout=10, sig=signal.SIGTERM)
        for image in images:
            subprocess.run(["buildah", "rmi", image], capture_output=True, timeout=120)
        shutil.rmtree(work, ignore_errors=True)
