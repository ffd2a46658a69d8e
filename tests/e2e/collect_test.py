#!/usr/bin/env python3
"""End-to-end: the built agent pushes its metrics to the built vigil-nox-sink.
Usage: collect_test.py AGENT SINK"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AgentAndSink:
    """A host tree, a sink writing to a file, and the agent pointed at both."""

    def __init__(self, prefix=None, **config):
        self.root = tempfile.mkdtemp(prefix="vigil-e2e-")
        os.makedirs(os.path.join(self.root, "etc"))
        os.makedirs(os.path.join(self.root, "usr/local/vigil-nox"))
        with open(os.path.join(self.root, "etc/.instance_id"), "w") as f:
            f.write("host-1\n")
        if prefix:
            with open(os.path.join(self.root, "etc/.instance_type"), "w") as f:
                f.write(prefix + "\n")
        port = free_port()
        self.out = os.path.join(self.root, "requests.jsonl")
        self.sink = subprocess.Popen([SINK, "-listen", "127.0.0.1:%d" % port, "-out", self.out],
                                     stderr=subprocess.DEVNULL)
        cfg = {"rootfs": self.root, "push": "127.0.0.1:%d" % port, "collectWarmup": 0}
        cfg.update(config)
        path = os.path.join(self.root, "vigil-nox.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        time.sleep(0.3)
        self.log = tempfile.TemporaryFile(mode="w+")
        self.agent = subprocess.Popen([AGENT, "-c", path], stdout=subprocess.DEVNULL, stderr=self.log)

    def items(self):
        """Every "sender data" item received so far."""
        out = []
        if not os.path.exists(self.out):
            return out
        with open(self.out) as f:
            for line in f:
                req = json.loads(line)["request"]
                if req.get("request") == "sender data":
                    out.extend((req["type"], d) for d in req["data"] or [])
        return out

    def wait_for(self, pred, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pred(self.items()):
                return True
            time.sleep(0.2)
        return False

    def agent_log(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        for p in (self.agent, self.sink):
            p.kill()
            p.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def keys(items):
    return {d["key"] for _, d in items}


class Metrics(unittest.TestCase):
    def test_agent_and_host_metrics_plain_product(self):
        run = AgentAndSink(interval=2, collector={"cpu": True, "mem": True, "load": True})
        try:
            want = {"agent.alive", "agent.version", "cpu.utilizition.total", "vm.memory.size", "vm.memory.free",
                    "vm.memory.util", "load.1min", "load.5min", "load.15min"}
            self.assertTrue(run.wait_for(lambda it: want <= keys(it), timeout=30), run.agent_log())
            for typ, d in run.items():
                self.assertEqual(typ, "qrtnox--")
                self.assertEqual(d["host"], "qrtnox--host-1")
                self.assertEqual(d["clock"] % 2, 0, d)  # aligned to the interval
            alive = [d for _, d in run.items() if d["key"] == "agent.alive"]
            version = [d for _, d in run.items() if d["key"] == "agent.version"]
            self.assertTrue(all(d["value"] == 1 and isinstance(d["value"], int) for d in alive))
            self.assertTrue(all(d["value"] == 1.48 for d in version))
            size = [d for _, d in run.items() if d["key"] == "vm.memory.size"][0]
            self.assertIsInstance(size["value"], int)
            # One run per interval: clocks of "agent.alive" are distinct slots.
            clocks = [d["clock"] for d in alive]
            self.assertEqual(len(clocks), len(set(clocks)), clocks)
        finally:
            run.stop()

    def test_switched_off_collectors_send_nothing(self):
        run = AgentAndSink(interval=1, collector={"cpu": False})
        try:
            self.assertTrue(run.wait_for(lambda it: len([1 for _, d in it if d["key"] == "agent.alive"]) >= 3))
            # Interface addresses ("if.meta") and traffic are sent whatever the collector keys say.
            always = ("if.meta[", "net.if.", "system.hw.macaddr[")
            got = {k for k in keys(run.items()) if not k.startswith(always)}
            self.assertEqual(got, {"agent.alive", "agent.version"})
        finally:
            run.stop()

    def test_dpu_nox_pings_and_sends_extended_sets(self):
        run = AgentAndSink(prefix="dpu_nox", interval=1, collector={"cpu": True, "mem": True, "load": True})
        try:
            want = {"agent.ping", "system.cpu.util[,idle,avg1]", "cpu.utilizition.other",
                    "vm.memory.size[pavailable]", "memory.utilizition.total", "system.cpu.load[percpu,avg1]"}
            self.assertTrue(run.wait_for(lambda it: want <= keys(it), timeout=30), run.agent_log())
            self.assertNotIn("agent.alive", keys(run.items()))
            for typ, d in run.items():
                self.assertEqual(typ, "dpu_nox")
                self.assertEqual(d["host"], "host-1")
        finally:
            run.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
