"""What scripts/release leaves in releases/VERSION/ and the apt repository,
checked as a user checks them (docs/releasing.md): SHA256SUMS signed by the
release key (gpgv), every artifact's sum (sha256sum -c), an SPDX 2.3 SBOM
per artifact naming musl and lighttpd with the versions dpkg records, the
repository's Release fields and signatures, and the archive keyring. Then
the refusals: SHA256SUMS or an artifact with one byte changed, or
SHA256SUMS signed by another key. And what the release command refuses: a
tree with changes, a HEAD that is not the version's tag.
"""
import json
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import need


def gpgv(keyring, signature, data):
    return subprocess.run(["gpgv", "--keyring", str(keyring), str(signature), str(data)],
                          capture_output=True, text=True, timeout=60)


def flip_byte(path, offset=None):
    data = bytearray(path.read_bytes())
    at = len(data) // 2 if offset is None else offset
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


def test_sums_signed_and_right(release, keys):
    """gpgv with the archive keyring accepts SHA256SUMS.asc, and sha256sum
    -c finds every file it lists as released."""
    need(("gpgv", "gpgv"))
    done = gpgv(keys.keyring, release.dist / "SHA256SUMS.asc", release.dist / "SHA256SUMS")
    print(done.stderr)
    assert done.returncode == 0, done.stderr
    assert keys.release[-16:] in done.stderr.replace(" ", "") or "Good signature" in done.stderr
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=release.dist, capture_output=True, text=True,
                           timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr
    listed = {line.split()[1] for line in (release.dist / "SHA256SUMS").read_text().splitlines()}
    for arch in release.arches:
        for name in (f"sumora_{release.version}_{arch}.deb", f"sumora-fastcgi_{release.version}_{arch}.deb",
                     f"sumora_{release.version}_{arch}.deb.spdx.json",
                     f"sumora_{release.version}_{arch}.image.spdx.json",
                     f"sumora-fastcgi_{release.version}_{arch}.image.spdx.json"):
            assert name in listed, f"{name} not in SHA256SUMS"
    for name in (f"sumora_{release.version}.dsc", f"sumora_{release.version}.tar.xz",
                 f"sumora_{release.version}_images.txt"):
        assert name in listed


def test_changed_sums_refused(release, keys, tmp_path):
    """SHA256SUMS with one byte changed: gpgv says BAD signature."""
    shutil.copy(release.dist / "SHA256SUMS", tmp_path / "SHA256SUMS")
    shutil.copy(release.dist / "SHA256SUMS.asc", tmp_path / "SHA256SUMS.asc")
    flip_byte(tmp_path / "SHA256SUMS", offset=10)
    done = gpgv(keys.keyring, tmp_path / "SHA256SUMS.asc", tmp_path / "SHA256SUMS")
    print(done.stderr)
    assert done.returncode != 0 and "BAD signature" in done.stderr, done.stderr


def test_sums_signed_by_other_key_refused(release, keys, tmp_path):
    """SHA256SUMS signed by another key: gpgv with the archive keyring
    cannot check it and fails."""
    shutil.copy(release.dist / "SHA256SUMS", tmp_path / "SHA256SUMS")
    subprocess.run(["gpg", "--batch", "--local-user", keys.other, "--armor", "--detach-sign", "--output",
                    str(tmp_path / "SHA256SUMS.asc"), str(tmp_path / "SHA256SUMS")], env=keys.env, check=True,
                   capture_output=True, timeout=60)
    done = gpgv(keys.keyring, tmp_path / "SHA256SUMS.asc", tmp_path / "SHA256SUMS")
    print(done.stderr)
    assert done.returncode != 0 and "No public key" in done.stderr, done.stderr


