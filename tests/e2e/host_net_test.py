#!/usr/bin/env python3
"""End-to-end: network interfaces of THIS machine and the NIC link tracker.
The built agent reads the real /proc and /sys and pushes to the built
vigil-nox-sink; its interface figures are compared with /proc/net/dev read
here. Link lines come through a FIFO standing in for /dev/kmsg.
Usage: host_net_test.py AGENT SINK"""

import os
import socket
import statistics
import sys
import threading
import time
import unittest

from harness import AgentRun

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def net_dev():
    """name -> (rx bytes, rx packets, tx bytes, tx packets) from /proc/net/dev."""
    out = {}
    with open("/proc/net/dev") as f:
        for line in f:
            if ":" not in line:
                continue
            name, rest = line.split(":", 1)
            v = [int(x) for x in rest.split()]
            out[name.strip()] = (v[0], v[1], v[8], v[9])
    return out


class Agent(AgentRun):
    """A root tree (identity, kmsg FIFO), a sink writing to a file, and the agent."""

    def __init__(self, prefix=None, **config):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-net-", identity="net-host", product=prefix)
        kmsg = self.path("dev/kmsg")
        os.makedirs(os.path.dirname(kmsg))
        os.mkfifo(kmsg)
        # Held open for writing for the whole test, so the reader never sees an end.
        self.fifo = os.open(kmsg, os.O_RDWR)
        cfg = {"interval": 1, "eventFlush": 1}
        cfg.update(config)
        self.start(cfg)

    def feed(self, *messages):
        # The kernel stamps records on its monotonic clock; the watcher drops
        # those from before its start.
        us = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
        os.write(self.fifo, b"".join(("6,%d,%d,-;%s\n" % (i + 1, us, m)).encode() for i, m in enumerate(messages)))

    def stop(self):
        super().stop()
        os.close(self.fifo)


