"""The apt repository as a user meets it, on a Debian 12 machine booted
with systemd (tests/harness/systemd_bed.py) that has nothing of the source
tree: the site served over TLS by deploy/lighttpd-release.conf inside the
machine's own network namespace (127.0.0.1:8443 there), the test CA trusted
as a site's own CA would be, and docs/debian-package.md's blocks marked
<!-- release: apt-install:N --> run as printed with the site's address and
the key's fingerprint filled in.

- install: the keyring checked, the deb822 .sources with Signed-By, apt-get
  update, both packages installed and serving.
- upgrade under load, through each server and way of running the programs:
  the site switched to the newer release, `apt-get update && apt-get upgrade
  -y` while tests/harness/load.py counts every answer (as
  tests/systemd/test_lifecycle.py counts them); none lost or wrong.
- unattended-upgrades with the guide's Origins-Pattern, started as its
  timer starts it: the newer version installed with nobody asking.
- rollback: `apt-get install sumora=PREVIOUS` serves the previous version.
- apt-get source, then dpkg-source -x: the source verified and unpacked.
- refused, each on a machine of its own: a .deb changed after the release
  (hash sum mismatch, nothing installed), an InRelease changed, an
  InRelease signed by another key, and a Signed-By keyring that is not the
  repository's.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import Site
from harness import systemd_bed
from harness.procs import wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "docs"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "systemd"))
import recipes  # noqa: E402
import test_packages as guide  # noqa: E402  (how each route is switched on)

PORT = 8443                     # inside the machine's own network namespace
PLACEHOLDER_URL = "https://sumora.example.org"
PLACEHOLDER_FPR = "0123456789ABCDEF0123456789ABCDEF01234567"
ROUTES = {r[0]: r[1:] for r in guide.ROUTES}


@pytest.fixture(scope="session")
def bed_rootfs():
    why = systemd_bed.why_not_here()
    if why:
        pytest.skip(why)
    log_dir = tempfile.mkdtemp(prefix="sumora-release-bed-build-")
    rootfs = systemd_bed.Rootfs(systemd_bed.cache_dir(), log_path=pathlib.Path(log_dir) / "mmdebstrap.log")
    try:
        rootfs.acquire()
    finally:
        shutil.rmtree(log_dir, ignore_errors=True)
    yield rootfs
    rootfs.release()


class UserMachine:
    """A booted machine, the release site served into its network, the
    test CA trusted, Debian's own sources set aside (no network here)."""

    def __init__(self, box, public, ca, work):
        self.box = box
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=f"site-{box.name}-", dir=work))
        os.chmod(self.work, 0o755)
        self.current = self.work / "current"
        self.current.symlink_to(public)
        self.site = Site(self.work / "server", self.current, PORT, ca["pem"], netns_pid=box.leader)
        box.copy_in(ca["cacert"], "/usr/local/share/ca-certificates/sumora-release-test.crt")
        box.run(["update-ca-certificates"], timeout=120)
        # Every source mmdebstrap wrote (0000debian.sources): apt here
        # reaches the release site alone.
        box.run("rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*")

    def switch(self, public):
        """The site now serves another release's tree, switched at once by
        a symbolic link, as a site is updated; back once the site serves
        that tree's InRelease (with lighttpd's stat cache on, it served the
        old tree's files for seconds after: deploy/lighttpd-release.conf
        turns it off)."""
        new = self.work / "current.new"
        new.symlink_to(public)
        new.rename(self.current)
        want = (pathlib.Path(public) / "debian/dists/stable/InRelease").read_bytes()

        def served():
            r = self.box.run(["curl", "-fsS", "--max-time", "5", f"https://127.0.0.1:{PORT}/debian/dists/stable/InRelease"],
                             check=False)
            return r.returncode == 0 and r.stdout_bytes == want
        assert wait_until(served, 15.0, 0.2), "the site does not serve the switched tree's InRelease"

    def stop(self):
        self.site.stop()
        shutil.rmtree(self.work, ignore_errors=True)


@pytest.fixture
def user(bed_rootfs, release, ca, work):
    box = systemd_bed.Machine(bed_rootfs, tempfile.mkdtemp(prefix="sumora-release-bed-"))
    machine = None
    try:
        try:
            box.boot()
        except systemd_bed.BedUnavailable as e:
            pytest.skip(str(e))
        machine = UserMachine(box, release.public_first, ca, work)
        yield machine
    finally:
        if machine is not None:
            machine.stop()
        box.stop()


def guide_blocks(keys, fingerprint=None):
    found = recipes.release_recipes(recipes.pages())
    assert "apt-install" in found, "docs/debian-package.md has no <!-- release: apt-install:N --> blocks"
    blocks = []
    for block in found["apt-install"]:
        text = block.text.replace(PLACEHOLDER_URL, f"https://127.0.0.1:{PORT}")
        text = text.replace(PLACEHOLDER_FPR, fingerprint or keys.release)
        blocks.append((block, text))
    return blocks


