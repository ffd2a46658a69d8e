#!/usr/bin/env python3
"""End-to-end: kernel-log records reach vigil-nox-sink as events.
The agent's kmsg path is a FIFO the test feeds (and, as root, the real
/dev/kmsg). Usage: events_test.py AGENT SINK"""

import os
import re
import sys
import time
import unittest

from harness import AgentRun, wait_until

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def uptime_us():
    # The kernel stamps records on its monotonic clock.
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)


class Agent(AgentRun):
    def __init__(self, real_kmsg=False, **config):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-ev-", identity="ev-host")
        kmsg = self.path("dev/kmsg")
        os.makedirs(os.path.dirname(kmsg))
        self.fifo = None
        if real_kmsg:
            os.symlink("/dev/kmsg", kmsg)
        else:
            os.mkfifo(kmsg)
            # Held open for writing for the whole test, so the reader never sees an end.
            self.fifo = os.open(kmsg, os.O_RDWR)
        # Events are pushed every second rather than every 10 s, so the
        # waits below are short.
        cfg = {"interval": 1, "eventFlush": 1, "logCollectors": [{"enable": True, "path": ""}]}
        cfg.update(config)
        self.start(cfg)
        # The first metrics show the collection (and so the kernel watcher,
        # whose start time is "now") is running.
        wait_until(lambda: self.requests("sender data"), 20, step=0.05)
        if self.fifo is not None:
            self.wait_for_watcher()

    def wait_for_watcher(self):
        # The kernel watcher fixes its start time only after the address
        # table is read, which on a loaded machine can come after the first
        # metrics; a record fed before then is rightly dropped. Probe until
        # one gets through, so the tests' own records all count.
        deadline = time.time() + 40
        while time.time() < deadline:
            self.feed("vigil_nox_event: event_name:E2eWatcherReady tags:k:v content:ready")
            if self.wait_for(lambda: self.events("E2eWatcherReady"), timeout=3):
                return
        raise AssertionError("the kernel watcher never took a record:\n" + self.agent_log())

    def record(self, message, seq=1, before_start=False):
        us = 1000000 if before_start else uptime_us()
        return ("6,%d,%d,-;%s\n" % (seq, us, message)).encode()

    def feed(self, *messages, before_start=False):
        data = b"".join(self.record(m, i + 1, before_start) for i, m in enumerate(messages))
        os.write(self.fifo, data)

    def wait_for(self, pred, timeout=25):
        return super().wait_for(pred, timeout)

    def stop(self):
        super().stop()
        if self.fifo is not None:
            os.close(self.fifo)


