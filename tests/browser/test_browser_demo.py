"""The demo page in Debian's chromium (tests/browser/demo.test.mjs, Node's
test runner with playwright-core), served by lighttpd with its shipped
config. Screenshots land in SCREENSHOT_DIR (default BUILD/screenshots)."""
import os
import pathlib
import shutil
import subprocess

import pytest

from harness import procs, servers

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture
def lighttpd(stage):
    reason = servers.why_not("lighttpd", stage)
    if reason:
        pytest.skip(reason)
    with servers.running("lighttpd", stage) as server:
        yield server


def test_demo_page(lighttpd, build_dir):
    if shutil.which("node") is None:
        pytest.skip("no node: apt-get install nodejs")
    if not (HERE / "node_modules" / "playwright-core").is_dir():
        pytest.skip("no playwright-core in tests/browser: npm ci --prefix tests/browser")
    env = dict(os.environ, SUMORA_URL=lighttpd.url)
    env.setdefault("SCREENSHOT_DIR", str(build_dir / "screenshots"))
    pathlib.Path(env["SCREENSHOT_DIR"]).mkdir(parents=True, exist_ok=True)
    log = lighttpd.run / "node-test.log"
    # Node and the chromium it starts form one group, stopped whatever happens.
    node = procs.Group(["node", "--test", HERE / "demo.test.mjs"], log_path=str(log), env=env, cwd=HERE)
    try:
        returncode = node.popen.wait(timeout=240)
    except subprocess.TimeoutExpired:
        returncode = "a timeout (240 s)"
    finally:
        node.stop()
    assert returncode == 0, f"node --test demo.test.mjs ended with {returncode}:\n{node.log()[-5000:]}"
