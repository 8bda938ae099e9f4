"""testssl.sh (Debian's package) against HAProxy's TLS bind in the test bed,
with an RSA certificate made for this run by a CA of the run's own and its
OCSP response fetched by deploy/haproxy-ocsp.sh. Fails on any finding rated
MEDIUM or worse that is not about that certificate's trust (a CA no client
knows, a one-day lifetime), on any TLS 1.2 suite or curve outside Mozilla's
intermediate profile as deploy/haproxy.cfg follows it, on TLS below 1.2, and
when the OCSP response is not stapled or HSTS is missing. Only the checks
that answer these run (protocols, cipher lists, ciphers per protocol,
forward secrecy, server defaults, headers, vulnerabilities). Also the
systemd timer and service that keep the staple fresh on a real machine."""
import json
import pathlib
import re
import shutil
import subprocess

import pytest

from harness import figures

pytestmark = pytest.mark.root

DEPLOY_DIR = pathlib.Path(__file__).resolve().parent.parent.parent / "deploy"
# The findings about the test certificate's trust alone: made by a CA no
# client knows, for a day.
TRUST_IDS = re.compile(r"^(cert_chain_of_trust|cert_expirationStatus|cert_notAfter|cert_validityPeriod"
                       r"|cert_caIssuers|DNS_CAArecord)$")
# Mozilla's intermediate profile: for TLS 1.2 the ECDHE suites with AEAD
# ciphers only, the three TLS 1.3 suites, the three curves.
PROFILE_TLS12 = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                 "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"}
PROFILE_TLS13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}
PROFILE_CURVES = {"prime256v1", "secp384r1", "X25519"}


@pytest.fixture(scope="module")
def findings(testssl_bed, tmp_path_factory):
    """testssl's findings as (severity, id, finding) triples."""
    if shutil.which("testssl") is None:
        pytest.skip("testssl (Debian's testssl.sh) is not installed")
    work = tmp_path_factory.mktemp("testssl")
    # The URL is a real answer, so that the header checks see what a browser
    # gets from a program.
    done = subprocess.run(
        ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "one",
         "--jsonfile", str(work / "findings.json"), "-p", "-s", "-E", "-f", "-S", "-h", "-U",
         f"{testssl_bed.tls_url}/cgi-bin/sumpage_query?first=3&second=4"],
        capture_output=True, text=True, timeout=900, start_new_session=True)
    json_file = work / "findings.json"
    assert json_file.is_file() and json_file.stat().st_size, f"testssl wrote no findings: {done.stdout[-3000:]}"
    return [(f["severity"], f["id"], f["finding"].replace("\n", " ")) for f in json.loads(json_file.read_text())]


def finding(findings, wanted):
    return [text for _, id_, text in findings if id_ == wanted]


def suites(findings, prefix):
    """The OpenSSL names of the suites testssl found offered for one
    protocol (ids cipher-tls1_2_x..., cipher-tls1_3_x...)."""
    return sorted(text.split()[3] for _, id_, text in findings if id_.startswith(prefix))


def test_no_medium_or_worse(findings):
    bad = [f for f in findings if f[0] in ("MEDIUM", "HIGH", "CRITICAL") and not TRUST_IDS.match(f[1])]
    assert bad == []


def test_tls12_suites_in_profile(findings):
    tls12 = suites(findings, "cipher-tls1_2_")
    figures.record(f"TLS 1.2 suites: {' '.join(tls12)}")
    assert tls12, "testssl found no TLS 1.2 suite"
    assert set(tls12) <= PROFILE_TLS12


def test_tls13_suites_in_profile(findings):
    tls13 = suites(findings, "cipher-tls1_3_")
    figures.record(f"TLS 1.3 suites: {' '.join(tls13)}")
    assert set(tls13) == PROFILE_TLS13 and len(tls13) == 3


@pytest.mark.parametrize("protocol", ["SSLv2", "SSLv3", "TLS1", "TLS1_1"])
def test_old_protocol_not_offered(findings, protocol):
    assert finding(findings, protocol) == ["not offered"]


def test_curves_in_profile(findings):
    curves = " ".join(finding(findings, "PFS_ECDHE_curves")).split()
    figures.record(f"curves: {' '.join(curves)}")
    assert curves, "testssl reported no ECDHE curves"
    assert set(curves) <= PROFILE_CURVES


def test_ocsp_stapled(findings):
    ocsp = finding(findings, "OCSP_stapling")
    assert ocsp and ocsp[0].startswith("offered"), ocsp


def test_hsts(findings):
    hsts = finding(findings, "HSTS_time")
    assert hsts and hsts[0].startswith("730 days"), hsts


def test_ocsp_timer_units(tmp_path):
    """The timer and service that keep the staple fresh on a real machine,
    read by systemd, with the script at its place here, and the service's
    sandbox at most 2.0 in `systemd-analyze security` (tests/systemd/
    test_guides.py runs them under systemd)."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed: the OCSP timer is not checked")
    units = DEPLOY_DIR / "systemd"
    service = (units / "sumora-haproxy-ocsp.service").read_text()
    assert service.count("/usr/local/sbin/sumora-haproxy-ocsp") >= 1
    (tmp_path / "sumora-haproxy-ocsp.service").write_text(
        service.replace("/usr/local/sbin/sumora-haproxy-ocsp", f"/bin/sh {DEPLOY_DIR}/haproxy-ocsp.sh"))
    shutil.copy(units / "sumora-haproxy-ocsp.timer", tmp_path)
    done = subprocess.run(["systemd-analyze", "verify", "--man=no", "sumora-haproxy-ocsp.timer",
                           "sumora-haproxy-ocsp.service"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    messages = (done.stdout + done.stderr).strip()
    assert done.returncode == 0 and messages == "", messages
    done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                           "sumora-haproxy-ocsp.service"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, f"exposure above 2.0:\n{done.stdout}{done.stderr}"
