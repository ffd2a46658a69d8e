#!/usr/bin/env python3
"""End-to-end: port list files, process count, uptime, socket counts, the
reboot event and the one-time host report, through vigil-nox-sink.
Usage: host_proc_test.py AGENT SINK"""

import os
import socket
import stat
import sys
import time
import unittest

from harness import AgentRun, free_port

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def run(product=None, files=None, own_proc=False, **config):
    """The host tree is also the agent's working directory; dmidecode and ip
    are stood in for through "pathEnv"; the sink also takes the report."""
    a = AgentRun(AGENT, SINK, prefix="vigil-e2e-proc-", product=product)
    a.write("bin/dmidecode", "#!/bin/sh\nprintf '\\tManufacturer: Acme, Inc.\\n\\tProduct Name:  M1 \\n"
            "\\tSerial Number: SN1\\n'\n", stat.S_IRWXU)
    a.write("bin/ip", "#!/bin/sh\necho 'default via 192.0.2.1 dev eth0'\n", stat.S_IRWXU)
    for rel, text in (files or {}).items():
        a.write(rel, text)
    cfg = {"interval": 1, "eventFlush": 1, "pathEnv": a.path("bin") + ":/usr/bin:/bin"}
    if own_proc:
        cfg["procfs"] = a.path("proc")
    cfg.update(config)
    return a.start(cfg, cwd=a.root)


def runs_of(a, key):
    return sum(1 for d in a.items() if d["key"] == key)


class HostProc(unittest.TestCase):
    def test_ports_uptime_sockets_and_one_report(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        closed = free_port()
        udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)  # listed by ss as [::1]:N
        udp.bind(("::1", 0))
        tcp_port, udp_port = listener.getsockname()[1], udp.getsockname()[1]
        a = run(files={
            "conf/tcpport.conf": "# watched\n\nport=%d app=e2e\nport=%d\nport=abc\n" % (tcp_port, closed),
            "conf/udpport.conf": "port=%d\r\n" % udp_port,
        }, collector={"proc": True, "port": True, "net": True})
        try:
            release = os.uname().release
            uptime_key = "proc.uptime[%s,Acme Inc.,SN1,M1]" % release
            want = ["tcp.port.listen[port=%d,app=e2e]" % tcp_port, "tcp.port.listen[port=%d]" % closed,
                    "udp.port.listen[port=%d]" % udp_port, uptime_key, "proc.num[]", "tcp.count", "ss.estab"]
            self.assertTrue(a.wait_for(lambda: all(k in a.points() for k in want) and runs_of(a, uptime_key) >= 3),
                            (sorted(a.points()), a.agent_log()[-3000:]))
            p = a.points()
            self.assertEqual(p["tcp.port.listen[port=%d,app=e2e]" % tcp_port], 1)
            self.assertEqual(p["tcp.port.listen[port=%d]" % closed], 0)
            self.assertEqual(p["udp.port.listen[port=%d]" % udp_port], 1)
            self.assertGreater(p["proc.num[]"], 1)
            self.assertIn("E: line: [port=abc] of conf/tcpport.conf format error", a.agent_log())
            reports = a.requests("report")
            self.assertEqual(len(reports), 1, reports)
            r = reports[0]
            self.assertEqual(r["uuid"], "qrtnox--host-1")
            self.assertEqual(r["uname"]["Release"], release)
            self.assertEqual(r["ip_route"], "default via 192.0.2.1 dev eth0")
            self.assertGreater(r["uptime"], 0)
            with open(a.path("usr/local/vigil-nox/.uptime")) as f:
                self.assertGreaterEqual(int(f.read()), a.started)
        finally:
            a.stop()
            listener.close()
            udp.close()

    def test_other_products_send_no_report(self):
        a = run(product="lum", collector={"proc": True})
        try:
            key = "proc.uptime[%s,Acme Inc.,SN1,M1]" % os.uname().release
            self.assertTrue(a.wait_for(lambda: runs_of(a, key) >= 3), a.agent_log()[-3000:])
            self.assertEqual(a.requests("report"), [])
        finally:
            a.stop()

    def test_reboot_soon_after_the_last_agent_run(self):
        # A host booted 300 s ago whose previous agent wrote its state 120 s ago.
        files = {"proc/uptime": "300.50 20.00\n", "usr/local/vigil-nox/.uptime": str(int(time.time()) - 120),
                 "proc/1/stat": "", "proc/2/stat": ""}
        a = run(files=files, own_proc=True, collector={"proc": True})
        try:
            self.assertTrue(a.wait_for(lambda: a.events("SystemReboot"), timeout=30), a.agent_log()[-3000:])
            ev = a.events("SystemReboot")
            self.assertEqual(len(ev), 1)
            self.assertEqual(ev[0]["content"], "SystemReboot")
            self.assertEqual(ev[0]["tags"], ["type=proc"])
            self.assertEqual(a.points()["proc.num[]"], 2)
            with open(a.path("usr/local/vigil-nox/.uptime")) as f:
                self.assertGreaterEqual(int(f.read()), a.started)
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
