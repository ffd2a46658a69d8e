#!/usr/bin/env python3
"""End-to-end: what the agent holds while its server is away reaches the
server once it is back - from memory, from the disk spool after a SIGKILL,
and at an orderly stop. The server is vigil-nox-sink, stopped and started
on the same port. Usage: delivery_test.py AGENT SINK"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import AgentRun, wait_until

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


class Agent(AgentRun):
    """An agent whose sink can be stopped and started again, fed kernel-log
    records through a FIFO."""

    def __init__(self, spool=False, **config):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-dl-", identity="dl-host")
        if spool:
            config["bufferDir"] = self.path("spool")
        kmsg = self.path("dev/kmsg")
        os.makedirs(os.path.dirname(kmsg))
        os.mkfifo(kmsg)
        self.fifo = os.open(kmsg, os.O_RDWR)
        self.seq = 0
        # Events are pushed every second unless a test needs the batch.
        cfg = {"interval": 1, "eventFlush": 1, "logCollectors": [{"enable": True, "path": ""}]}
        cfg.update(config)
        self.start(cfg)
        self.sink, self.agent = self.procs[0], self.procs[1]
        self.assertion_log = ""
        wait_until(lambda: self.requests("sender data"), 20, step=0.05)
        # The kernel watcher takes records only once it has started.
        deadline = time.time() + 40
        while not self.events("Ready") and time.time() < deadline:
            self.feed("Ready")
            wait_until(lambda: self.events("Ready"), cfg["eventFlush"] + 1)

    def feed(self, name):
        self.seq += 1
        us = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
        os.write(self.fifo, ("6,%d,%d,-;vigil_nox_event: event_name:%s tags:k:v content:%s\n"
                             % (self.seq, us, name, name)).encode())

    def stop_sink(self):
        self.sink.kill()
        self.sink.wait()

    def start_sink(self):
        self.sink = subprocess.Popen([self.sink_path, "-listen", self.endpoint, "-out", self.out],
                                     stderr=subprocess.DEVNULL)
        self.procs.append(self.sink)

    def restart_agent(self):
        """A new agent on the same configuration (and so the same spool)."""
        self.agent = subprocess.Popen([self.agent_path, "-c", self.path("vigil-nox.json")],
                                      stdout=subprocess.DEVNULL, stderr=self.log)
        self.procs.append(self.agent)

    def alive_clocks(self):
        """Every agent.alive clock received, with repeats."""
        return [d["clock"] for d in self.items() if d["key"] == "agent.alive"]

    def stop(self):
        super().stop()
        os.close(self.fifo)


def covered(clocks, first, last):
    """The share of the seconds first..last that have a point."""
    seconds = set(range(first, last + 1))
    return len(seconds & set(clocks)) / len(seconds)


class Delivery(unittest.TestCase):
    def test_outage_from_memory_every_second_and_event_once(self):
        a = Agent()
        try:
            a.stop_sink()
            down = int(time.time()) + 1
            for name in ("FaultOne", "FaultTwo", "FaultThree"):
                time.sleep(4)
                a.feed(name)
            time.sleep(6)
            up = int(time.time()) - 1
            a.start_sink()
            names = ("FaultOne", "FaultTwo", "FaultThree")
            # Retries back off up to 16 s (with jitter) after an outage of this length.
            self.assertTrue(a.wait_for(lambda: all(a.events(n) for n in names)
                                       and covered(a.alive_clocks(), down, up) >= 0.95, timeout=45),
                            a.agent_log()[-3000:])
            for n in names:
                self.assertEqual(len(a.events(n)), 1, n)
            clocks = [c for c in a.alive_clocks() if down <= c <= up]
            self.assertEqual(len(clocks), len(set(clocks)), "a second sent twice")
            self.assertIn("E: <<< push", a.agent_log())
        finally:
            a.stop()

    def test_spool_survives_sigkill(self):
        a = Agent(spool=True)
        spool = a.path("spool")
        try:
            a.stop_sink()
            down = int(time.time()) + 1
            time.sleep(3)
            a.feed("BeforeTheKill")
            time.sleep(9)
            a.agent.send_signal(signal.SIGKILL)
            a.agent.wait()
            killed = int(time.time()) - 2  # the last second may be lost
            self.assertTrue(any(n.endswith(".seg") for n in os.listdir(spool)), os.listdir(spool))
            a.start_sink()
            a.restart_agent()
            self.assertTrue(a.wait_for(lambda: a.events("BeforeTheKill")
                                       and covered(a.alive_clocks(), down, killed) >= 0.9, timeout=30),
                            a.agent_log()[-3000:])
            self.assertEqual(len(a.events("BeforeTheKill")), 1)
            self.assertIn("spool: ", a.agent_log())
            # A second agent on the same directory is refused.
            second = subprocess.run([AGENT, "-c", a.path("vigil-nox.json")], capture_output=True, text=True,
                                    timeout=30)
            self.assertEqual(second.returncode, 1)
            self.assertIn("is in use by another agent (pid %d)" % a.agent.pid, second.stderr)
        finally:
            a.stop()

    def test_sigterm_sends_the_pending_event_batch(self):
        a = Agent(eventFlush=10)
        try:
            # Lands in the event task's 10 s batch; the stop must flush it.
            a.feed("AtTheStop")
            time.sleep(0.5)
            started = time.time()
            a.agent.send_signal(signal.SIGTERM)
            code = a.agent.wait(timeout=10)
            self.assertEqual(code, 0)
            self.assertLess(time.time() - started, 8)
            self.assertEqual(len(a.events("AtTheStop")), 1, a.agent_log()[-2000:])
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