def run_block(box, block, text):
    r = box.run(["bash", "-e", "-o", "pipefail", "-c", text], input=b"y\n", timeout=600, check=False)
    assert r.returncode == 0, f"{block.where()} exited {r.returncode}:\n{text}\n{r.stdout[-3000:]}{r.stderr[-3000:]}"
    return r


def install_as_guide(user, keys, step_names=("keyring", "sources", "install")):
    """The guide's install blocks (the first three of apt-install), as printed."""
    blocks = guide_blocks(keys)
    for block, text in blocks[:3]:
        run_block(user.box, block, text)
    return blocks


def versions(box):
    return box.run(["dpkg-query", "-W", "-f", "${Version}\n", "sumora", "sumora-fastcgi"]).stdout.split()


def test_install_from_repository(user, release, keys, source_dir):
    """The guide's blocks: the keyring's fingerprint checked, the .sources,
    apt-get update and install of both; lighttpd then serves every worked
    example through the CGI snippet."""
    install_as_guide(user, keys)
    assert versions(user.box) == [release.version, release.version]
    sources = user.box.path("/etc/apt/sources.list.d/sumora.sources").read_text()
    assert "Signed-By: /usr/share/keyrings/sumora-archive-keyring.gpg" in sources
    policy = user.box.run(["apt-cache", "policy", "sumora"]).stdout
    print(policy)
    assert f"https://127.0.0.1:{PORT}/debian stable/main" in policy
    guide.start_server(user.box, "lighttpd")
    guide.lighttpd_cgi(user.box)
    guide.wait_for_page(user.box)
    wrong = guide.check_examples(user.box, source_dir, "http://127.0.0.1/sumora/")
    assert not wrong, "\n".join(wrong)


def under_load(box, step, seconds=12.0):
    """step() under GET and POST load, keep-alive and new connections."""
    import test_lifecycle
    return test_lifecycle.under_load(box, step, seconds=seconds, fresh=("get", "post"))


UPGRADE_ROUTES = ["apache-cgi", "apache-fastcgi", "nginx-cgi", "nginx-fastcgi", "lighttpd-cgi", "lighttpd-fastcgi"]


@pytest.mark.parametrize("route", UPGRADE_ROUTES)
def test_upgrade_under_load(user, release, newer_release, keys, source_dir, figures, route):
    """Installed from the first release and served through route; the site
    switched to the newer release; the guide's upgrade block (apt-get update
    and upgrade) under a counted load: every answer right, none lost."""
    import test_lifecycle
    server, enable = ROUTES[route]
    guide.start_server(user.box, server)
    blocks = install_as_guide(user, keys)
    enable(user.box)
    guide.wait_for_page(user.box)
    assert not guide.check_examples(user.box, source_dir, "http://127.0.0.1/sumora/")
    user.switch(newer_release.public)
    upgrade = next((b, t) for b, t in blocks if "apt-get upgrade" in t)
    counts, took = under_load(user.box, lambda: run_block(user.box, *upgrade))
    line = f"{route}, apt-get upgrade from the repository ({took:.1f} s): {test_lifecycle.describe(counts)}"
    figures.append(line)
    print(line)
    assert versions(user.box) == [newer_release.version] * 2
    if route == "lighttpd-fastcgi":
        fresh = {k: c for k, c in counts.items() if k.endswith("-fresh")}
        assert all(test_lifecycle.loss(c) == 0 for c in fresh.values()), test_lifecycle.describe(counts)
        test_lifecycle.keep_alive_closed({k: c for k, c in counts.items() if k not in fresh})
    else:
        assert all(test_lifecycle.loss(c) == 0 for c in counts.values()), test_lifecycle.describe(counts)


def test_unattended_upgrade(user, release, newer_release, keys):
    """The guide's unattended-upgrades block (its Origins-Pattern line); the
    site switched to the newer release; apt's daily services started as
    their timers start them: the newer version installed by itself."""
    blocks = install_as_guide(user, keys)
    unattended = next((b, t) for b, t in blocks if "Origins-Pattern" in t)
    run_block(user.box, *unattended)
    user.switch(newer_release.public)
    for service in ("apt-daily.service", "apt-daily-upgrade.service"):
        user.box.run(["systemctl", "start", service], timeout=600)
    log = user.box.run("cat /var/log/unattended-upgrades/unattended-upgrades.log", check=False).stdout
    print(log[-3000:])
    assert versions(user.box) == [newer_release.version] * 2, log[-3000:]
    assert "sumora" in log


def test_rollback(user, release, newer_release, keys, source_dir):
    """After the upgrade, the guide's rollback block (the previous version
    named): the previous version installed, and serving."""
    blocks = install_as_guide(user, keys)
    user.switch(newer_release.public)
    run_block(user.box, *next((b, t) for b, t in blocks if "apt-get upgrade" in t))
    assert versions(user.box) == [newer_release.version] * 2
    block, text = next((b, t) for b, t in blocks if "--allow-downgrades" in t)
    text = re.sub(r"=\S+", f"={release.version}", text)
    run_block(user.box, block, text)
    assert versions(user.box) == [release.version] * 2
    guide.start_server(user.box, "lighttpd")
    guide.lighttpd_cgi(user.box)
    guide.wait_for_page(user.box)
    assert not guide.check_examples(user.box, source_dir, "http://127.0.0.1/sumora/")


