"""The bed itself: a machine boots with systemd as PID 1 in a network of its
own, writes nothing into the cached tree, powers off when asked and leaves
nothing behind."""
import pathlib
import tempfile

import pytest

from harness import systemd_bed


def test_boot_and_poweroff(bed_rootfs):
    work = tempfile.mkdtemp(prefix="sumora-systemd-bed-")
    box = systemd_bed.Machine(bed_rootfs, work)
    mark = f"/root/written-by-{box.name}"
    try:
        try:
            box.boot()
        except systemd_bed.BedUnavailable as e:
            pytest.skip(str(e))
        assert box.state == "running", box.failed_units
        assert box.run(["cat", "/proc/1/comm"]).stdout.strip() == "systemd"
        assert box.run(["hostname"]).stdout.strip() == box.name
        links = box.run(["ip", "-o", "link", "show"]).stdout.splitlines()
        assert [line.split(":")[1].strip() for line in links] == ["lo"], links
        box.run(["touch", mark])
        assert box.path(mark).exists()
        assert not (bed_rootfs.root / mark.lstrip("/")).exists(), "the machine wrote into the cache"
        group = box.group
    finally:
        box.stop()
    # Powered off by systemd (nspawn exits 0 then), not killed.
    assert group.popen.returncode == 0, f"systemd-nspawn exited {group.popen.returncode}"
    assert not group.group_alive(), "processes of the machine left"
    assert not (bed_rootfs.root / mark.lstrip("/")).exists()
    assert not pathlib.Path(work).exists(), "the machine's folder left"
    assert not pathlib.Path(f"/run/systemd/nspawn/propagate/{box.name}").exists()