class KernelLogEvents(unittest.TestCase):
    def test_immediate_first_and_custom_events(self):
        a = Agent()
        try:
            a.feed("Old: Remounting filesystem read-only", before_start=True)
            a.feed("EXT4-fs (sda1): Remounting filesystem read-only",
                   "Out of memory: Killed process 4242 (python3) total-vm:1024kB",
                   "vigil_nox_event: event_name:DiskFull tags:mount:/data,level:high content:disk is full",
                   "a line no rule knows")
            self.assertTrue(a.wait_for(lambda: a.events("FileSystemReadOnly")
                                       and a.events("MemoryOOM") and a.events("DiskFull"),
                                       timeout=15), a.agent_log())
            ro = a.events("FileSystemReadOnly")
            self.assertEqual(len(ro), 1)  # the record from before the start was dropped
            self.assertEqual(ro[0]["content"], "当前实例发生文件系统只读，实例数据可能受到影响，需要进行业务数据迁移。")
            self.assertEqual(ro[0]["tags"], ["type=dmesg_log"])
            self.assertEqual(ro[0]["instance_id"], "qrtnox--ev-host")
            self.assertGreater(ro[0]["time"], 1700000000000)
            oom = a.events("MemoryOOM")[0]
            self.assertIn("counterType=first", oom["tags"])
            self.assertIn("pname=python3", oom["tags"])
            self.assertIn("pid=4242", oom["content"])
            custom = a.events("DiskFull")[0]
            self.assertEqual(custom["content"], "disk is full")
            self.assertEqual(sorted(custom["tags"]), ["level=high", "mount=/data", "type=dmesg_log"])
            self.assertTrue(all(r["version"] == "1.48" for r in a.requests("event data")))
        finally:
            a.stop()

    def test_flood_loses_nothing_and_metrics_keep_cadence(self):
        # A flood of one kind must not hide another: the reader waits for the
        # queue instead of dropping, so the OOM kills among the flood arrive.
        a = Agent()
        oom_at = {500, 50000, 99000}
        try:
            start = time.time()
            batch = []
            for i in range(100000):
                if i in oom_at:
                    msg = "Out of memory: Killed process %d (victim%d)" % (i, i)
                else:
                    msg = "vigil_nox_event: event_name:Flood tags:n:%d content:flood" % i
                batch.append(a.record(msg, i + 1))
                if len(batch) == 1000:
                    os.write(a.fifo, b"".join(batch))  # blocks while the agent catches up
                    batch = []
            flood_seconds = time.time() - start
            a.feed("vigil_nox_event: event_name:AfterFlood tags:k:v content:still here")
            self.assertTrue(a.wait_for(lambda: a.events("AfterFlood"), timeout=60), a.agent_log()[-2000:])
            log = a.agent_log()
            self.assertNotIn("send kernel message to channel failed.", log)
            self.assertIn("E: <<< event push reach limit 100/hour", log)
            self.assertEqual(len(a.events("Flood")), 100)  # the hourly limit
            # The first OOM kill goes out at once; the others join its aggregation period.
            oom = a.events("MemoryOOM")
            self.assertTrue(oom and "pid=500" in oom[0]["content"], oom)
            # agent.alive kept coming once a second while the flood ran.
            clocks = sorted({d["clock"] for r in a.requests("sender data") for d in (r["data"] or [])
                             if d["key"] == "agent.alive"})
            gaps = [b - c for c, b in zip(clocks, clocks[1:])]
            self.assertTrue(gaps and max(gaps) <= 3, (gaps, flood_seconds))
        finally:
            a.stop()

    @unittest.skipUnless(os.geteuid() == 0 and os.access("/dev/kmsg", os.W_OK), "needs root and /dev/kmsg")
    def test_real_kmsg(self):
        a = Agent(real_kmsg=True)
        try:
            # The first metrics may come before the kernel-log watcher starts
            # (and dates its start); a record written before that is rightly
            # dropped, so the record is written again until one arrives.
            def write_and_check():
                with open("/dev/kmsg", "w") as k:
                    k.write("vigil_nox_event: event_name:RealKmsg tags:k:v content:from the kernel log\n")
                return a.wait_for(lambda: a.events("RealKmsg"), timeout=5)
            self.assertTrue(write_and_check() or write_and_check(), a.agent_log())
            ev = a.events("RealKmsg")[0]
            self.assertEqual(ev["content"], "from the kernel log")
            self.assertIn("k=v", ev["tags"])
        finally:
            a.stop()



class Reload(unittest.TestCase):
    def test_sighup_applies_a_good_file_refuses_a_bad_one_and_keeps_aggregation(self):
        agg = {"type": "E2eAgg", "template": "%s", "regs": ["agg fault (\\w+)"], "aggMinute": 5}
        a = Agent(collector={"mem": True}, logCollectors=[{"enable": True, "path": "", "messageConfig": [agg]}])
        try:
            # Two faults of one kind: the first goes out at once, the second is counted.
            a.feed("agg fault one", "agg fault one")
            self.assertTrue(a.wait_for(lambda: a.events("E2eAgg"), timeout=15), a.agent_log())

            new = {"type": "E2eNew", "template": "new", "regs": ["new fault"]}
            a.reconfigure({"interval": 1, "eventFlush": 1, "collector": {"mem": True, "load": True},
                           "pprofListen": "127.0.0.1:1",
                           "logCollectors": [{"enable": True, "path": "", "messageConfig": [agg, new]}]})
            self.assertTrue(a.wait_for(lambda: re.search(r"reload: \S+ applied: .*collector, logCollectors",
                                                         a.agent_log()), timeout=10), a.agent_log())
            self.assertIn("reload: pprofListen changed; they take effect at the next start", a.agent_log())
            # The new rule reads the kernel log where the old one stopped, the
            # new switch sends, and the aggregation period goes on: the third
            # fault is counted, not sent as a first one again.
            a.feed("new fault", "agg fault one")
            self.assertTrue(a.wait_for(lambda: a.events("E2eNew") and "load.1min" in a.points(), timeout=15),
                            a.agent_log())
            time.sleep(1)
            self.assertEqual(len(a.events("E2eAgg")), 1, a.events("E2eAgg"))

            a.reconfigure(None, raw='{"interval": "1"}')
            self.assertTrue(a.wait_for(lambda: "refused, the running configuration stays" in a.agent_log(),
                                       timeout=10), a.agent_log())
            self.assertIn('"interval"', a.agent_log().split("refused, the running configuration stays")[-1])
            loads = len([d for d in a.items() if d["key"] == "load.1min"])
            self.assertTrue(a.wait_for(lambda: len([d for d in a.items() if d["key"] == "load.1min"]) > loads + 1,
                                       timeout=10), a.agent_log())
            self.assertIsNone(a.procs[-1].poll())
        finally:
            a.stop()

if __name__ == "__main__":
    unittest.main(verbosity=2)
