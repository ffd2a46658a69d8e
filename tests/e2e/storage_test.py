#!/usr/bin/env python3
"""End-to-end: the built agent with the fake storage tools first in its PATH
sends the RAID, logical-disk, physical-disk and NVMe events to vigil-nox-sink,
on the immediate and the debug path.
Usage: storage_test.py AGENT SINK"""

import json
import os
import sys
import time
import unittest

from harness import AgentRun

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "tools")


class Agent(AgentRun):
    """A host tree, the fake tools first in "pathEnv", a sink; "disk" on."""

    def __init__(self, scenario, instance_type=None, nvme=False, interval=2):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-storage-", identity="storage-host", product=instance_type)
        os.makedirs(self.path("dev"))
        # The agent gives its tools PATH and LANG alone: the fakes are linked
        # into a folder of this host, beside the files that steer them.
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        for tool in ("_storage_scenario", "lspci", "storcli64", "MegaCli64", "lsblk", "smartctl", "nvme"):
            os.symlink(os.path.abspath(os.path.join(FAKES, tool)), os.path.join(self.bin, tool))
        self.write("bin/storage-scenario", scenario + "\n")
        if nvme:
            self.write("bin/storage-nvme", "")
        self.calls = self.write("bin/storage-calls", "")
        self.start({"interval": 60, "eventFlush": 1, "debug": True, "pathEnv": self.bin + ":/usr/bin:/bin",
                    "diskStatusInterval": interval, "collector": {"disk": True}})

    def debug_events(self, name):
        return [e for r in self.requests("event debug data") for e in (r["data"] or []) if e["event_name"] == name]

    def tool_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def wait_for(self, pred, timeout=40):
        return super().wait_for(pred, timeout)


RAID_CONTENT = "当前实例发生RAID错误，实例数据可能受到影响，需要进行业务数据迁移。"