def test_changed_artifact_refused(release, tmp_path):
    """A .deb with one byte changed: sha256sum -c names it FAILED."""
    name = f"sumora_{release.version}_{release.arches[0]}.deb"
    shutil.copy(release.dist / "SHA256SUMS", tmp_path / "SHA256SUMS")
    shutil.copy(release.dist / name, tmp_path / name)
    flip_byte(tmp_path / name)
    done = subprocess.run(["sha256sum", "-c", "--ignore-missing", "SHA256SUMS"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    print(done.stdout, done.stderr)
    assert done.returncode != 0 and f"{name}: FAILED" in done.stdout, done.stdout + done.stderr


def spdx_ids(doc):
    return {e["SPDXID"] for e in doc["packages"] + doc["files"]} | {"SPDXRef-DOCUMENT"}


def check_spdx(doc):
    """The fields SPDX 2.3 requires, and every relationship's two ends
    present in the document."""
    for field in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"):
        assert field in doc, field
    assert doc["spdxVersion"] == "SPDX-2.3" and doc["dataLicense"] == "CC0-1.0"
    assert doc["creationInfo"]["creators"] and re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$",
                                                       doc["creationInfo"]["created"])
    ids = spdx_ids(doc)
    assert len(ids) == len(doc["packages"]) + len(doc["files"]) + 1, "an SPDXID named twice"
    for package in doc["packages"]:
        for field in ("name", "downloadLocation", "versionInfo", "licenseDeclared"):
            assert field in package, (package["SPDXID"], field)
    for rel in doc["relationships"]:
        assert rel["spdxElementId"] in ids and rel["relatedSpdxElement"] in ids, rel
    return {p["name"]: p for p in doc["packages"]}


def dpkg_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def test_deb_sboms(release, tmp_path):
    """Each .deb's SBOM: the package's version, its files with the sums of
    the files in it, and musl (statically linked) at the version of its
    Static-Built-Using field, which dpkg records on this machine."""
    for deb in sorted(release.dist.glob("*.deb")):
        doc = json.loads((release.dist / (deb.name + ".spdx.json")).read_text())
        packages = check_spdx(doc)
        name = deb.name.split("_")[0]
        assert packages[name]["versionInfo"] == release.version
        assert packages[name]["licenseDeclared"] == "ISC"
        built_using = subprocess.run(["dpkg-deb", "-f", str(deb), "Static-Built-Using"], capture_output=True,
                                     text=True, timeout=30).stdout
        musl = re.search(r"musl \(= ([^)]+)\)", built_using).group(1)
        assert packages["musl"]["versionInfo"] == musl and "MIT" in packages["musl"]["licenseDeclared"]
        tree = tmp_path / deb.name
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True, timeout=60)
        import hashlib
        files = {f["fileName"]: f for f in doc["files"]}
        on_disk = {"./" + str(p.relative_to(tree)): p for p in tree.rglob("*") if p.is_file() and not p.is_symlink()}
        assert set(files) == set(on_disk), set(files) ^ set(on_disk)
        for name, path in on_disk.items():
            sha256 = next(c["checksumValue"] for c in files[name]["checksums"] if c["algorithm"] == "SHA256")
            assert sha256 == hashlib.sha256(path.read_bytes()).hexdigest(), name


def test_image_sboms(release):
    """Each image's SBOM: the image ID the registry's configuration digest
    has, musl, lighttpd and every library in it with its Debian version (for
    this machine's architecture, dpkg's own record here)."""
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    for image in ("sumora", "sumora-fastcgi"):
        for arch in release.arches:
            doc = json.loads((release.dist / f"{image}_{release.version}_{arch}.image.spdx.json").read_text())
            packages = check_spdx(doc)
            ref = next(n for n, i in release.images.items() if n.endswith(f"/{image}:{release.version}-{arch}"))
            main = next(p for p in doc["packages"] if p["SPDXID"] == doc["documentDescribes"][0])
            assert main["checksums"][0]["checksumValue"] == release.images[ref]["id"].split(":")[1]
            for needed in ("lighttpd", "musl", "libc6", "sumora"):
                assert needed in packages, f"{image} {arch}: no {needed} in {sorted(packages)}"
            if arch == native:
                assert packages["lighttpd"]["versionInfo"] == dpkg_version("lighttpd")
                assert packages["musl"]["versionInfo"] == dpkg_version(f"musl-dev:{arch}")
            assert packages["lighttpd"]["licenseDeclared"] != "NOASSERTION"


def test_source_sbom(release):
    doc = json.loads((release.dist / f"sumora_{release.version}.dsc.spdx.json").read_text())
    packages = check_spdx(doc)
    assert packages["sumora"]["versionInfo"] == release.version
    assert any(f["fileName"] == "./debian/changelog" for f in doc["files"])


