"""Fixtures of the release tests: a release made by scripts/release from a
clone of HEAD tagged with its version, signed with a throwaway key, served
as users reach it.

- keys: a GNUPGHOME of the run's own in a temporary folder, with the
  release key and another key (for the refusals); its agent is stopped and
  the folder removed at the end.
- ca: a test CA and a certificate it signs for 127.0.0.1 (as
  tests/harness/testbed.py makes them), for the site's TLS.
- registry: Debian's docker-registry on 127.0.0.1, plain HTTP (a registry
  on loopback; registries.conf marks it insecure for this run's tools only).
- release: the clone, tagged v<version>, released with scripts/release
  into a site folder; the packages built before (--debs) are reused when
  their source package is HEAD's.
- site: deploy/lighttpd-release.conf serving the site over TLS on a
  loopback port, the lines marked CHANGE filled in for the test.
- containers: podman's registries.conf, registries.d (the lookaside URL)
  and a policy.json that requires the release key's signature for the test
  registry, all in temporary files given to podman through its environment
  (CONTAINERS_REGISTRIES_CONF, HOME), never the machine's own.

Everything is stopped and removed at the end: the servers by their process
groups, the images the release pushed with the registry's storage, the
local images by name.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from harness import leftovers
from harness.procs import Group, free_port, wait_until

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
ARCHES = ["amd64", "arm64", "armhf"]
RELEASE_TIMEOUT = 3 * 3600  # s for a release of every architecture from nothing built
FIGURES = []


def pytest_addoption(parser):
    parser.addoption("--debs", action="append", default=None,
                     help="a folder of packages built before from HEAD (scripts/package's "
                          "build/package, the rebuild tests' build/rebuild); again for more")
    parser.addoption("--release-arch", action="append", choices=ARCHES, default=None,
                     help="an architecture to release (again for more; default all three)")


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("release")
        for line in FIGURES:
            terminalreporter.write_line(line)


@pytest.fixture(scope="session")
def figures():
    return FIGURES


def need(*tools):
    for tool, package in tools:
        if shutil.which(tool) is None:
            pytest.skip(f"no {tool} here (Debian package {package}; scripts/run-tests installs it)")


def run(argv, timeout=300, **kw):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{argv!r} exited {done.returncode}:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done


@pytest.fixture(scope="session")
def work():
    if os.geteuid() != 0:
        pytest.skip("a release builds packages and images and runs servers as root")
    with leftovers.scratch_folder("sumora-release-test-") as path:
        os.chmod(path, 0o755)  # the site's server reads below it as www-data
        yield path


class Keys:
    """The run's own OpenPGP keys in a GNUPGHOME of its own."""

    def __init__(self, home):
        self.home = home
        self.env = dict(os.environ, GNUPGHOME=str(home))

    def make(self, name):
        run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
             f"{name} <{name.replace(' ', '-').lower()}@sumora.invalid>", "ed25519", "sign", "1y"], env=self.env)
        listing = run(["gpg", "--batch", "--with-colons", "--list-secret-keys", name], env=self.env).stdout
        return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))

    def agent(self):
        """Writes down the gpg-agent that gpg started for this home (it
        runs on its own, outside the run's groups); gives the entry."""
        done = subprocess.run(["gpg-connect-agent", "--homedir", str(self.home), "getinfo pid", "/bye"],
                              capture_output=True, text=True, timeout=30, env=self.env)
        pid = next((line.split()[1] for line in done.stdout.splitlines() if line.startswith("D ")), None)
        if pid is None:
            return None
        return leftovers.made("process", pid, start=leftovers.start_time(int(pid)))

    def export(self, fingerprint, path):
        run(["gpg", "--batch", "--output", path, "--export", fingerprint], env=self.env)
        return path


@pytest.fixture(scope="session")
def keys(work):
    need(("gpg", "gpg"), ("gpgconf", "gpgconf"))
    home = work / "gnupg"
    home.mkdir(mode=0o700)
    keys = Keys(home)
    agent = None
    try:
        keys.release = keys.make("Sumora test release key")
        agent = keys.agent()
        keys.other = keys.make("Sumora test other key")
        keys.keyring = keys.export(keys.release, work / "release-keyring.gpg")
        keys.other_keyring = keys.export(keys.other, work / "other-keyring.gpg")
        yield keys
    finally:
        # gpg started an agent for this home: it ends with its sockets' folder.
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True,
                       timeout=30)
        leftovers.forget(agent)


