#!/usr/bin/env python3
"""End-to-end: the built agent pushes its metrics to the built vigil-nox-sink.
Usage: collect_test.py AGENT SINK"""

import sys
import unittest

from harness import AgentRun

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


class AgentAndSink(AgentRun):
    """A host tree, a sink writing to a file, and the agent pointed at both;
    typed_items() pairs every "sender data" item with its request's type."""

    def __init__(self, prefix=None, **config):
        super().__init__(AGENT, SINK, product=prefix)
        self.start(config)

    def typed_items(self):
        return [(r["type"], d) for r in self.requests("sender data") for d in r["data"] or []]

    def wait_for(self, pred, timeout=20):
        return super().wait_for(lambda: pred(self.typed_items()), timeout)


def keys(items):
    return {d["key"] for _, d in items}


class Metrics(unittest.TestCase):
    def test_agent_and_host_metrics_plain_product(self):
        run = AgentAndSink(interval=2, collector={"cpu": True, "mem": True, "load": True})
        try:
            want = {"agent.alive", "agent.version", "cpu.utilizition.total", "vm.memory.size", "vm.memory.free",
                    "vm.memory.util", "load.1min", "load.5min", "load.15min"}
            self.assertTrue(run.wait_for(lambda it: want <= keys(it), timeout=30), run.agent_log())
            for typ, d in run.typed_items():
                self.assertEqual(typ, "qrtnox--")
                self.assertEqual(d["host"], "qrtnox--host-1")
                self.assertEqual(d["clock"] % 2, 0, d)  # aligned to the interval
            alive = [d for _, d in run.typed_items() if d["key"] == "agent.alive"]
            version = [d for _, d in run.typed_items() if d["key"] == "agent.version"]
            self.assertTrue(all(d["value"] == 1 and isinstance(d["value"], int) for d in alive))
            self.assertTrue(all(d["value"] == 1.48 for d in version))
            size = [d for _, d in run.typed_items() if d["key"] == "vm.memory.size"][0]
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
            got = {k for k in keys(run.typed_items()) if not k.startswith(always)}
            self.assertEqual(got, {"agent.alive", "agent.version"})
        finally:
            run.stop()

    def test_dpu_nox_pings_and_sends_extended_sets(self):
        run = AgentAndSink(prefix="dpu_nox", interval=1, collector={"cpu": True, "mem": True, "load": True})
        try:
            want = {"agent.ping", "system.cpu.util[,idle,avg1]", "cpu.utilizition.other",
                    "vm.memory.size[pavailable]", "memory.utilizition.total", "system.cpu.load[percpu,avg1]"}
            self.assertTrue(run.wait_for(lambda it: want <= keys(it), timeout=30), run.agent_log())
            self.assertNotIn("agent.alive", keys(run.typed_items()))
            for typ, d in run.typed_items():
                self.assertEqual(typ, "dpu_nox")
                self.assertEqual(d["host"], "host-1")
        finally:
            run.stop()


class HangingStartupTools(unittest.TestCase):
    def test_metrics_flow_while_ip_and_ps_hang(self):
        run = AgentRun(AGENT, SINK)
        try:
            for tool in ("ip", "ps"):
                run.write("bin/" + tool, "#!/bin/sh\nexec sleep 600\n", mode=0o755)
            run.start({"interval": 1, "pathEnv": run.path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"})
            alive = lambda: any(d["key"] == "agent.alive" for d in run.items())
            # Each start-up command is given up after 10 s.
            self.assertTrue(run.wait_for(alive, timeout=45), run.agent_log())
            self.assertIn("Command timed out after 10s", run.agent_log())
        finally:
            run.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
