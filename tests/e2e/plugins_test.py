#!/usr/bin/env python3
"""End-to-end: plugin scripts in the configured directory run on the period
their names give, and what they print reaches vigil-nox-sink as written.
Usage: plugins_test.py AGENT SINK"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

AGENT, SINK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
del sys.argv[1:3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_plugin(path, points):
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n" % json.dumps(points))
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP)


class Plugins(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vigil-e2e-plugins-")
        for d in ("etc", "usr/local/vigil-nox", "plugins", "plugins/2_dir"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "etc/.instance_id"), "w") as f:
            f.write("plugin-host\n")
        self.plugins = os.path.join(self.root, "plugins")
        self.out = os.path.join(self.root, "requests.jsonl")
        self.procs = []
        self.log = None

    def tearDown(self):
        for p in self.procs:
            p.kill()
            p.wait()
        if self.log:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        port = free_port()
        self.procs.append(subprocess.Popen([SINK, "-listen", "127.0.0.1:%d" % port, "-out", self.out],
                                           stderr=subprocess.DEVNULL))
        cfg = {"rootfs": self.root, "push": "127.0.0.1:%d" % port, "collectWarmup": 0, "interval": 1,
               "plugin": self.plugins}
        path = os.path.join(self.root, "vigil-nox.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        time.sleep(0.3)
        self.log = tempfile.TemporaryFile(mode="w+")
        # The agent's working directory is where a shell misled by a file
        # name would leave its traces.
        self.procs.append(subprocess.Popen([AGENT, "-c", path], cwd=self.root, stdout=subprocess.DEVNULL,
                                           stderr=self.log))

    def items(self):
        """Every "sender data" item received so far."""
        out = []
        if not os.path.exists(self.out):
            return out
        with open(self.out) as f:
            for line in f:
                req = json.loads(line)["request"]
                if req.get("request") == "sender data":
                    out.extend(req["data"] or [])
        return out

    def wait_for(self, pred, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pred(self.items()):
                return True
            time.sleep(0.2)
        return False

    def agent_log(self):
        self.log.seek(0)
        return self.log.read()

    def test_points_reach_the_sink_as_written(self):
        write_plugin(os.path.join(self.plugins, "2_disk.sh"), [
            {"metric": "plugin.disk.ok", "tags": ["sda", "p 1"], "value": 1, "time": 1700000000},
            {"metric": "plugin.disk.temp", "tags": None, "value": 41.5, "time": 1700000060},
        ])
        write_plugin(os.path.join(self.plugins, "3_raid.sh"), [
            {"Metric": "plugin.raid.state", "value": "optimal", "time": 1700000120, "replace_uuid": "raid-0",
             "unit": "ignored"},
        ])
        # A name a shell would read as two commands; only the file itself may run.
        write_plugin(os.path.join(self.plugins, "2_semi;touch x.sh"), [
            {"metric": "plugin.semi", "value": 7, "time": 1700000180},
        ])
        # Not plugins: no period in the name, or a directory.
        write_plugin(os.path.join(self.plugins, "check.sh"), [{"metric": "plugin.never", "value": 1}])
        write_plugin(os.path.join(self.plugins, "2_dir", "2_inner.sh"), [{"metric": "plugin.never", "value": 1}])
        self.start()

        def by_key(items):
            out = {}
            for d in items:
                out.setdefault(d["key"], []).append(d)
            return out

        # The 2-second plugin runs again and again.
        def enough(items):
            k = by_key(items)
            return (len(k.get("plugin.disk.ok[sda,p 1]", [])) >= 2 and "plugin.raid.state" in k
                    and "plugin.semi" in k)

        self.assertTrue(self.wait_for(enough), self.agent_log())
        k = by_key(self.items())
        for d in k["plugin.disk.ok[sda,p 1]"]:
            self.assertEqual((d["host"], d["value"], d["clock"]), ("qrtnox--plugin-host", 1, 1700000000))
        self.assertEqual([(d["value"], d["clock"]) for d in k["plugin.disk.temp"]][0], (41.5, 1700000060))
        raid = k["plugin.raid.state"][0]
        self.assertEqual((raid["host"], raid["value"], raid["clock"]), ("raid-0", "optimal", 1700000120))
        self.assertEqual((k["plugin.semi"][0]["value"], k["plugin.semi"][0]["clock"]), (7, 1700000180))
        self.assertNotIn("plugin.never", k)
        for where in (self.root, self.plugins):
            self.assertFalse(os.path.exists(os.path.join(where, "x.sh")), where)
        self.assertNotIn("occur error", self.agent_log())

    def test_new_and_renamed_files_are_seen_by_the_next_scan(self):
        self.start()
        time.sleep(1)
        path = os.path.join(self.plugins, "1_late.sh")
        write_plugin(path, [{"metric": "plugin.late", "value": 1, "time": 1700000000}])
        # The directory is scanned every 10 s.
        self.assertTrue(self.wait_for(lambda it: any(d["key"] == "plugin.late" for d in it), timeout=20),
                        self.agent_log())
        # Renamed to a 60-second plugin: the 1-second timer finds no file
        # until the next scan stops it.
        os.rename(path, os.path.join(self.plugins, "60_late.sh"))
        time.sleep(13)  # one scan period and a margin for a loaded machine
        gone = "no such plugin: " + path
        misses = self.agent_log().count(gone)
        time.sleep(3)
        self.assertEqual(self.agent_log().count(gone), misses, self.agent_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
