#!/usr/bin/env python3
"""End-to-end: the status listener's /metrics (Prometheus text, checked by
promtool when it is installed) and /health, the profiling pages on the same
address, and the agent.* points reaching the push server.
Usage: status_test.py AGENT SINK"""

import json
import os
import shutil
import stat
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

from harness import AgentRun, free_port

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
PROMTOOL = shutil.which("promtool")


def get(url):
    """(status, content type, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()
    except OSError:
        return None, None, ""


class Status(unittest.TestCase):
    def setUp(self):
        self.run = AgentRun(AGENT, SINK, prefix="vigil-e2e-status-", identity="status-host")
        self.addr = "127.0.0.1:%d" % free_port()

    def tearDown(self):
        self.run.stop()

    def test_metrics_health_and_points(self):
        self.run.start({"interval": 1, "collector": {"cpu": True, "mem": True}, "agentMetricsInterval": 2,
                        "statusListen": self.addr, "pprof": True, "pprofListen": self.addr})
        base = "http://" + self.addr
        # Every group has run and a request has reached the sink by then.
        self.assertTrue(self.run.wait_for(lambda: 'group="Mem"' in get(base + "/metrics")[2]
                                          and "vigil_nox_agent_push_sent_total 0\n" not in get(base + "/metrics")[2],
                                          timeout=30), get(base + "/metrics")[2] + self.run.agent_log())
        status, ctype, text = get(base + "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(ctype, "text/plain; version=0.0.4; charset=utf-8")
        for family in ("vigil_nox_agent_buffer_bytes", "vigil_nox_agent_buffer_capacity",
                       "vigil_nox_agent_buffer_dropped_total", "vigil_nox_agent_push_sent_total",
                       "vigil_nox_agent_push_failures_total", "vigil_nox_agent_push_latency",
                       "vigil_nox_agent_group_runs_total", "vigil_nox_agent_group_overruns_total",
                       "vigil_nox_agent_group_duration", "vigil_nox_agent_process_rss",
                       "vigil_nox_agent_process_fds"):
            self.assertIn("# TYPE %s " % family, text)
        self.assertIn('vigil_nox_agent_buffer_dropped_total{kind="points",reason="full"} 0\n', text)
        if PROMTOOL:
            check = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

        status, ctype, body = get(base + "/health")
        self.assertEqual((status, ctype), (200, "application/json"))
        self.assertEqual(json.loads(body), {"status": "ok"})
        # One listener serves both page sets when both keys name one address.
        self.assertEqual(get(base + "/debug/pprof/status")[0], 200)
        self.assertEqual(get(base + "/nope")[0], 404)

        # The same figures as points, stamped on their 2 s slot.
        self.assertTrue(self.run.wait_for(lambda: "agent.group.runs[Cpu]" in self.run.points(), timeout=15))
        items = [d for d in self.run.items() if d["key"] == "agent.buffer.capacity"]
        self.assertTrue(items)
        self.assertEqual(items[0]["clock"] % 2, 0)
        self.assertEqual(items[0]["value"], 16 << 20)

    def test_health_fails_while_the_buffer_is_full(self):
        # A dead push server and a plugin printing 5,000 points a second fill a 1 MiB buffer.
        plugins = self.run.path("plugins")
        os.makedirs(plugins)
        points = [{"metric": "filler.metric.with.a.long.name", "tags": ["tag-%d" % i, "x" * 40], "value": i,
                   "time": 1700000000} for i in range(5000)]
        self.run.write("filler.json", json.dumps(points))
        script = os.path.join(plugins, "1_fill.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ncat %s\n" % self.run.path("filler.json"))
        os.chmod(script, stat.S_IRWXU)
        self.run.start({"statusListen": self.addr, "plugin": plugins, "pluginScan": 1, "bufferMemory": 1 << 20})
        # start() pointed push at the sink; a reconfigure cannot move it, so the sink goes.
        self.run.procs[0].kill()
        base = "http://" + self.addr
        self.assertTrue(self.run.wait_for(lambda: get(base + "/health")[0] == 503, timeout=40),
                        get(base + "/health")[2] + self.run.agent_log())
        status, ctype, body = get(base + "/health")
        reason = json.loads(body)
        self.assertEqual(reason["status"], "unhealthy")
        self.assertIn("outbound buffer is full", reason["reason"])


if __name__ == "__main__":
    unittest.main()
