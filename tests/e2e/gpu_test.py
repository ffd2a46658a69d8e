#!/usr/bin/env python3
"""End-to-end: the built agent with the fake NVML library pushes GPU points
and enriched GPU events to vigil-nox-sink.
Usage: gpu_test.py AGENT SINK FAKE_NVML_DIR"""

import json
import os
import sys
import time
import unittest

from harness import AgentRun

AGENT, SINK, FAKES = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]


def gpu(name, uuid, arch, bus):
    return {"name": name, "uuid": uuid, "arch": arch, "bus_id_legacy": bus, "temperature": 40,
            "memory_total": 80 << 30, "memory_used": 40 << 30, "memory_free": 40 << 30, "power_mw": 250000,
            "ecc_current": 1, "ecc_pending": 1}


A100 = gpu("NVIDIA A100-SXM4-80GB", "GPU-a100", 7, "0000:3B:00.0")
V100 = gpu("Tesla V100-SXM2-32GB", "GPU-v100", 5, "0000:5E:00.0")


class Agent(AgentRun):
    """A host tree with a kmsg FIFO, the fake NVML first in the loader's path, a sink."""

    def __init__(self, variant="full", gpus=(A100, V100)):
        super().__init__(AGENT, SINK, prefix="vigil-e2e-gpu-", identity="gpu-host")
        kmsg = self.path("dev/kmsg")
        os.makedirs(os.path.dirname(kmsg))
        os.mkfifo(kmsg)
        self.fifo = os.open(kmsg, os.O_RDWR)
        self.state = self.path("nvml.json")
        self.set_gpus(gpus)
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(FAKES, variant), VIGIL_FAKE_NVML_STATE=self.state)
        self.start({"interval": 1, "eventFlush": 1, "collector": {"gpu": True}, "logCollectors": [{"enable": True, "path": ""}]},
                   env=env)

    def set_gpus(self, gpus):
        state = {"driver_version": "535.309.01", "nvml_version": "12.535.309.01", "cuda_version": 12020,
                 "gpus": list(gpus)}
        with open(self.state + ".tmp", "w") as f:
            json.dump(state, f)
        os.rename(self.state + ".tmp", self.state)

    def feed(self, message):
        us = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
        os.write(self.fifo, ("3,1,%d,-;%s\n" % (us, message)).encode())

    def stop(self):
        super().stop()
        os.close(self.fifo)


def gpu_requests(a):
    return [k for k in a.sent_keys() if "gpu.num[535.309.01,12.535.309.01,12.2]" in k]


class GpuEndToEnd(unittest.TestCase):
    def test_points_each_interval_and_the_count_drop(self):
        a = Agent()
        try:
            self.assertTrue(a.wait_for(lambda: len(gpu_requests(a)) >= 2), a.agent_log())
            last = gpu_requests(a)[-1]
            self.assertEqual(last["gpu.num[535.309.01,12.535.309.01,12.2]"], 2)
            for i in ("0", "1"):
                self.assertEqual(last["gpu.temperature[%s]" % i], 40)
                self.assertEqual(last["gpu.memory.usage[%s]" % i], 50)
            self.assertIn("gpu.meta[0,NVIDIA A100-SXM4-80GB,GPU-a100,UNKNOWN,AMPERE,0000:3b:00]", last)
            self.assertIn("gpu.remap.failure[0]", last)
            self.assertNotIn("gpu.remap.failure[1]", last)  # Volta

            a.set_gpus([A100])
            self.assertTrue(a.wait_for(lambda: a.events("GpuCheckHealthError")), a.agent_log())
            drop = a.events("GpuCheckHealthError")
            self.assertEqual(len(drop), 1)
            self.assertEqual(drop[0]["content"], "GPU数量减少,当前数量:1,上一次数量:2")
            self.assertEqual(drop[0]["tags"], ["type=nvml", "reason=gpu_num_error"])
        finally:
            a.stop()

    def test_kernel_xid_reaches_the_server_enriched(self):
        a = Agent()
        try:
            self.assertTrue(a.wait_for(lambda: gpu_requests(a)), a.agent_log())
            a.feed("NVRM: Xid (PCI:0000:3b:00): 79, pid=1234, GPU has fallen off the bus.")
            self.assertTrue(a.wait_for(lambda: a.events("XidError")), a.agent_log())
            tags = a.events("XidError")[0]["tags"]
            self.assertEqual(tags[:3], ["type=dmesg_log", "xid=79", "pci=PCI:0000:3b:00"])
            self.assertEqual(tags[-5:], ["description=GPU has fallen off the bus",
                                         "causes=HWError DriverError SystemMemoryCorruption BusError ThermalIssue",
                                         "gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-a100", "index=0"])
        finally:
            a.stop()

    def test_failing_init_logs_and_the_agent_carries_on(self):
        a = Agent(variant="noinit")
        try:
            self.assertTrue(a.wait_for(lambda: sum(1 for k in a.sent_keys() if "agent.alive" in k) >= 3),
                            a.agent_log())
            self.assertIn("[E]: failed to init nvml", a.agent_log())
            self.assertFalse(gpu_requests(a))
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main()
