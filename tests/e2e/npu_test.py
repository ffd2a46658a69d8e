#!/usr/bin/env python3
"""End-to-end: the built agent with the fake libdcmi.so and the fake hccn_tool
pushes NPU points and NPU fault events to vigil-nox-sink.
Usage: npu_test.py AGENT SINK FAKE_DCMI_DIR"""

import atexit
import json
import os
import shutil
import sys
import tempfile
import unittest

from harness import AgentRun

AGENT, SINK, FAKES = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]
HCCN_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "tools", "hccn_tool")

HBM_FAULT = ("ErrID: 0x80E01801, ErrType: 故障事件, ErrName: HBM故障地址待在线隔离, ErrDesc: "
             "访问HBM返回错误数据，可能导致NPU启动失败或者业务失败, ErrLevel: 紧急, ErrStr: node type=HBM, "
             "sensor type=Memory, event state=Uncorrectable ECC / other uncorrectable memory error.")


def vetted_fake_dir():
    """The agent accepts libdcmi.so only in a root-owned directory chain closed
    to other writers; the build tree may lie under /tmp. As root, the fake is
    copied into a fresh directory under /run for this run."""
    if os.geteuid() != 0 or not os.path.isdir("/run"):
        return os.path.join(FAKES, "full")
    d = tempfile.mkdtemp(prefix="vigil-e2e-dcmi-", dir="/run")
    shutil.copyfile(os.path.join(FAKES, "full", "libdcmi.so"), os.path.join(d, "libdcmi.so"))
    os.chmod(os.path.join(d, "libdcmi.so"), 0o755)
    atexit.register(shutil.rmtree, d, True)
    return d


FAKE_DIR = None


def chip(i):
    return {"chip_type": "Ascend", "chip_name": "910A", "chip_ver": "V1", "logic_id": i, "phy_id": i,
            "health": 0, "network_health": 0, "utilization": 30, "temperature": 50 + i, "voltage": 86,
            "power": 1234, "frequency": 1000, "memory": {"memory_size": 32768, "memory_available": 8192},
            "hbm": {"memory_size": 65536, "memory_usage": 1024, "temp": 40}}


class Agent(AgentRun):
    """A host tree with the fake hccn_tool where the real one lives, the fake
    DCMI library first in the loader's path, and a sink."""

    def __init__(self, library=True):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-npu-", identity="npu-host")
        os.makedirs(self.path("empty"))
        tool = self.path("usr/local/Ascend/driver/tools/hccn_tool")
        os.makedirs(os.path.dirname(tool))
        shutil.copyfile(HCCN_TOOL, tool)
        os.chmod(tool, 0o755)
        self.state = self.path("dcmi.json")
        self.set_state()
        global FAKE_DIR
        if library and FAKE_DIR is None:
            FAKE_DIR = vetted_fake_dir()
        libdir = FAKE_DIR if library else self.path("empty")
        env = dict(os.environ, LD_LIBRARY_PATH=libdir, VIGIL_FAKE_DCMI_STATE=self.state)
        # The warm-up leaves the initialiser time to bring the library up.
        self.start({"collectWarmup": 3, "interval": 1, "eventFlush": 1, "collector": {"npu": True}}, env=env)

    def set_state(self, events=()):
        state = {"cards": [{"card_id": 0, "chips": [chip(0), chip(1)]}], "events": list(events)}
        with open(self.state + ".tmp", "w") as f:
            json.dump(state, f)
        os.rename(self.state + ".tmp", self.state)

    def wait_for(self, pred, timeout=30):
        return super().wait_for(pred, timeout)


def with_counters(a):
    return [k for k in a.sent_keys() if "npu.chip.mac.rx.pause.num[1]" in k]


class NpuEndToEnd(unittest.TestCase):
    def test_points_of_every_chip_and_a_fault_event(self):
        a = Agent()
        try:
            self.assertTrue(a.wait_for(lambda: with_counters(a)), a.agent_log())
            keys = with_counters(a)[-1]
            self.assertEqual(keys["machine.npu.nums"], 2)
            for i in ("0", "1"):
                per_chip = [k for k in keys if k.startswith("npu.") and k.endswith("[%s]" % i)]
                self.assertEqual(len(per_chip), 35, per_chip)
                self.assertEqual(keys["npu.chip.link.speed[%s]" % i], 100000)
                self.assertEqual(keys["npu.chip.info.hbm.total.memory[%s]" % i], 65536)
            self.assertEqual(keys["npu.chip.info.temperature[1]"], 51)
            self.assertEqual(keys["npu.chip.info.power[0]"], 123.4)

            a.set_state(events=[{"event_id": 0x80E01801, "deviceid": 3, "severity": 2, "assertion": 1},
                                {"event_id": 0x1234, "deviceid": 0, "severity": 1, "assertion": 0}])
            self.assertTrue(a.wait_for(lambda: a.events("NPUEvent")), a.agent_log())
            ev = a.events("NPUEvent")
            self.assertEqual(len(ev), 1, ev)
            self.assertEqual(ev[0]["content"], HBM_FAULT)
            self.assertEqual(ev[0]["tags"], ["EventID=0x80E01801", "LogicID=3", "Severity=2", "counterType=first"])
        finally:
            a.stop()

    def test_without_a_library_the_agent_carries_on(self):
        a = Agent(library=False)
        try:
            self.assertTrue(a.wait_for(lambda: sum(1 for k in a.sent_keys() if "agent.alive" in k) >= 3),
                            a.agent_log())
            self.assertIn("[E]: NpuInit GetDeviceManager err: ", a.agent_log())
            self.assertFalse([k for k in a.sent_keys() if any(n.startswith(("npu.", "machine.npu")) for n in k)])
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main()
