"""The guides' recipes that need systemd as init, run as printed on a machine
booted with systemd (tests/systemd/conftest.py): the package's ways of
serving (docs/debian-package.md), HAProxy under systemd in front of a host
installed from the package (docs/many-hosts.md) and its OCSP timer
(docs/security.md).

The blocks come from the Markdown by their <!-- systemd: NAME --> markers
(tests/docs/recipes.py reads them). Each recipe runs in a machine of its own,
as root, from the top of a copy of the repository with build/package holding
the two packages; each block with bash -e -o pipefail, given `y` on its input
as a reader answers apt's question. What the guide leaves to the reader in
prose (a line put in nginx's site, the CHANGE lines of haproxy.cfg, a real
certificate and its CA) the table below does between the blocks, and the
checks then read the README's worked examples through the route.
"""
import pathlib
import re
import subprocess
import sys
import time

import pytest

from harness import systemd_bed
from harness.procs import wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "docs"))
import recipes  # noqa: E402  (tests/docs/recipes.py, the guides' reader)

# A machine booted with systemd-nspawn: root only.
pytestmark = pytest.mark.root

SYSTEMD_RECIPES = recipes.systemd_recipes(recipes.pages())
REPO = "/root/sumora"          # the copy of the repository inside
CA = "/root/ca"                # the test's CA and its OCSP responder
OCSP_PORT = 8888               # inside the machine's own network namespace
MAX_EXPOSURE = 2.0


def under_load(box, port, prefix, step, seconds=4.0, connections=8):
    """Runs step() while tests/harness/load.py sends GETs to port inside the
    machine for a bounded time; gives the load's counts."""
    load = systemd_bed.Load(box, "get", seconds, connections=connections, port=port, prefix=prefix)
    try:
        step()
        return load.result()
    finally:
        load.stop()


def copy_repository(box, source_dir, debs):
    """The repository's files (as git knows them) and the two packages,
    at REPO inside."""
    files = subprocess.run(["git", "-C", str(source_dir), "ls-files", "-z"], capture_output=True,
                           check=True, timeout=60).stdout
    target = box.path(REPO)
    target.mkdir(parents=True)
    subprocess.run(f"tar -C '{source_dir}' --null -T - -cf - | tar -C '{target}' -xf -", shell=True,
                   input=files, check=True, timeout=120)
    for path in debs.values():
        box.copy_in(path, f"{REPO}/build/package/{path.name}")


def run_block(box, block):
    result = box.run(["bash", "-c", f'cd {REPO} && exec bash -e -o pipefail -c "$1"', "_", block.text],
                     input=b"y\n", timeout=600, check=False)
    assert result.returncode == 0, f"{block.where()} exited {result.returncode}:\n{block.text}\n" \
                                   f"{result.stdout[-3000:]}{result.stderr[-3000:]}"


def examples_wrong(box, source_dir, base, cacert=None):
    """The worked examples at base that do not answer their bytes."""
    wrong = []
    for name, path, data, want in systemd_bed.worked_examples(source_dir):
        argv = ["curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"]
        if cacert:
            argv += ["--cacert", cacert]
        if data is not None:
            argv += ["--data-binary", data.decode()]
        r = box.run(argv + [base + path], check=False, timeout=30)
        body, _, status = r.stdout_bytes.rpartition(b"\n")
        if r.returncode != 0 or status != b"200" or body != want:
            wrong.append(f"{name} at {base}: curl {r.returncode}, status {status!r}, {body[:200]!r}, "
                         f"{r.stderr[-300:]}")
    return wrong


def served(box, source_dir, base, cacert=None, timeout=15.0):
    """Waits (bounded) until every worked example answers at base: a reload
    returns before the new configuration is in force, and HAProxy takes a
    host in after two passed checks."""
    last = []

    def good():
        last[:] = examples_wrong(box, source_dir, base, cacert)
        return not last
    assert wait_until(good, timeout, 0.2), "\n".join(last)


# -- what the guides leave to the reader --------------------------------------

def nginx_include(box, source_dir):
    """docs/debian-package.md: `include snippets/sumora.conf;` in a server
    block of nginx's default site."""
    systemd_bed.edit_file(box, "/etc/nginx/sites-available/default", "\tlisten [::]:80 default_server;\n",
                          "\tlisten [::]:80 default_server;\n\tinclude snippets/sumora.conf;\n")


