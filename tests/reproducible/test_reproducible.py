"""Every published artifact, built twice, is byte for byte the same.

The fixture `builds` (conftest.py) makes two builds that differ in all a
build should not depend on: the clone's path and its length, the umask, the
time zone, the locale and the time of day. Then one test per artifact: the
source package (test_same[source-tar.xz], test_same[source-dsc]) and, per
architecture, the two Debian packages (test_same[arm64-sumora.deb],
test_same[arm64-sumora-fastcgi.deb]) and the container image, by its ID
(test_same[arm64-image]). Where a file differs, diffoscope (when installed)
shows how. Run: pytest tests/reproducible --arch=arm64 (default all three). With
--against build/dist/VERSION (scripts/release's output) the tag of that
release is built once and each artifact compared with the released one.
"""
import hashlib
import shutil
import subprocess


def sha256(path):
    if not path.is_file():
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def image_id(name):
    done = subprocess.run(["buildah", "inspect", "--type", "image", "--format",
                           "{{.FromImageID}}", name], capture_output=True, text=True, timeout=60)
    return done.stdout.strip() or None


def explain(a, b):
    if shutil.which("diffoscope") is None:
        return "(install diffoscope-minimal to see how they differ)"
    done = subprocess.run(["diffoscope", "--text", "-", str(a), str(b)], capture_output=True,
                          text=True, timeout=600)
    return "\n".join(done.stdout.split("\n")[:60])


def test_same(builds, artifact):
    kind, what = artifact
    if kind == "file":
        a, b = builds.file(builds.first, what), builds.file(builds.second, what)
        first, second = sha256(a), sha256(b)
        label = a.name
    else:
        first = builds.released_image_id(what) if builds.against else image_id(builds.image("first", what))
        second = image_id(builds.image("second", what))
        label = f"image {what} (ID)"
    print(f"{label}\n  first  {first}\n  second {second}")
    assert first is not None, f"the first build made no {label}"
    assert second is not None, f"the second build made no {label}"
    assert first == second, (f"{label} differs:\n  first  {first}\n  second {second}\n"
                             + (explain(a, b) if kind == "file" else ""))