class StorageEndToEnd(unittest.TestCase):
    def test_direct_disks_health_and_unknown(self):
        a = Agent("direct")
        try:
            self.assertTrue(a.wait_for(lambda: len(a.events("PhysicalDiskHealthError")) >= 2), a.agent_log())
            for e in a.events("PhysicalDiskHealthError"):
                self.assertEqual(e["tags"], ["type=direct", "device=sdb"])
                self.assertEqual(e["content"],
                                 "当前实例发生物理盘健康状态异常，设备:sdb，实例数据可能受到影响，需要进行业务数据迁移。")
                self.assertEqual(e["instance_id"], "qrtnox--storage-host")
            self.assertTrue(a.wait_for(lambda: a.debug_events("PhysicalDiskUnknown")), a.agent_log())
            unknown = a.debug_events("PhysicalDiskUnknown")[0]
            self.assertEqual(unknown["tags"], ["type=direct", "device=sdc"])
            self.assertEqual(unknown["content"], "")
            # Several passes, one per "diskStatusInterval", each ending with the NVMe check.
            self.assertTrue(a.wait_for(lambda: a.tool_calls().count("nvme list --output-format=json") >= 2),
                            a.tool_calls())
            self.assertIn("smartctl -i -H /dev/sda", a.tool_calls())
        finally:
            a.stop()

    def test_disk_names_from_lsblk_run_nothing(self):
        a = Agent("hostile")
        try:
            smart = lambda: [c for c in a.tool_calls() if c.startswith("smartctl -i -H /dev/sd")]
            # One pass asks smartctl about all five names, each as one word.
            self.assertTrue(a.wait_for(lambda: len(smart()) >= 5), a.agent_log())
            injected = os.path.join(a.bin, "injected")
            self.assertIn("smartctl -i -H /dev/sdd;touch${IFS}" + injected, smart())
            self.assertIn("smartctl -i -H /dev/sde$(touch${IFS}" + injected + ")", smart())
            self.assertFalse(os.path.exists(injected))
            self.assertTrue(a.wait_for(lambda: a.events("PhysicalDiskHealthError")), a.agent_log())
        finally:
            a.stop()

    def test_storcli_controller_virtual_and_physical_drives(self):
        a = Agent("storcli")
        try:
            self.assertTrue(a.wait_for(lambda: a.events("RAIDError") and a.events("LogicalDiskDegraded")
                                       and a.events("PhysicalDiskOffline") and a.debug_events("RAIDError")),
                            a.agent_log())
            raid = a.events("RAIDError")[0]
            self.assertEqual((raid["content"], raid["tags"]), (RAID_CONTENT, ["type=storcli"]))
            vd = a.events("LogicalDiskDegraded")[0]
            self.assertEqual(vd["tags"], ["type=storcli", "DGVD=2/1", "raid_type=RAID0"])
            self.assertEqual(vd["content"],
                             "当前实例发生逻辑盘 Degraded，DG/VD:2/1 RAID0，实例数据可能受到影响，需要进行业务数据迁移。")
            pd = a.events("PhysicalDiskOffline")[0]
            self.assertEqual(pd["tags"], ["type=storcli", "EIDSlt=35:12"])
            summaries = [json.loads(e["content"]) for e in a.debug_events("RAIDError")]
            self.assertEqual(sorted(s["Hlth"] for s in summaries[:2]), ["Dgd", "Opt"])
            self.assertTrue(all(e["tags"] == ["type=storcli"] for e in a.debug_events("RAIDError")))
            self.assertFalse([c for c in a.tool_calls() if c.startswith("MegaCli64")])
            self.assertFalse(a.events("PhysicalDiskHealthError"))
        finally:
            a.stop()

    def test_megacli_degraded_raid1(self):
        a = Agent("megacli")
        try:
            self.assertTrue(a.wait_for(lambda: a.events("LogicalDiskDegraded") and a.debug_events("RAIDError")),
                            a.agent_log())
            vd = a.events("LogicalDiskDegraded")[0]
            self.assertEqual(vd["tags"], ["type=megacli", "DGVD=0/0", "raid_type=RAID1"])
            # The empty controller summary counts as a controller fault.
            self.assertEqual(a.events("RAIDError")[0]["tags"], ["type=megacli"])
            self.assertFalse(a.events("PhysicalDiskOffline") + a.debug_events("PhysicalDiskUnknown"))
        finally:
            a.stop()

    def test_hba_sas39xx_and_foreign_raid(self):
        agents = {s: Agent(s) for s in ("hba", "sas39xx", "raidbus")}
        try:
            hba = agents["hba"]
            self.assertTrue(hba.wait_for(lambda: hba.events("PhysicalDiskHealthError")), hba.agent_log())
            self.assertEqual(hba.events("PhysicalDiskHealthError")[0]["tags"], ["type=hba", "device=sdb"])
            sas = agents["sas39xx"]
            self.assertTrue(sas.wait_for(lambda: sas.debug_events("disk not support 2")), sas.agent_log())
            ev = sas.debug_events("disk not support 2")[0]
            self.assertIn("SAS39xx", ev["content"])
            self.assertFalse([c for c in sas.tool_calls() if c.startswith("MegaCli64")])
            rb = agents["raidbus"]
            self.assertTrue(rb.wait_for(lambda: rb.debug_events("disk not support")), rb.agent_log())
            self.assertFalse([c for c in rb.tool_calls() if c.startswith("smartctl")])
        finally:
            for a in agents.values():
                a.stop()

    def test_nvme_critical_warning(self):
        a = Agent("direct", nvme=True)
        try:
            self.assertTrue(a.wait_for(lambda: a.events("NvmeError")), a.agent_log())
            e = a.events("NvmeError")[0]
            self.assertEqual(e["tags"], ["reason=ReliabilityDegraded", "device=/dev/nvme0n1"])
            self.assertEqual(e["content"], "Nvme磁盘错误,ReliabilityDegraded:磁盘/dev/nvme0n1,错误代码:4")
        finally:
            a.stop()

    def test_no_pass_for_lum(self):
        a = Agent("direct", instance_type="lum")
        try:
            # The agent is up and pushing, yet no storage tool is ever run.
            self.assertTrue(a.wait_for(lambda: a.requests("sender data")), a.agent_log())
            time.sleep(3)
            self.assertEqual(a.tool_calls(), [])
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main()