def make_ca(folder):
    """A CA and a certificate from it for 127.0.0.1 and localhost, valid for
    two days; gives (CA certificate, the server's PEM with its key)."""
    folder.mkdir(parents=True, exist_ok=True)

    def openssl(*args):
        run(["openssl", *args], timeout=60)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=Sumora release test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature",
            "-keyout", folder / "ca.key", "-out", folder / "ca.crt")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=localhost", "-keyout", folder / "site.key", "-out", folder / "site.csr")
    (folder / "site.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", folder / "site.csr", "-CA", folder / "ca.crt", "-CAkey", folder / "ca.key",
            "-set_serial", "0x5e1ea5e", "-days", "2", "-extfile", folder / "site.ext", "-out", folder / "site.crt")
    pem = folder / "site.pem"
    pem.write_bytes((folder / "site.crt").read_bytes() + (folder / "site.key").read_bytes())
    os.chmod(pem, 0o640)
    shutil.chown(pem, group="www-data")
    return folder / "ca.crt", pem


@pytest.fixture(scope="session")
def ca(work):
    need(("openssl", "openssl"))
    cacert, pem = make_ca(work / "ca")
    return {"cacert": cacert, "pem": pem}


def site_config(public, port, pem, run_dir):
    """deploy/lighttpd-release.conf with its CHANGE lines filled in."""
    text = (SOURCE_DIR / "deploy/lighttpd-release.conf").read_text()
    values = {"var.site_public": f'"{public}"', "var.site_run": f'"{run_dir}"',
              "server.bind": '"127.0.0.1"', "server.port": str(port), "ssl.pemfile": f'"{pem}"'}
    for name, value in values.items():
        text, found = re.subn(rf"^{re.escape(name)}\s*=.*# CHANGE.*$", f"{name} = {value}", text, flags=re.M)
        assert found == 1, f"no CHANGE line for {name} in deploy/lighttpd-release.conf"
    return text


