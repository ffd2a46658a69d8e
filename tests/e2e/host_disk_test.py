#!/usr/bin/env python3
"""End-to-end on this machine's own /proc and /sys: the built agent's
filesystem and block-device figures, as vigil-nox-sink receives them, against
os.statvfs and /proc/diskstats read by the test.
Usage: host_disk_test.py AGENT SINK"""

import os
import sys
import time
import unittest

from harness import AgentRun

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

# Mounts the filesystem collector reports on any host: local block filesystems.
LOCAL_TYPES = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "f2fs"}
SYSTEM_PREFIXES = ("/sys", "/net", "/misc", "/proc", "/lib")
NOT_DISKS = ("dm-", "rbd", "loop")
RUN_SECONDS = 8


def diskstats():
    """name -> (major, minor, reads completed, sectors read, writes completed, sectors written)"""
    out = {}
    with open("/proc/diskstats") as f:
        for line in f:
            w = line.split()
            if len(w) < 14 or w[3] == "0":
                continue
            out[w[2]] = (int(w[0]), int(w[1]), int(w[3]), int(w[5]), int(w[7]), int(w[9]))
    return out


def local_mounts():
    """Mount points of local block filesystems, as /proc/mounts writes them."""
    seen = {}
    with open("/proc/mounts") as f:
        for line in f:
            w = line.split()
            if len(w) < 3 or not w[0].startswith("/dev") or w[2] not in LOCAL_TYPES:
                continue
            if w[1].startswith(SYSTEM_PREFIXES) or "\\" in w[1]:
                continue
            if w[0] not in seen or len(w[1]) < len(seen[w[0]]):
                seen[w[0]] = w[1]
    return set(seen.values())


class Agent(AgentRun):
    """A host root holding the identity files, a sink writing to a file, and
    the agent reading the real /proc and /sys with "io" and "df" on."""

    def __init__(self):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-disk-")
        # Mount points are measured under the host root: lead every real one
        # but "/" (the root itself) back to the real tree.
        for mp in local_mounts():
            top = mp.strip("/").split("/")[0]
            link = self.path(top)
            if top and top not in ("etc", "usr") and not os.path.lexists(link):
                os.symlink("/" + top, link)
        self.start({"interval": 1, "collector": {"io": True, "df": True}})

    def halt(self):
        """Ends the agent and the sink, keeping the tree and the log; stop()
        removes them later."""
        for p in self.procs:
            p.kill()
            p.wait()


def by_key(items):
    """key -> list of (clock, value), in arrival order"""
    out = {}
    for d in items:
        out.setdefault(d["key"], []).append((d["clock"], d["value"]))
    return out


def device_of(path):
    """The /proc/diskstats name of the block device holding `path`, if any."""
    st = os.stat(path)
    want = (os.major(st.st_dev), os.minor(st.st_dev))
    for name, v in diskstats().items():
        if (v[0], v[1]) == want:
            return name
    return None


class HostDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.before = diskstats()
        cls.run_ = Agent()
        cls.written_to = device_of(cls.run_.root)
        # Synchronous writes spread over the run, so several of the agent's
        # one-second sample pairs hold some.
        deadline = time.time() + RUN_SECONDS
        scratch = os.path.join(cls.run_.root, "scratch")
        while time.time() < deadline:
            with open(scratch, "wb") as f:
                f.write(os.urandom(1 << 20))
                f.flush()
                os.fsync(f.fileno())
            time.sleep(0.25)
        cls.statvfs = {}
        cls.mounts = local_mounts()
        cls.run_.halt()
        cls.after = diskstats()
        cls.items = cls.run_.items()
        cls.log = cls.run_.agent_log()
        for mp in cls.mounts:
            cls.statvfs[mp] = os.statvfs(os.path.join(cls.run_.root, mp.lstrip("/")))
        cls.run_.stop()

    def test_filesystems_match_statvfs(self):
        keys = by_key(self.items)
        reported = {k[len("vfs.fs.capacity["):-1] for k in keys if k.startswith("vfs.fs.capacity[")}
        if not self.mounts:
            self.skipTest("no local block filesystem on this host")
        self.assertEqual(reported & self.mounts, self.mounts, self.log)
        for mp in self.mounts:
            s = self.statvfs[mp]
            capacity = s.f_blocks * s.f_frsize
            used = (s.f_blocks - s.f_bfree) * s.f_frsize
            room = (s.f_blocks - s.f_bfree) + s.f_bavail
            pused = (s.f_blocks - s.f_bfree) * 100 / room if room else 0
            inodes = (s.f_files - s.f_ffree) * 100 / s.f_files if s.f_files else 0
            got_capacity = keys["vfs.fs.capacity[%s]" % mp][-1][1]
            got_used = keys["vfs.fs.total[%s]" % mp][-1][1]
            self.assertIsInstance(got_capacity, int)
            self.assertIsInstance(got_used, int)
            self.assertLessEqual(abs(got_capacity - capacity), capacity / 100, mp)
            # Other builds write meanwhile: within 1 % of the size.
            self.assertLessEqual(abs(got_used - used), capacity / 100, mp)
            self.assertLessEqual(abs(keys["vfs.fs.size[%s]" % mp][-1][1] - pused), 1, mp)
            self.assertLessEqual(abs(keys["vfs.inode.usage[%s]" % mp][-1][1] - inodes), 1, mp)
        for k in keys:
            if k.startswith("vfs."):
                mp = k[k.index("[") + 1:-1]
                self.assertFalse(mp.startswith(SYSTEM_PREFIXES), k)

    def test_disks_match_diskstats(self):
        keys = by_key(self.items)
        wanted = {n for n in self.before if n in self.after and not n.startswith(NOT_DISKS)}
        reported = {k[len("disk.read.ops["):-1] for k in keys if k.startswith("disk.read.ops[")}
        self.assertTrue(wanted, "no block device with reads on this host")
        # Every disk with reads, nothing else (a device plugged in meanwhile may add one).
        self.assertLessEqual(wanted, reported, self.log)
        self.assertFalse({n for n in reported if n.startswith(NOT_DISKS)})
        metrics = ["disk.read.Bps", "disk.write.Bps", "disk.read.ops", "disk.write.ops", "disk.io.await",
                   "disk.io.svctm", "disk.io.util", "disk.io.avgrq_sz", "disk.io.avgqu-sz"]
        for dev in wanted:
            b, a = self.before[dev], self.after[dev]
            # Each one-second rate covers a part of the run: never above the
            # whole run's change, whatever the machine's load.
            bounds = {"disk.read.ops": a[2] - b[2], "disk.read.Bps": (a[3] - b[3]) * 512,
                      "disk.write.ops": a[4] - b[4], "disk.write.Bps": (a[5] - b[5]) * 512}
            for m in metrics:
                values = [v for _, v in keys.get("%s[%s]" % (m, dev), [])]
                self.assertTrue(values, "%s[%s] missing" % (m, dev))
                for v in values:
                    self.assertGreaterEqual(v, 0, (m, dev))
                    if m in bounds:
                        self.assertLessEqual(v, bounds[m], (m, dev, bounds[m]))
                    if m == "disk.io.util":
                        self.assertLessEqual(v, 100, dev)
        if self.written_to is None or self.written_to not in wanted:
            self.skipTest("the scratch file is not on a block device of /proc/diskstats")
        self.assertGreater(max(v for _, v in keys["disk.write.Bps[%s]" % self.written_to]), 0, self.log)
        self.assertGreater(max(v for _, v in keys["disk.write.ops[%s]" % self.written_to]), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