def certificate(box, source_dir):
    """A CA of the test's, a certificate from it for 127.0.0.1 that names the
    CA's OCSP responder, the responder running (a transient unit), the
    certificate put where docs/many-hosts.md puts a real one, and the CA's
    certificate as the intermediate.crt that docs/security.md copies."""
    script = rf'''
        set -e
        mkdir -p {CA} && cd {CA}
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Sumora-Test-CA \
            -addext basicConstraints=critical,CA:TRUE \
            -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature \
            -keyout ca.key -out ca.crt 2>/dev/null
        openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout sumora.key \
            -out sumora.csr 2>/dev/null
        printf '%s\n' subjectAltName=IP:127.0.0.1,DNS:localhost extendedKeyUsage=serverAuth \
            authorityInfoAccess=OCSP\;URI:http://127.0.0.1:{OCSP_PORT}/ >sumora.ext
        openssl x509 -req -in sumora.csr -CA ca.crt -CAkey ca.key -set_serial 0x5e11 -days 1 \
            -extfile sumora.ext -out sumora.crt 2>/dev/null
        end=$(date -u -d "$(openssl x509 -in sumora.crt -noout -enddate | cut -d= -f2)" +%y%m%d%H%M%SZ)
        printf 'V\t%s\t\t5E11\tunknown\t/CN=localhost\n' "$end" >index.txt
        systemd-run --unit=test-ocsp-responder --quiet openssl ocsp -index {CA}/index.txt \
            -port {OCSP_PORT} -rsigner {CA}/ca.crt -rkey {CA}/ca.key -CA {CA}/ca.crt -ndays 7
        install -d -m 700 /etc/haproxy/certs
        cat sumora.crt sumora.key >/etc/haproxy/certs/sumora.pem
        chmod 600 /etc/haproxy/certs/sumora.pem
        cp ca.crt {REPO}/intermediate.crt
        for i in $(seq 1 50); do
            [ -n "$(ss -Hltn 'sport = :{OCSP_PORT}')" ] && exit 0 || sleep 0.1
        done
        exit 1
    '''
    box.run(["bash", "-c", script], timeout=120)


def haproxy_change_lines(box, source_dir):
    """The CHANGE lines of /etc/haproxy/haproxy.cfg for one host installed
    from the package, this machine's Apache."""
    cfg = "/etc/haproxy/haproxy.cfg"
    systemd_bed.edit_file(box, cfg, "    presetenv SUMORA_PATH /  ", "    presetenv SUMORA_PATH /sumora/  ")
    text = box.path(cfg).read_text()
    text, found = re.subn(r"^    server host1 .*\n", "    server host1 127.0.0.1:80\n", text, flags=re.M)
    assert found == 1, "no server host1 line"
    text, found = re.subn(r"^    server host2 .*\n", "", text, flags=re.M)
    assert found == 1, "no server host2 line"
    box.path(cfg).write_text(text)


# -- what is checked at the end ------------------------------------------------

def purged(box, source_dir, bed_figures):
    """docs/debian-package.md's purge: the package gone, its enabled link too."""
    status = box.run(["dpkg-query", "-W", "-f", "${Status}", "sumora"], check=False).stdout
    assert "installed" not in status or "not-installed" in status, status
    left = box.run("find /etc/apache2 /usr/lib/cgi-bin /usr/share/sumora -name '*sumora*'",
                   check=False).stdout.split()
    assert left == [], f"left after the purge: {left}"


def exposure(box, unit):
    out = box.run(["systemd-analyze", "security", "--no-pager", unit]).stdout
    return float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", out).group(1))


