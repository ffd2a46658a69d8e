#!/usr/bin/env python3
"""End-to-end: port list files, process count, uptime, socket counts, the
reboot event and the one-time host report, through vigil-nox-sink.
Usage: host_proc_test.py AGENT SINK"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

AGENT, SINK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
del sys.argv[1:3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """A host tree that is also the agent's working directory, stand-ins for
    dmidecode and ip, a sink for metrics, events and the report."""

    def __init__(self, prefix=None, files=None, own_proc=False, **config):
        self.root = tempfile.mkdtemp(prefix="vigil-e2e-proc-")
        for d in ("etc", "usr/local/vigil-nox", "bin", "conf"):
            os.makedirs(os.path.join(self.root, d))
        self.write("etc/.instance_id", "host-1\n")
        if prefix:
            self.write("etc/.instance_type", prefix + "\n")
        self.tool("dmidecode", "printf '\\tManufacturer: Acme, Inc.\\n\\tProduct Name:  M1 \\n\\tSerial Number: SN1\\n'")
        self.tool("ip", "echo 'default via 192.0.2.1 dev eth0'")
        for rel, text in (files or {}).items():
            self.write(rel, text)
        port = free_port()
        self.out = os.path.join(self.root, "requests.jsonl")
        self.sink = subprocess.Popen([SINK, "-listen", "127.0.0.1:%d" % port, "-out", self.out],
                                     stderr=subprocess.DEVNULL)
        cfg = {"rootfs": self.root, "push": "127.0.0.1:%d" % port, "report": "127.0.0.1:%d" % port,
               "collectWarmup": 0, "interval": 1, "pathEnv": os.path.join(self.root, "bin") + ":/usr/bin:/bin"}
        if own_proc:
            cfg["procfs"] = os.path.join(self.root, "proc")
        cfg.update(config)
        path = os.path.join(self.root, "vigil-nox.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        time.sleep(0.3)
        self.log = tempfile.TemporaryFile(mode="w+")
        self.started = int(time.time())
        self.agent = subprocess.Popen([AGENT, "-c", path], stdout=subprocess.DEVNULL, stderr=self.log, cwd=self.root)

    def write(self, rel, text):
        p = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        return p

    def tool(self, name, body):
        p = self.write("bin/" + name, "#!/bin/sh\n" + body + "\n")
        os.chmod(p, stat.S_IRWXU)

    def requests(self, name):
        out = []
        if os.path.exists(self.out):
            with open(self.out) as f:
                for line in f:
                    req = json.loads(line)["request"]
                    if req.get("request") == name:
                        out.append(req)
        return out

    def points(self):
        return {d["key"]: d["value"] for r in self.requests("sender data") for d in (r["data"] or [])}

    def runs_of(self, key):
        return sum(1 for r in self.requests("sender data") for d in (r["data"] or []) if d["key"] == key)

    def wait_for(self, pred, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pred():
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


class HostProc(unittest.TestCase):
    def test_ports_uptime_sockets_and_one_report(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        closed = free_port()
        udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)  # listed by ss as [::1]:N
        udp.bind(("::1", 0))
        tcp_port, udp_port = listener.getsockname()[1], udp.getsockname()[1]
        a = Agent(files={
            "conf/tcpport.conf": "# watched\n\nport=%d app=e2e\nport=%d\nport=abc\n" % (tcp_port, closed),
            "conf/udpport.conf": "port=%d\r\n" % udp_port,
        }, collector={"proc": True, "port": True, "net": True})
        try:
            release = os.uname().release
            uptime_key = "proc.uptime[%s,Acme Inc.,SN1,M1]" % release
            want = ["tcp.port.listen[port=%d,app=e2e]" % tcp_port, "tcp.port.listen[port=%d]" % closed,
                    "udp.port.listen[port=%d]" % udp_port, uptime_key, "proc.num[]", "tcp.count", "ss.estab"]
            self.assertTrue(a.wait_for(lambda: all(k in a.points() for k in want) and a.runs_of(uptime_key) >= 3),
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
            with open(os.path.join(a.root, "usr/local/vigil-nox/.uptime")) as f:
                self.assertGreaterEqual(int(f.read()), a.started)
        finally:
            a.stop()
            listener.close()
            udp.close()

    def test_other_products_send_no_report(self):
        a = Agent(prefix="lum", collector={"proc": True})
        try:
            key = "proc.uptime[%s,Acme Inc.,SN1,M1]" % os.uname().release
            self.assertTrue(a.wait_for(lambda: a.runs_of(key) >= 3), a.agent_log()[-3000:])
            self.assertEqual(a.requests("report"), [])
        finally:
            a.stop()

    def test_reboot_soon_after_the_last_agent_run(self):
        # A host booted 300 s ago whose previous agent wrote its state 120 s ago.
        files = {"proc/uptime": "300.50 20.00\n", "usr/local/vigil-nox/.uptime": str(int(time.time()) - 120)}
        for pid in ("1", "2"):
            files["proc/%s/stat" % pid] = ""
        a = Agent(files=files, own_proc=True, collector={"proc": True})
        try:
            events = lambda: [e for r in a.requests("event data") for e in (r["data"] or [])
                              if e["event_name"] == "SystemReboot"]
            self.assertTrue(a.wait_for(events, timeout=30), a.agent_log()[-3000:])
            ev = events()
            self.assertEqual(len(ev), 1)
            self.assertEqual(ev[0]["content"], "SystemReboot")
            self.assertEqual(ev[0]["tags"], ["type=proc"])
            self.assertEqual(a.points()["proc.num[]"], 2)
            with open(os.path.join(a.root, "usr/local/vigil-nox/.uptime")) as f:
                self.assertGreaterEqual(int(f.read()), a.started)
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