def test_repository_signed_with_fields(release, keys):
    """Origin and Label Sumora, the three architectures and source;
    InRelease and Release.gpg good for the archive keyring; the keyring at
    the root is the release key, binary."""
    dists = release.public / "debian/dists/stable"
    text = (dists / "Release").read_text()
    fields = dict(line.split(": ", 1) for line in text.splitlines() if ": " in line and not line.startswith(" "))
    assert fields["Origin"] == "Sumora" and fields["Label"] == "Sumora" and fields["Suite"] == "stable"
    assert set(fields["Architectures"].split()) == {"amd64", "arm64", "armhf"}
    assert "main/source/Sources" in text
    done = subprocess.run(["gpgv", "--keyring", str(keys.keyring), str(dists / "InRelease")], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert gpgv(keys.keyring, dists / "Release.gpg", dists / "Release").returncode == 0
    keyring = (release.public / "debian/sumora-archive-keyring.gpg").read_bytes()
    assert keyring[:1] in (b"\x99", b"\x98", b"\xc6"), "not a binary OpenPGP keyring"
    shown = subprocess.run(["gpg", "--batch", "--show-keys", "--with-colons",
                            str(release.public / "debian/sumora-archive-keyring.gpg")], capture_output=True,
                           text=True, timeout=30, env=keys.env).stdout
    assert f"fpr:::::::::{keys.release}:" in shown


@pytest.mark.parametrize("change", ["dirty-tree", "not-at-tag"])
def test_release_refuses(release, keys, tmp_path, change):
    """scripts/release refuses a tree with a change and a HEAD that is not
    v<version>, before it builds anything."""
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "--quiet", str(release.clone), str(clone)], check=True, timeout=120)
    if change == "dirty-tree":
        (clone / "README.md").write_text("changed\n")
        want = "the tree has changes"
    else:
        subprocess.run(["git", "-C", str(clone), "tag", "-d", f"v{release.version}"], check=True,
                       capture_output=True)
        want = f"HEAD is not the tag v{release.version}"
    done = subprocess.run(["scripts/release", "--key", keys.release, "--site", str(tmp_path / "site"),
                           "--url", "https://127.0.0.1:1", "--registry", "127.0.0.1:1"], cwd=clone,
                          capture_output=True, text=True, timeout=120, env=keys.env)
    print(done.stderr)
    assert done.returncode == 1 and want in done.stderr, done.stdout[-2000:] + done.stderr
    assert not (tmp_path / "site").exists()


def built_twice(release):
    """The record tests/reproducible left beside the packages it built twice
    (built-twice.json in a --debs folder) when it built this release's
    commit, or None."""
    commit = subprocess.run(["git", "-C", str(release.clone), "rev-parse", f"v{release.version}^{{commit}}"],
                            capture_output=True, text=True, timeout=60).stdout.strip()
    for folder in release.debs:
        path = pathlib.Path(folder) / "built-twice.json"
        if path.is_file():
            record = json.loads(path.read_text())
            if record["commit"] == commit and record["version"] == release.version:
                return record
    return None


def released_image_id(release, arch):
    return next(i["id"].split(":")[-1] for n, i in release.images.items()
                if i["arch"] == arch and n.rsplit("/", 1)[-1].startswith("sumora:"))


def test_reproducible_as_released(release, figures):
    """Every released .deb, the source package and each CGI image equal a
    second build of the tag. Where tests/reproducible already built this
    commit twice (its record beside the packages the release took), each
    released artifact is compared with both builds' sums and IDs; the other
    architectures are built once more by tests/reproducible --against the
    release's output, in the second build's environment (umask, time zone,
    locale, path), one case each."""
    import hashlib
    import time
    record = built_twice(release)
    covered = [a for a in release.arches if record and a in record["arches"]]
    for name, sums in (record["files"] if covered else {}).items():
        released = hashlib.sha256((release.dist / name).read_bytes()).hexdigest()
        print(f"{name}\n  released {released}\n  built    {sums[0]}\n  again    {sums[1]}")
        assert released == sums[0] == sums[1], name
    for arch in covered:
        released = released_image_id(release, arch)
        ids = record["images"][arch]
        print(f"image {arch} (ID)\n  released {released}\n  built    {ids[0]}\n  again    {ids[1]}")
        assert released == ids[0] == ids[1], f"image {arch}"
    rest = [a for a in release.arches if a not in covered]
    if covered:
        figures.append(f"released {' '.join(covered)} and source equal to both builds of tests/reproducible")
    if not rest:
        return
    clone = release.clone
    argv = ["/usr/bin/python3", "-m", "pytest", "-c", f"{clone}/tests/pytest.ini", f"--rootdir={clone}/tests",
            f"{clone}/tests/reproducible", f"--against={release.dist}", "-q", "-rA", "-p", "no:cacheprovider"]
    for arch in rest:
        argv.append(f"--arch={arch}")
    began = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=4 * 3600, cwd=clone)
    figures.append(f"rebuild against the release ({' '.join(rest)}): {time.monotonic() - began:.0f} s")
    print(done.stdout[-6000:])
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]
    assert " passed" in done.stdout and "failed" not in done.stdout.splitlines()[-1]