class Loopback:
    """Steady TCP traffic over lo at about `rate` bytes per second while running."""

    def __init__(self, rate):
        self.rate = rate
        self.stop_flag = threading.Event()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.threads = [threading.Thread(target=self._drain, daemon=True),
                        threading.Thread(target=self._send, daemon=True)]
        for t in self.threads:
            t.start()

    def _drain(self):
        conn, _ = self.server.accept()
        with conn:
            while conn.recv(1 << 20):
                pass

    def _send(self):
        chunk = b"x" * (self.rate // 100)
        with socket.create_connection(self.server.getsockname()) as c:
            next_at = time.monotonic()
            while not self.stop_flag.is_set():
                c.sendall(chunk)
                next_at += 0.01
                time.sleep(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(timeout=5)
        self.server.close()


def series(items, key):
    """clock -> value of one metric key (the last one when a clock repeats)."""
    return {d["clock"]: d["value"] for d in items if d["key"] == key}


class InterfaceMetrics(unittest.TestCase):
    def test_rates_agree_with_proc_net_dev(self):
        names = [n for n in net_dev() if n == "lo" or n.startswith("eth")]
        start_counts = net_dev()
        a = Agent(collectorConfig={"if": {"defaultIfNames": names}})
        traffic = None
        try:
            # The first rates need two samples.
            self.assertTrue(a.wait_for(lambda: series(a.items(), "net.if.in_bps[lo]"), timeout=30), a.agent_log())
            rate = 20 << 20
            traffic = Loopback(rate)
            t0, c0 = time.time(), net_dev()["lo"]
            time.sleep(10)
            t1, c1 = time.time(), net_dev()["lo"]
            traffic.stop()
            traffic = None
            self.assertTrue(a.wait_for(lambda: max(series(a.items(), "net.if.in_bps[lo]")) >= int(t1), timeout=10))
            items = a.items()
            end_counts = net_dev()

            # Every interface named here reports all four rates and its MAC, as integers.
            for name in names:
                for m in ("in_bps", "out_bps", "in_pps", "out_pps"):
                    got = series(items, "net.if.%s[%s]" % (m, name))
                    self.assertTrue(got, "net.if.%s[%s] missing" % (m, name))
                    self.assertTrue(all(isinstance(v, int) and v >= 0 for v in got.values()), got)
                with open("/sys/class/net/%s/address" % name) as f:
                    mac = f.read().strip()
                macs = series(items, "system.hw.macaddr[%s]" % mac)
                self.assertTrue(macs and set(macs.values()) <= set(names) and name in macs.values(), macs)

            # No rate is more than the whole run's traffic (what a wrapped or
            # mixed-up counter would give).
            for name in names:
                total_in = (end_counts[name][0] - start_counts[name][0]) * 8
                total_out = (end_counts[name][2] - start_counts[name][2]) * 8
                self.assertLessEqual(max(series(items, "net.if.in_bps[%s]" % name).values()), total_in)
                self.assertLessEqual(max(series(items, "net.if.out_bps[%s]" % name).values()), total_out)

            # Loopback counts each packet once for both directions.
            ins, outs = series(items, "net.if.in_bps[lo]"), series(items, "net.if.out_bps[lo]")
            self.assertEqual(ins, outs)

            # Inside the traffic window the per-second figures match the
            # counters' average rate; the median tolerates a late sample or two.
            bits = (c1[0] - c0[0]) * 8 / (t1 - t0)
            packets = (c1[1] - c0[1]) / (t1 - t0)
            inside = [c for c in ins if t0 + 3 <= c <= t1 - 1]
            self.assertGreaterEqual(len(inside), 3, (sorted(ins), t0, t1))
            med_bits = statistics.median(ins[c] for c in inside)
            pps = series(items, "net.if.in_pps[lo]")
            med_packets = statistics.median(pps[c] for c in inside if c in pps)
            self.assertTrue(bits / 3 <= med_bits <= bits * 3, (med_bits, bits))
            self.assertTrue(packets / 3 <= med_packets <= packets * 3, (med_packets, packets))
            self.assertGreater(bits, rate * 8 / 2)  # the traffic did flow
        finally:
            if traffic:
                traffic.stop()
            a.stop()

    def test_extended_product_uses_its_own_names(self):
        a = Agent(prefix="lum", collectorConfig={"if": {"defaultIfNames": ["lo"]}}, lumIfInterval=1)
        try:
            keys = lambda: {d["key"] for d in a.items()}
            want = {"net.if.in[lo]", "net.if.out[lo]", "net.if.in[lo,packets]", "net.if.out[lo,packets]",
                    "system.hw.macaddr[00:00:00:00:00:00]"}
            self.assertTrue(a.wait_for(lambda: want <= keys(), timeout=30), a.agent_log())
            self.assertFalse([k for k in keys() if k.startswith("net.if.in_bps")])
        finally:
            a.stop()


class LinkTracker(unittest.TestCase):
    def test_link_down_past_the_first_stage_and_a_short_flap(self):
        # The first stage shortened to 3 s (the second is then 6 s).
        a = Agent(logCollectors=[{"enable": True, "path": ""}], linkDownStage=3)
        try:
            self.assertTrue(a.wait_for(lambda: a.requests("sender data"), timeout=20), a.agent_log())
            a.feed("mlx5_core 0000:3b:00.0 ethA: Link down",
                   "mlx5_core 0000:3b:00.1 ethB: Link down",
                   "mlx5_core 0000:3b:00.1 ethB: Link up")
            start = time.time()

            def named(name, nic):
                return [e for e in a.events() if e["event_name"] == name and "nic=%s" % nic in e["tags"]]

            # Both down lines are events of their rule at once (first of their period).
            self.assertTrue(a.wait_for(lambda: named("NicLinkUpDown", "ethA") and named("NicLinkUpDown", "ethB"),
                                       timeout=20), a.agent_log())
            self.assertFalse([e for e in a.events() if "status=up" in e["tags"]])

            # ethA stays down: the tracker's event after the first stage (checked every 3 s).
            self.assertTrue(a.wait_for(lambda: named("NicLinkDown", "ethA"), timeout=30), a.agent_log())
            self.assertGreaterEqual(time.time() - start, 3)
            down = named("NicLinkDown", "ethA")[0]
            self.assertEqual(down["content"], "当前实例发生网卡故障,网卡:ethA,pci:0000:3b:00.0,持续时间超过3秒")
            self.assertEqual(down["tags"], ["type=dmesg_log", "nic=ethA", "status=down", "duration=3",
                                            "pci=0000:3b:00.0"])
            self.assertRegex(down["group_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

            # Back up: one recovery per stage raised, under the same group ids.
            a.feed("mlx5_core 0000:3b:00.0 ethA: Link up")
            stages = lambda: {e["group_id"] for e in named("NicLinkDown", "ethA")}
            self.assertTrue(a.wait_for(lambda: len(named("NicLinkDownRecovery", "ethA")) >= len(stages()),
                                       timeout=20), a.agent_log())
            rec = named("NicLinkDownRecovery", "ethA")
            self.assertEqual({e["group_id"] for e in rec}, stages())
            for e in rec:
                self.assertIn("status=up", e["tags"])
                self.assertRegex(e["content"], r"^当前实例网卡故障恢复,网卡:ethA,pci:0000:3b:00.0,故障持续时间超过\d+秒$")

            # ethB came back within the first stage: nothing of the tracker for it.
            self.assertFalse(named("NicLinkDown", "ethB") or named("NicLinkDownRecovery", "ethB"),
                             [e for e in a.events() if "nic=ethB" in e["tags"]])
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
