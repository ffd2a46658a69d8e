#!/usr/bin/env python3
"""End-to-end: plugin scripts in the configured directory run on the period
their names give, and what they print reaches vigil-nox-sink as written.
Usage: plugins_test.py AGENT SINK"""

import json
import os
import stat
import sys
import time
import unittest

from harness import AgentRun

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def write_plugin(path, points):
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n" % json.dumps(points))
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP)


class Plugins(unittest.TestCase):
    def setUp(self):
        self.run = AgentRun(AGENT, SINK, prefix="vigil-e2e-plugins-", identity="plugin-host")
        self.plugins = self.run.path("plugins")
        os.makedirs(os.path.join(self.plugins, "2_dir"))

    def tearDown(self):
        self.run.stop()

    def start(self):
        # The agent's working directory is where a shell misled by a file
        # name would leave its traces.
        # The directory is scanned every second rather than every 10 s.
        self.run.start({"interval": 1, "plugin": self.plugins, "pluginScan": 1}, cwd=self.run.root)

    def items(self):
        return self.run.items()

    def wait_for(self, pred, timeout=30):
        return self.run.wait_for(lambda: pred(self.items()), timeout)

    def agent_log(self):
        return self.run.agent_log()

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
        for where in (self.run.root, self.plugins):
            self.assertFalse(os.path.exists(os.path.join(where, "x.sh")), where)
        self.assertNotIn("occur error", self.agent_log())

    def test_new_and_renamed_files_are_seen_by_the_next_scan(self):
        self.start()
        time.sleep(1)
        path = os.path.join(self.plugins, "1_late.sh")
        write_plugin(path, [{"metric": "plugin.late", "value": 1, "time": 1700000000}])
        self.assertTrue(self.wait_for(lambda it: any(d["key"] == "plugin.late" for d in it), timeout=30),
                        self.agent_log())
        # Renamed to a 60-second plugin: the 1-second timer finds no file
        # until the next scan stops it.
        os.rename(path, os.path.join(self.plugins, "60_late.sh"))
        time.sleep(3)  # one scan period and a margin for a loaded machine
        gone = "no such plugin: " + path
        misses = self.agent_log().count(gone)
        time.sleep(3)
        self.assertEqual(self.agent_log().count(gone), misses, self.agent_log())

    def test_no_descendant_outlives_a_timeout_or_the_agent(self):
        # A 2-second plugin that hangs with a child in its group and one that
        # left it (setsid); each writes its pid, so the test can look for it.
        pids = self.run.path("pids")
        with open(os.path.join(self.plugins, "2_hang.sh"), "w") as f:
            f.write("#!/bin/sh\n"
                    "setsid sh -c 'echo $$ >> %s; exec sleep 600' &\n"
                    "sh -c 'echo $$ >> %s; exec sleep 600' &\n"
                    "wait\n" % (pids, pids))
        os.chmod(os.path.join(self.plugins, "2_hang.sh"), 0o755)
        self.start()

        def listed():
            try:
                with open(pids) as f:
                    return [int(x) for x in f.read().split()]
            except (OSError, ValueError):
                return []

        def alive(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:
                return False

        # Two runs: the first run's processes are gone by its deadline (1.5 s).
        self.assertTrue(self.run.wait_for(lambda: len(listed()) >= 4, timeout=20), self.agent_log())
        first = listed()[:2]
        self.assertTrue(self.run.wait_for(lambda: not any(alive(p) for p in first), timeout=5),
                        [(p, alive(p)) for p in first])
        # The agent stopped: the run under way ends with it.
        agent = self.run.procs[-1]
        self.assertTrue(self.run.wait_for(lambda: len(listed()) % 2 == 0 and any(alive(p) for p in listed()),
                                          timeout=10))
        agent.terminate()
        self.assertEqual(agent.wait(timeout=10), 0)
        self.assertTrue(self.run.wait_for(lambda: not any(alive(p) for p in listed()), timeout=5),
                        [(p, alive(p)) for p in listed()])


if __name__ == "__main__":
    unittest.main(verbosity=2)
