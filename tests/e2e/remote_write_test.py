#!/usr/bin/env python3
"""End-to-end: the agent feeds a real Prometheus server (Debian's
prometheus, its remote-write receiver on, nothing scraped) while it pushes
to vigil-nox-sink; the server's HTTP API then holds the agent's series with
the values the sink received at the same times. An agent without remote
write maps none of the encoder's libraries.
Usage: remote_write_test.py AGENT SINK"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import AgentRun, free_port, wait_until

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
PROMETHEUS = shutil.which("prometheus")
ENCODER_LIBS = ("libvigil-nox-remote-write", "libprotobuf-c", "libsnappy")


def mapped_libraries(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {lib for line in f for lib in ENCODER_LIBS if lib in line}


def labels_of(key):
    """The Prometheus name and labels a sink key maps to: "a.b[x,k=v]"."""
    m = re.fullmatch(r"([^\[]*)(?:\[(.*)\])?", key)
    name = re.sub(r"[^a-zA-Z0-9_:]", "_", m.group(1))
    labels = {}
    for i, tag in enumerate((m.group(2) or "").split(",") if m.group(2) else []):
        k, eq, v = tag.partition("=")
        if eq:
            labels[re.sub(r"[^a-zA-Z0-9_]", "_", k)] = v
        elif tag:
            labels["tag%d" % (i + 1)] = tag
    return name, labels


@unittest.skipUnless(PROMETHEUS, "prometheus is not installed (scripts/install-deps installs it)")
class RemoteWrite(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="vigil-e2e-prom-")
        config = os.path.join(self.data, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1m\nscrape_configs: []\n")
        self.api = "127.0.0.1:%d" % free_port()
        self.prom = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.data, "tsdb"),
             "--web.listen-address=" + self.api, "--web.enable-remote-write-receiver"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = wait_until(lambda: self.get("/-/ready") is not None, timeout=60)
        self.assertTrue(ready, "prometheus did not become ready")
        self.run = AgentRun(AGENT, SINK, prefix="vigil-e2e-rw-", identity="rw-host")

    def tearDown(self):
        self.run.stop()
        self.prom.kill()
        self.prom.wait()
        shutil.rmtree(self.data, ignore_errors=True)

    def get(self, path):
        try:
            with urllib.request.urlopen("http://%s%s" % (self.api, path), timeout=5) as r:
                return r.read().decode()
        except OSError:
            return None

    def samples(self, name, labels):
        """{timestamp: value} of the series in the last 10 minutes; `labels`
        hold the instance."""
        sel = ",".join('%s="%s"' % kv for kv in sorted(labels.items()))
        q = urllib.parse.quote("%s{%s}[10m]" % (name, sel))
        body = self.get("/api/v1/query?query=%s&time=%f" % (q, time.time()))
        if not body:
            return {}
        out = {}
        for series in json.loads(body)["data"]["result"]:
            if series["metric"] == {"__name__": name, **labels}:
                out.update({int(float(t)): float(v) for t, v in series["values"]})
        return out

    def sink_samples(self, prefix):
        """{(host, key): {clock: value}} of the sink's numeric items whose key starts with prefix."""
        out = {}
        for d in self.run.items():
            if d["key"].startswith(prefix) and isinstance(d["value"], (int, float)):
                out.setdefault((d["host"], d["key"]), {})[d["clock"]] = float(d["value"])
        return out

    def test_series_match_what_the_push_server_received(self):
        self.run.start({"interval": 2, "collector": {"mem": True},
                        "remoteWrite": [{"url": "http://%s/api/v1/write" % self.api, "timeout": 5}]})
        agent = self.run.procs[-1]

        def matched(prefix, want):
            sunk = self.sink_samples(prefix)
            good = 0
            for (host, key), by_time in sunk.items():
                name, labels = labels_of(key)
                stored = self.samples(name, {**labels, "instance": host})
                for t, v in by_time.items():
                    if t in stored:
                        self.assertEqual(stored[t], v, "%s at %d" % (key, t))
                        good += 1
            return good >= want

        started = time.time()
        self.assertTrue(wait_until(lambda: matched("vm.memory.size", 2) and matched("agent.alive", 2), timeout=30,
                                   step=1), self.run.agent_log())
        self.assertLess(time.time() - started, 30)
        self.assertEqual(mapped_libraries(agent.pid), set(ENCODER_LIBS))

    def test_agent_without_remote_write_maps_no_encoder(self):
        self.run.start({"interval": 2})
        agent = self.run.procs[-1]
        self.assertTrue(self.run.wait_for(lambda: "agent.alive" in self.run.points(), timeout=20))
        self.assertEqual(mapped_libraries(agent.pid), set())


if __name__ == "__main__":
    unittest.main()