def haproxy_packaged(box, source_dir, bed_figures):
    """HAProxy in front of the packaged host: the examples over plain HTTP
    and TLS under /sumora/, / sent there, other paths refused; the OCSP
    service, run as systemd runs it, refreshes the staple as the haproxy
    account in its sandbox and HAProxy staples the new answer."""
    served(box, source_dir, "http://127.0.0.1:8080/sumora/")
    served(box, source_dir, "https://127.0.0.1/sumora/", cacert=f"{CA}/ca.crt")
    head = box.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                    "http://127.0.0.1:8080/"]).stdout
    assert head == "302 http://127.0.0.1:8080/sumora/", head
    other = box.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                     "http://127.0.0.1:8080/index.html"]).stdout
    assert other == "404", f"a path outside /sumora/ answered {other}"

    ocsp = "/etc/haproxy/certs/sumora.pem.ocsp"
    before = box.path(ocsp).read_bytes()
    # An OCSP answer says when it was produced to the second, and its
    # signature is the same for the same contents: a refresh within the
    # second of the first fetch would write the very same bytes.
    time.sleep(max(0.0, box.path(ocsp).stat().st_mtime + 1.1 - time.time()))
    # The refresh reloads HAProxy: counted load through it meanwhile.
    counts = under_load(box, 8080, "/sumora", lambda: box.run(
        ["systemctl", "start", "sumora-haproxy-ocsp.service"], timeout=60))
    bed_figures.append(f"OCSP refresh (HAProxy reload) under load through HAProxy to Apache CGI: "
                       f"{counts['sent']} sent, {counts['exact']} exact, {counts['lost']} lost, "
                       f"{counts['wrong']} wrong")
    assert counts["sent"] > 0 and counts["lost"] == counts["wrong"] == 0, counts
    state = box.run(["systemctl", "show", "sumora-haproxy-ocsp.service", "-p", "Result",
                     "-p", "ExecMainStatus"]).stdout.split()
    assert state == ["Result=success", "ExecMainStatus=0"], state
    owner = box.run(["stat", "-c", "%U %G %a", ocsp]).stdout.split()
    assert owner == ["haproxy", "haproxy", "644"], owner
    assert box.path(ocsp).read_bytes() != before, "the service did not write a new answer"
    # The account may write that file alone: not the certificate, not the folder.
    for attempt in (": >>/etc/haproxy/certs/sumora.pem", ": >/etc/haproxy/certs/new"):
        r = box.run(["runuser", "-u", "haproxy", "--", "sh", "-c", attempt], check=False)
        assert r.returncode != 0, f"the haproxy account could: {attempt}"
    assert box.run(["systemctl", "is-active", "haproxy.service"]).stdout.strip() == "active"
    assert box.run(["systemctl", "is-active", "sumora-haproxy-ocsp.timer"]).stdout.strip() == "active"

    # HAProxy, reloaded, staples the answer just written (its time of
    # production tells it from the first one).
    written = box.run(["openssl", "ocsp", "-respin", ocsp, "-noverify", "-resp_text"]).stdout
    produced = re.search(r"Produced At: (.*)", written).group(1).strip()

    def stapled():
        r = box.run("openssl s_client -connect 127.0.0.1:443 -servername localhost -status "
                    f"-CAfile {CA}/ca.crt </dev/null 2>/dev/null", check=False, timeout=30)
        return "OCSP Response Status: successful" in r.stdout and "Cert Status: good" in r.stdout \
            and f"Produced At: {produced}" in r.stdout
    assert wait_until(stapled, 10.0, 0.2), f"HAProxy staples not the answer produced at {produced}"
    score = exposure(box, "sumora-haproxy-ocsp.service")
    bed_figures.append(f"systemd-analyze security sumora-haproxy-ocsp.service: {score}")
    assert score <= MAX_EXPOSURE, f"exposure {score}"
    journal = box.run(["journalctl", "-u", "sumora-haproxy-ocsp.service", "--no-pager", "-p", "err"],
                      check=False).stdout
    assert "OCSP responder" not in journal, journal


# Each systemd recipe: the server that runs before the packages come (as on a
# site that serves with it already), what is done before the first block,
# what is done after the block whose first line is named, the URL where the
# worked examples are read (after the block named by check_after, or after
# the last), and the last check.
TABLE = {
    "package-apache-cgi": dict(server="apache2", check_after="a2enmod cgid headers", final=purged),
    "package-lighttpd-cgi": dict(server="lighttpd"),
    "package-nginx-cgi": dict(server="nginx",
                              after={"apt install ./build/package/sumora_*_amd64.deb": nginx_include}),
    "package-apache-fastcgi": dict(server="apache2"),
    "package-lighttpd-fastcgi": dict(server="lighttpd"),
    "haproxy-packaged": dict(server="apache2", before=certificate,
                             after={"cp deploy/haproxy.cfg /etc/haproxy/haproxy.cfg": haproxy_change_lines},
                             final=haproxy_packaged),
}


def test_every_recipe_has_its_entry():
    """A systemd marker in a guide names a recipe this module knows how to
    run and check, and every recipe here is still in the guides."""
    assert sorted(SYSTEMD_RECIPES) == sorted(TABLE)


@pytest.mark.parametrize("name", sorted(SYSTEMD_RECIPES), ids=sorted(SYSTEMD_RECIPES))
def test_guide(name, debs, machine, source_dir, bed_figures):
    if name not in TABLE:
        pytest.fail(f"the guides' systemd recipe {name} has no entry in TABLE")
    entry = TABLE[name]
    blocks = SYSTEMD_RECIPES[name]
    copy_repository(machine, source_dir, debs)
    machine.serve_with(entry["server"])
    if "before" in entry:
        entry["before"](machine, source_dir)
    checked = False
    for block in blocks:
        run_block(machine, block)
        first = block.text.split("\n", 1)[0]
        if first in entry.get("after", {}):
            entry["after"][first](machine, source_dir)
        if first == entry.get("check_after") or (block is blocks[-1] and not checked):
            if name != "haproxy-packaged":
                served(machine, source_dir, "http://127.0.0.1/sumora/")
            checked = True
    unknown = set(entry.get("after", {})) - {b.text.split("\n", 1)[0] for b in blocks}
    assert not unknown, f"no block begins with {unknown}"
    if "final" in entry:
        entry["final"](machine, source_dir, bed_figures)
