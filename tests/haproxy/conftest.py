"""Fixtures of the HAProxy tests: test beds (tests/harness/testbed.py) of
Sumora hosts behind HAProxy with deploy/haproxy.cfg, in CGI or FastCGI host
mode. A bed needs root and network namespaces; where it cannot run, every
test that wants one skips with the reason."""

import pytest

from harness import testbed

# The two ways a host serves: a CGI program per request (deploy/lighttpd.conf)
# or resident responders (deploy/lighttpd-fastcgi.conf).
MODES = ["cgi", "fastcgi"]


@pytest.fixture(scope="session")
def bed_possible():
    reason = testbed.require()
    if reason:
        pytest.skip(reason)


def bring_up(stage, mode, hosts, **options):
    """A generator for fixtures: yields a bed that is up, and takes it down
    afterwards whatever happened."""
    if mode == "fastcgi" and not (stage / "fcgi-bin").is_dir():
        pytest.skip(f"{stage} has no FastCGI responders (fcgi-bin): configure with SUMORA_FASTCGI=ON")
    bed = testbed.Bed(stage, hosts, mode, **options)
    # A SIGTERM ends the run like Ctrl-C (tests/conftest.py), so that the
    # bed's namespaces, bridge and route are still removed.
    try:
        bed.up()
    except testbed.BedError as error:
        bed.down()
        pytest.fail(f"the test bed did not come up: {error}")
    except BaseException:
        bed.down()
        raise
    try:
        yield bed
    finally:
        bed.down()


@pytest.fixture(scope="module", params=MODES)
def bed2(request, bed_possible, stage):
    """Two hosts in the mode of the test's parameter, for the module."""
    yield from bring_up(stage, request.param, 2)


@pytest.fixture(params=MODES)
def fresh_bed2(request, bed_possible, stage):
    """Two hosts of the test's own, for a test that breaks them."""
    yield from bring_up(stage, request.param, 2)


@pytest.fixture(scope="module", params=MODES)
def bed4(request, bed_possible, stage):
    """Four hosts in the mode of the test's parameter, for the module."""
    yield from bring_up(stage, request.param, 4)


@pytest.fixture(scope="module")
def tls_bed(bed_possible, stage):
    """Two CGI hosts, for the TLS tests."""
    yield from bring_up(stage, "cgi", 2)


@pytest.fixture(scope="module")
def testssl_bed(bed_possible, stage):
    """One CGI host behind an RSA certificate whose OCSP response HAProxy
    staples, for testssl.sh."""
    yield from bring_up(stage, "cgi", 1, cert_key="rsa", ocsp=True)