class Site:
    """lighttpd with deploy/lighttpd-release.conf serving public/ over TLS
    on 127.0.0.1:port, in this machine's network or (netns_pid) in the
    network namespace of that process."""

    def __init__(self, folder, public, port, pem, netns_pid=None):
        self.folder, self.port = pathlib.Path(folder), port
        self.folder.mkdir(parents=True, exist_ok=True)
        os.chmod(self.folder, 0o755)
        run_dir = self.folder / "run"
        run_dir.mkdir(exist_ok=True)
        shutil.chown(run_dir, user="www-data", group="www-data")
        conf = self.folder / "lighttpd.conf"
        conf.write_text(site_config(public, port, pem, run_dir))
        self.prefix = ["nsenter", f"--net=/proc/{netns_pid}/ns/net"] if netns_pid else []
        run(self.prefix + ["lighttpd", "-tt", "-f", conf], timeout=30)
        self.group = Group(self.prefix + ["lighttpd", "-D", "-f", conf], log_path=self.folder / "lighttpd.log")

        def listening():
            if not self.group.running():
                raise AssertionError(f"lighttpd ended: {self.group.log()[-2000:]}")
            done = subprocess.run(self.prefix + ["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                                  text=True, timeout=10)
            return bool(done.stdout.strip())
        assert wait_until(listening, 15.0, 0.05), f"lighttpd does not listen on {port}"

    def stop(self):
        self.group.stop(timeout=10.0)


@pytest.fixture(scope="session")
def registry(work):
    need(("docker-registry", "docker-registry"))
    port = free_port()
    folder = work / "registry"
    folder.mkdir()
    (folder / "config.yml").write_text(
        "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
        f"    rootdirectory: {folder}/storage\n  delete:\n    enabled: true\n"
        f"http:\n  addr: 127.0.0.1:{port}\n")
    group = Group(["docker-registry", "serve", folder / "config.yml"], log_path=folder / "registry.log")
    try:
        def up():
            if not group.running():
                raise AssertionError(f"docker-registry ended: {group.log()[-2000:]}")
            return subprocess.run(["curl", "-fsS", "-o", "/dev/null", f"http://127.0.0.1:{port}/v2/"],
                                  capture_output=True, timeout=10).returncode == 0
        assert wait_until(up, 20.0, 0.1), "docker-registry does not answer"
        yield f"127.0.0.1:{port}"
    finally:
        group.stop(timeout=10.0)


class Release:
    def __init__(self, clone, site, version, url, log):
        self.clone, self.site, self.version, self.url, self.log = clone, site, version, url, log
        self.public = site / "public"
        self.dist = self.public / "releases" / version
        self.images = {}
        for line in (self.dist / f"sumora_{version}_images.txt").read_text().splitlines():
            name, digest, arch, image_id = line.split("\t")
            self.images[name] = {"digest": digest, "arch": arch, "id": image_id}


def release_env(keys, registries_conf):
    return dict(os.environ, GNUPGHOME=str(keys.home), CONTAINERS_REGISTRIES_CONF=str(registries_conf),
                DEBEMAIL="release-test@sumora.invalid", DEBFULLNAME="Sumora release test")


def run_release(clone, site, url, registry, keys, registries_conf, arches, debs, figures, label, trees=None):
    """scripts/release in clone, in a process group of its own, bounded."""
    argv = ["scripts/release", "--key", keys.release, "--site", site, "--url", url, "--registry", registry]
    if trees:
        argv += ["--trees", trees]
    for arch in arches:
        argv += ["--arch", arch]
    for folder in debs:
        argv += ["--debs", folder]
    log = pathlib.Path(clone).parent / f"release-{label}.log"
    import time
    began = time.monotonic()
    group = Group(argv, log_path=log, cwd=clone, env=release_env(keys, registries_conf))
    # The local images it builds carry its PID (its own trap removes them);
    # written down before it reaches them, for a run killed before then.
    local = []
    for image in ("sumora", "sumora-fastcgi"):
        name = f"localhost/{image}-release-{group.pid}:{version_of(clone)}"
        local += [leftovers.made("image", name)] + [leftovers.made("image", f"{name}-{a}") for a in arches]
    try:
        finished = wait_until(lambda: not group.running(), RELEASE_TIMEOUT, 1.0)
        if not finished:
            pytest.fail(f"scripts/release still runs after {RELEASE_TIMEOUT} s")
    finally:
        group.stop(timeout=30.0)
        for entry in local:
            leftovers.undo(json.loads(entry.read_text()))
            leftovers.forget(entry)
    took = time.monotonic() - began
    if group.popen.returncode != 0:
        pytest.fail(f"scripts/release ({label}) exited {group.popen.returncode}:\n{group.log()[-6000:]}")
    figures.append(f"scripts/release {label} ({' '.join(arches)}): {took:.0f} s")
    return group.log()


def version_of(clone):
    return run(["dpkg-parsechangelog", "-S", "Version"], cwd=clone).stdout.strip()


def clone_at_tag(source, clone, keys, new_version=None):
    """A clone of source's HEAD (or of source, a clone itself, with the
    version raised by dch and committed), tagged v<version>."""
    run(["git", "clone", "--quiet", "--no-hardlinks", source, clone], timeout=300)
    env = release_env(keys, "/dev/null")
    git = ["git", "-C", clone, "-c", "user.name=Sumora release test", "-c",
           "user.email=release-test@sumora.invalid"]
    if new_version:
        # As the maintainer named in the changelog: anyone else's entry is a
        # non-maintainer upload, which lintian warns of.
        maintainer = run(["dpkg-parsechangelog", "-S", "Maintainer"], cwd=clone).stdout.strip()
        name, _, mail = maintainer.rpartition(" <")
        env = dict(env, DEBFULLNAME=name, DEBEMAIL=mail.rstrip(">"))
        run(["dch", "--changelog", f"{clone}/debian/changelog", "--newversion", new_version,
             "--distribution", "unstable", "--force-distribution",
             "Release tests: a newer version, to upgrade to."], env=env, cwd=clone)
        run(git + ["commit", "--quiet", "-am", f"Release {new_version}"])
    version = run(["dpkg-parsechangelog", "-S", "Version"], cwd=clone).stdout.strip()
    run(git + ["tag", f"v{version}"])
    return version


@pytest.fixture(scope="session")
def registries_conf(work, registry):
    path = work / "registries.conf"
    path.write_text(f'# The test\'s registry only, plain HTTP on loopback.\n[[registry]]\n'
                    f'location = "{registry}"\ninsecure = true\n')
    return path


@pytest.fixture(scope="session")
def site_port():
    return free_port()


@pytest.fixture(scope="session")
def release(request, work, keys, registry, registries_conf, site_port, figures):
    """The first release, of HEAD: everything scripts/release makes and
    publishes. A copy of the site as this release left it stays in
    site/public-first/ (the newer release changes site/public/)."""
    need(("git", "git"), ("aptly", "aptly"), ("skopeo", "skopeo"), ("buildah", "buildah"),
         ("podman", "podman"), ("dch", "devscripts"), ("lighttpd", "lighttpd"))
    if not (pathlib.Path("/usr/lib/lighttpd/mod_openssl.so")).exists():
        pytest.skip("no lighttpd mod_openssl (Debian package lighttpd-mod-openssl)")
    clone = work / "first/sumora"
    version = clone_at_tag(SOURCE_DIR, clone, keys)
    site = work / "site"
    url = f"https://127.0.0.1:{site_port}"
    debs = [str(pathlib.Path(d).resolve()) for d in (request.config.getoption("--debs") or [])]
    arches = request.config.getoption("--release-arch") or ARCHES
    # This checkout's build trees (CI's, built by the steps before) give the
    # images their programs when it is HEAD with nothing changed.
    log = run_release(clone, site, url, registry, keys, registries_conf, arches, debs, figures, "first",
                      trees=SOURCE_DIR)
    subprocess.run(["cp", "-a", str(site / "public"), str(site / "public-first")], check=True, timeout=300)
    result = Release(clone, site, version, url, log)
    result.arches = arches
    result.debs = debs
    result.public_first = site / "public-first"
    yield result


@pytest.fixture(scope="session")
def newer_release(work, release, keys, registry, registries_conf, figures):
    """A newer version released after the first, from a clone of the first
    release's clone with the version raised by dch (the real changelog is
    never touched), for this machine's architecture: the upgrade's target."""
    clone = work / "newer/sumora"
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    version = clone_at_tag(release.clone, clone, keys, new_version=".".join(release.version.split(".")[:-1] + [str(int(release.version.split(".")[-1]) + 1)]))
    log = run_release(clone, release.site, release.url, registry, keys, registries_conf, [arch], [],
                      figures, "newer")
    return Release(clone, release.site, version, release.url, log)


@pytest.fixture(scope="session")
def site(work, release, ca, site_port):
    """The release site as published, served over TLS on this machine's
    loopback."""
    server = Site(work / "site-server", release.public, site_port, ca["pem"])
    try:
        yield {"url": release.url, "cacert": ca["cacert"], "server": server}
    finally:
        server.stop()


@pytest.fixture(scope="session")
def containers(work, registry, registries_conf, keys, site):
    """podman's configuration for the test registry alone, in temporary
    files: registries.conf (insecure: plain HTTP on loopback), registries.d
    (the lookaside where the signatures are read) under a HOME of its own,
    and policy.json: the registry's images must be signed by the release
    key, everything else refused."""
    home = work / "podman-home"
    (home / ".config/containers/registries.d").mkdir(parents=True)
    (home / ".config/containers/registries.d/sumora-test.yaml").write_text(
        f"docker:\n  {registry}:\n    lookaside: {site['url']}/lookaside\n")
    policy = work / "policy.json"
    policy.write_text(json.dumps({
        "default": [{"type": "reject"}],
        "transports": {"docker": {registry: [{"type": "signedBy", "keyType": "GPGKeys",
                                               "keyPath": str(keys.keyring)}]}},
    }, indent=1))
    env = dict(os.environ, HOME=str(home), CONTAINERS_REGISTRIES_CONF=str(registries_conf))
    return {"env": env, "policy": policy, "home": home}
