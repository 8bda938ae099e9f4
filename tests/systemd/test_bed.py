"""The bed itself: a machine boots with systemd as PID 1 in a network and
cgroups of its own, writes nothing into the cached tree, powers off when
asked and leaves nothing behind; and when the cached tree is made again."""
import json
import pathlib
import tempfile

import pytest

from harness import systemd_bed



@pytest.mark.root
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
        # cgroup v2 alone, as a stock Debian 12 boots, in cgroups of the
        # machine's own on this side.
        assert box.run(["stat", "-fc", "%T", "/sys/fs/cgroup"]).stdout.strip() == "cgroup2fs"
        assert box.cgroups.paths and box.cgroups.left() == [str(p) for p in box.cgroups.paths]
        assert box.leader in box.cgroups.pids()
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
    assert box.cgroups.left() == [], "the machine's cgroups left"


WANTED = {"suite": "bookworm", "packages": ["apt", "systemd"], "servers_disabled": ["nginx"],
          "sources_sha256": "0" * 64}
NOW = 1_800_000_000.0
DAY = 24 * 3600
# (id, stamp written or None, made_after, fresh)
STAMPS = [
    ("fresh", dict(WANTED, made=NOW - DAY), 0.0, True),
    ("six-days-old", dict(WANTED, made=NOW - 6 * DAY), 0.0, True),
    ("eight-days-old", dict(WANTED, made=NOW - 8 * DAY), 0.0, False),
    ("package-added", dict(WANTED, packages=["apt", "curl", "systemd"], made=NOW), 0.0, False),
    ("other-suite", dict(WANTED, suite="trixie", made=NOW), 0.0, False),
    ("other-sources", dict(WANTED, sources_sha256="1" * 64, made=NOW), 0.0, False),
    ("rebuild-asked", dict(WANTED, made=NOW - 60), NOW - 10, False),
    ("rebuilt-since-asked", dict(WANTED, made=NOW - 5), NOW - 10, True),
    ("no-stamp", None, 0.0, False),
]


@pytest.mark.parametrize("stamp, made_after, fresh", [c[1:] for c in STAMPS], ids=[c[0] for c in STAMPS])
def test_cache_stamp(tmp_path, stamp, made_after, fresh):
    """When the cached tree is made again: after a week, when what goes into
    it changes, or when a rebuild is asked for."""
    path = tmp_path / "stamp.json"
    if stamp is not None:
        path.write_text(json.dumps(stamp))
    assert systemd_bed.stamp_verdict(path, WANTED, now=NOW, made_after=made_after)[0] == fresh
