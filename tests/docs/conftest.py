"""What the recipes need to run: root, and namespaces with an overlay."""
import os
import shutil
import subprocess
import tempfile

import pytest


@pytest.fixture(scope="session")
def recipe_namespaces():
    """Skips (with the reason) unless this machine lets a root process make
    the network, PID and mount namespaces, with an overlay over /etc, that
    each recipe runs in."""
    if os.geteuid() != 0:
        pytest.skip("the recipes run as root, as the guides say")
    if shutil.which("unshare") is None:
        pytest.skip("no unshare (Debian: util-linux)")
    probe = tempfile.mkdtemp(prefix="sumora-recipe-probe-")
    try:
        script = ('mount -t tmpfs tmpfs "$1" && mkdir "$1/u" "$1/w" && '
                  'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u,workdir=$1/w" /etc && '
                  'ip link set lo up')
        try:
            done = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc",
                                   "--propagation", "private", "bash", "-c", script, "_", probe],
                                  capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            pytest.skip("making the recipes' namespaces took over 30 s here")
        if done.returncode != 0:
            pytest.skip("cannot make network, PID and mount namespaces with an overlay over /etc "
                        f"here: {done.stderr.strip()}")
    finally:
        os.rmdir(probe)
