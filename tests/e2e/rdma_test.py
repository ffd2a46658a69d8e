#!/usr/bin/env python3
"""End-to-end: the RDMA print mode of the built agent against a fixture sysfs
tree whose counters move, with a fake ibdev2netdev.
Usage: rdma_test.py AGENT"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = os.environ.get("VIGIL_AGENT") or (sys.argv.pop(1) if len(sys.argv) > 1 else "")

# (device, interface, line of `ibdev2netdev -v`): three active RoCE ports, one
# that is down (state padded as the tool prints it) and a bond.
PORTS = [
    ("mlx5_0", "eth0x", "0000:3b:00.0 mlx5_0 (MT4123 - MCX653105A-ECAT) ConnectX-6 fw 20.31.1014 port 1 (ACTIVE) ==> eth0x (Up)"),
    ("mlx5_1", "eth1x", "0000:3b:00.1 mlx5_1 (MT4123 - MCX653105A-ECAT) ConnectX-6 fw 20.31.1014 port 1 (ACTIVE) ==> eth1x (Up)"),
    ("mlx5_2", "eth2x", "0000:86:00.0 mlx5_2 (MT4123 - MCX653105A-ECAT) ConnectX-6 fw 20.31.1014 port 1 (ACTIVE) ==> eth2x (Up)"),
    ("mlx5_3", "ens3np0", "0000:5e:00.0 mlx5_3 (MT4119 - MCX555A-ECAT) CX555A - ConnectX-5 QSFP28 fw 16.26.4012 port 1 (DOWN  ) ==> ens3np0 (Down)"),
    ("mlx5_bond_0", "bond0", "0000:af:00.0 mlx5_bond_0 (MT4125 - MCX623106AN-CDAT) ConnectX-6 Dx fw 22.31.1014 port 1 (ACTIVE) ==> bond0 (Up)"),
]

LINE = re.compile(r"^(\S+): time:(\d+) rx:(\d+) tx:(\d+)$")


class ConnectionCounter:
    """A TCP listener that only counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    def close(self):
        self.sock.close()


class RdmaHost:
    """Fixture sysfs counters for every port, a background writer advancing
    them in place, the fake tool and the configuration."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vigil-e2e-rdma-")
        os.makedirs(os.path.join(self.root, "etc"))
        os.makedirs(os.path.join(self.root, "usr/local/vigil-nox"))
        with open(os.path.join(self.root, "etc/.instance_id"), "w") as f:
            f.write("rdma-host\n")
        self.files = []
        for dev, _, _ in PORTS:
            d = os.path.join(self.root, "sys/class/infiniband", dev, "ports/1/counters")
            os.makedirs(d)
            for name in ("port_rcv_data", "port_xmit_data"):
                with open(os.path.join(d, name), "w") as f:
                    f.write("1000000\n")
                self.files.append(os.open(os.path.join(d, name), os.O_WRONLY))
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "ibdev2netdev.out"), "w") as f:
            f.write("".join(line + "\n" for _, _, line in PORTS))
        tool = os.path.join(bindir, "ibdev2netdev")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\ncat '%s'\n" % os.path.join(bindir, "ibdev2netdev.out"))
        os.chmod(tool, 0o755)
        self.listener = ConnectionCounter()
        self.config = os.path.join(self.root, "vigil-nox.json")
        with open(self.config, "w") as f:
            json.dump({"rootfs": self.root, "sysfs": os.path.join(self.root, "sys"),
                       "pathEnv": bindir + ":/usr/bin:/bin",
                       "push": "127.0.0.1:%d" % self.listener.port}, f)
        self.stop = threading.Event()
        self.writer = threading.Thread(target=self._advance, daemon=True)
        self.writer.start()

    def _advance(self):
        # Counters only grow, so an in-place rewrite never leaves stale digits.
        value = 1000000
        while not self.stop.is_set():
            value += 12500
            data = ("%d\n" % value).encode()
            for fd in self.files:
                os.pwrite(fd, data, 0)
            self.stop.wait(0.005)

    def cleanup(self):
        self.stop.set()
        self.writer.join()
        for fd in self.files:
            os.close(fd)
        self.listener.close()
        shutil.rmtree(self.root, ignore_errors=True)


class PrintMode(unittest.TestCase):
    def setUp(self):
        self.host = RdmaHost()

    def tearDown(self):
        self.host.cleanup()

    def run_agent(self, *args):
        start = time.time()
        r = subprocess.run([AGENT, "-c", self.host.config, "-rdma-enable", *args],
                           capture_output=True, text=True, timeout=60)
        return r, time.time() - start

    def test_prints_selected_interfaces_for_the_duration(self):
        cases = [
            ("eth0x,eth2x,ens3np0,bond0,nosuch", {"eth0x", "eth2x"}),
            ("ALL", {"eth0x", "eth1x", "eth2x"}),
        ]
        for flt, want in cases:
            with self.subTest(filter=flt):
                r, elapsed = self.run_agent("-rdma-filter", flt, "-rdma-duration", "2")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertGreaterEqual(elapsed, 1.9)
                self.assertLess(elapsed, 10)
                per_if = {}
                now_ms = time.time() * 1000
                for line in r.stdout.splitlines():
                    m = LINE.match(line)
                    self.assertIsNotNone(m, "unexpected output line %r" % line)
                    per_if.setdefault(m.group(1), []).append(tuple(int(g) for g in m.group(2, 3, 4)))
                self.assertEqual(set(per_if), want, r.stderr)
                for name, rows in per_if.items():
                    # 100 samples a second per port, less what a loaded CI host loses.
                    self.assertGreater(len(rows), 50, name)
                    self.assertLessEqual(len(rows), 2001, name)
                    self.assertTrue(all(now_ms - 15000 < t <= now_ms for t, _, _ in rows), name)
                    self.assertEqual([t for t, _, _ in rows], sorted(t for t, _, _ in rows), name)
                    self.assertTrue(any(rx > 0 for _, rx, _ in rows), name)
                    self.assertTrue(any(tx > 0 for _, _, tx in rows), name)
                for dev, ifn, _ in PORTS[:3]:
                    self.assertIn("roceIfNames: %s %s" % (dev, ifn), r.stderr)
                self.assertNotIn("ens3np0", r.stderr)
                self.assertNotIn("bond0", r.stderr)
        self.assertEqual(self.host.listener.count, 0, "print mode must not push")

    def test_duration_zero(self):
        r, _ = self.run_agent("-rdma-duration", "0")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "duration must be greater than 0\n")
        self.assertEqual(self.host.listener.count, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