def test_source_package(user, release, keys):
    """The guide's apt-get source block, as printed: the .dsc and tarball
    fetched through the signed Sources index, then dpkg-source -x checks
    the tarball's sums (apt-get source alone unpacks with --no-check) and
    unpacks the tag's tree. The same tarball with a byte changed: refused."""
    blocks = install_as_guide(user, keys)
    block, text = next((b, t) for b, t in blocks if "apt-get source" in t)
    r = run_block(user.box, block, text)
    out = r.stdout + r.stderr
    print(out[-2000:])
    assert f"extracting sumora in sumora-{release.version}" in out
    # The block's own folder (mktemp -d), the only one on a new machine.
    folders = list(user.box.path("/tmp").glob(f"tmp.*/sumora-{release.version}"))
    assert len(folders) == 1, folders
    folder = folders[0].parent
    assert (folder / f"sumora-{release.version}/debian/changelog").read_bytes() == \
        (pathlib.Path(release.clone) / "debian/changelog").read_bytes()
    tarball = folder / f"sumora_{release.version}.tar.xz"
    data = bytearray(tarball.read_bytes())
    data[len(data) // 2] ^= 1
    tarball.write_bytes(bytes(data))
    inside = "/" + str(folder.relative_to(user.box.path("/")))
    r = user.box.run(["sh", "-c", f"cd {inside} && dpkg-source -x sumora_*.dsc changed"], check=False)
    print(r.stderr[-1000:])
    assert r.returncode != 0 and "instead of expected" in r.stderr, r


# -- refused ----------------------------------------------------------------------

def tampered_site(release, user, change):
    """A copy of the first release's site with one change made."""
    copy = user.work / "tampered"
    subprocess.run(["cp", "-a", str(release.public_first), str(copy)], check=True, timeout=300)
    change(copy)
    user.switch(copy)
    return copy


def apt(box, *args):
    return box.run(["apt-get", *args], timeout=300, check=False)


def sources_and_keyring(user, keys, keyring=None):
    """The guide's keyring and .sources blocks (the first two)."""
    blocks = guide_blocks(keys)
    for block, text in blocks[:2]:
        run_block(user.box, block, text)
    if keyring:
        user.box.copy_in(keyring, "/usr/share/keyrings/sumora-archive-keyring.gpg")


def nothing_installed(box):
    out = box.run(["dpkg-query", "-W", "-f", "${Status}\n", "sumora", "sumora-fastcgi"], check=False).stdout
    return "install ok installed" not in out


def test_changed_deb_refused(user, release, keys):
    """A .deb of the pool with one byte changed: apt-get install stops with
    Hash Sum mismatch, nothing installed."""
    def change(site):
        deb = next((site / "debian/pool/main/s/sumora").glob("sumora_*_amd64.deb"))
        data = bytearray(deb.read_bytes())
        data[len(data) // 2] ^= 1
        deb.write_bytes(bytes(data))
    sources_and_keyring(user, keys)
    tampered_site(release, user, change)
    assert apt(user.box, "update").returncode == 0
    r = apt(user.box, "install", "-y", "sumora")
    print(r.stdout[-1500:], r.stderr[-1500:])
    assert r.returncode != 0 and "Hash Sum mismatch" in r.stdout + r.stderr, r
    assert nothing_installed(user.box)


def change_inrelease(site):
    inrelease = site / "debian/dists/stable/InRelease"
    text = inrelease.read_text()
    assert "Label: Sumora\n" in text
    inrelease.write_text(text.replace("Label: Sumora\n", "Label: Sumorb\n", 1))


def resign_by(keys, fingerprint):
    def change(site):
        dists = site / "debian/dists/stable"
        for output, mode in (("InRelease", "--clearsign"), ("Release.gpg", "--detach-sign")):
            (dists / output).unlink()
            subprocess.run(["gpg", "--batch", "--local-user", fingerprint, "--armor", mode, "--output",
                            str(dists / output), str(dists / "Release")], check=True, env=keys.env,
                           capture_output=True, timeout=60)
    return change


@pytest.mark.parametrize("case", ["inrelease-changed", "inrelease-other-key", "signed-by-other-key"])
def test_repository_refused(user, release, keys, case):
    """apt-get update refuses the repository (and installs nothing): an
    InRelease with one field changed, one signed by another key, and a
    Signed-By keyring that is not the repository's."""
    keyring = None
    if case == "inrelease-changed":
        change, want = change_inrelease, "BADSIG"
    elif case == "inrelease-other-key":
        change, want = resign_by(keys, keys.other), "NO_PUBKEY"
    else:
        change, want, keyring = (lambda site: None), "NO_PUBKEY", keys.other_keyring
    sources_and_keyring(user, keys, keyring)
    tampered_site(release, user, change)
    r = apt(user.box, "update")
    out = r.stdout + r.stderr
    print(out[-2000:])
    assert want in out, out
    r = apt(user.box, "install", "-y", "sumora")
    assert r.returncode != 0
    assert nothing_installed(user.box)
