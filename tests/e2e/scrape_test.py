#!/usr/bin/env python3
"""End-to-end: the agent scrapes a real Prometheus exporter (Debian's
prometheus-node-exporter) through a file scrape entry and through a server
entry handed out by vigil-nox-sink's "get config" answer.
Usage: scrape_test.py AGENT SINK"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
EXPORTER = shutil.which("prometheus-node-exporter")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(EXPORTER, "prometheus-node-exporter is not installed (scripts/install-deps installs it)")
class ScrapeNodeExporter(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vigil-e2e-scrape-")
        for d in ("etc", "usr/local/vigil-nox"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "etc/.instance_id"), "w") as f:
            f.write("scrape-host\n")
        port = free_port()
        self.url = "http://127.0.0.1:%d/metrics" % port
        self.exporter = subprocess.Popen(
            [EXPORTER, "--web.listen-address=127.0.0.1:%d" % port, "--collector.disable-defaults",
             "--collector.cpu", "--collector.meminfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.url, timeout=2).read()
                break
            except OSError:
                time.sleep(0.1)
        self.procs = [self.exporter]

    def tearDown(self):
        for p in self.procs:
            p.kill()
            p.wait()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, answer, scrape_switch=True):
        sink_port = free_port()
        self.out = os.path.join(self.root, "requests.jsonl")
        answer_path = os.path.join(self.root, "answer.json")
        with open(answer_path, "w") as f:
            json.dump(answer, f)
        self.procs.append(subprocess.Popen([SINK, "-listen", "127.0.0.1:%d" % sink_port, "-out", self.out,
                                            "-answer", answer_path], stderr=subprocess.DEVNULL))
        cfg = {"rootfs": self.root, "push": "127.0.0.1:%d" % sink_port, "collectWarmup": 0,
               "collector": {"scrape": scrape_switch},
               "scrapeConfig": [{"interval": 2, "url": self.url, "config": {
                   "node_cpu_seconds_total": {"newMetric": "file.cpu.rate", "type": "ps", "tags": ["cpu", "mode"]},
                   "node_memory_MemTotal_bytes": {"newMetric": "file.mem.total.kb", "multiple": 0.0009765625}}}]}
        path = os.path.join(self.root, "vigil-nox.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        time.sleep(0.3)
        self.log = tempfile.TemporaryFile(mode="w+")
        self.procs.append(subprocess.Popen([AGENT, "-c", path], stdout=subprocess.DEVNULL, stderr=self.log))

    def items(self):
        out = []
        if os.path.exists(self.out):
            with open(self.out) as f:
                for line in f:
                    req = json.loads(line)["request"]
                    if req.get("request") == "sender data":
                        out.extend(req["data"] or [])
        return out

    def wait_keys(self, pred, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pred({d["key"] for d in self.items()}):
                return True
            time.sleep(0.3)
        return False

    def agent_log(self):
        self.log.seek(0)
        return self.log.read()

    def server_entry(self):
        return {"url": self.url, "interval": 2, "version": 1,
                "config": {"node_memory_MemTotal_bytes": {"newMetric": "server.mem.total"}}}

    def test_file_and_server_entries(self):
        self.start({"response": "success", "scrape_configs": [self.server_entry()]})
        want = {"file.mem.total.kb", "file.cpu.rate[0,idle]", "server.mem.total"}
        self.assertTrue(self.wait_keys(lambda k: want <= k), self.agent_log())
        with open("/proc/meminfo") as f:
            mem_kb = int(f.readline().split()[1])
        file_mem = [d for d in self.items() if d["key"] == "file.mem.total.kb"][0]
        self.assertAlmostEqual(file_mem["value"], mem_kb, delta=1)
        self.assertEqual(file_mem["clock"] % 2, 0)
        self.assertEqual(file_mem["host"], "qrtnox--scrape-host")
        server_mem = [d for d in self.items() if d["key"] == "server.mem.total"][0]
        self.assertAlmostEqual(server_mem["value"], mem_kb * 1024, delta=1024)
        rates = [d["value"] for d in self.items() if d["key"] == "file.cpu.rate[0,idle]"]
        self.assertTrue(all(0 <= r <= 1.5 for r in rates), rates)  # CPU seconds per second

    def test_disable_map_stops_file_entries_only(self):
        self.start({"response": "success", "disable_map": {"scrape": True},
                    "scrape_configs": [self.server_entry()]})
        self.assertTrue(self.wait_keys(lambda k: "server.mem.total" in k), self.agent_log())
        time.sleep(4)
        self.assertFalse(any(k.startswith("file.") for k in {d["key"] for d in self.items()}))


class _Endpoints(http.server.BaseHTTPRequestHandler):
    """/fast answers at once; /hang* accepts the request and never answers."""
    fast_hits = 0

    def do_GET(self):
        if self.path.startswith("/hang"):
            time.sleep(120)
            return
        type(self).fast_hits += 1
        body = b"# TYPE fast_g gauge\nfast_g 7\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ScrapeIsolation(unittest.TestCase):
    """Two endpoints that never answer must not slow a fast one down."""

    def test_fast_endpoint_keeps_its_period_beside_hanging_ones(self):
        root = tempfile.mkdtemp(prefix="vigil-e2e-isolation-")
        procs = []
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Endpoints)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d" % server.server_address[1]
        try:
            for d in ("etc", "usr/local/vigil-nox"):
                os.makedirs(os.path.join(root, d))
            with open(os.path.join(root, "etc/.instance_id"), "w") as f:
                f.write("iso-host\n")
            sink_port = free_port()
            out = os.path.join(root, "requests.jsonl")
            procs.append(subprocess.Popen([SINK, "-listen", "127.0.0.1:%d" % sink_port, "-out", out],
                                          stderr=subprocess.DEVNULL))
            fast = {"fast_g": {"newMetric": "fast.g"}}
            cfg = {"rootfs": root, "push": "127.0.0.1:%d" % sink_port, "collectWarmup": 0,
                   "collector": {"scrape": True},
                   "scrapeConfig": [{"interval": 1, "url": base + "/hang1", "config": fast},
                                    {"interval": 1, "url": base + "/hang2", "config": fast},
                                    {"interval": 1, "url": base + "/fast", "config": fast}]}
            path = os.path.join(root, "vigil-nox.json")
            with open(path, "w") as f:
                json.dump(cfg, f)
            time.sleep(0.3)
            log = tempfile.TemporaryFile(mode="w+")
            procs.append(subprocess.Popen([AGENT, "-c", path], stdout=subprocess.DEVNULL, stderr=log))

            def clocks():
                seen = set()
                if os.path.exists(out):
                    with open(out) as f:
                        for line in f:
                            req = json.loads(line)["request"]
                            if req.get("request") == "sender data":
                                seen.update(d["clock"] for d in req["data"] or [] if d["key"] == "fast.g")
                return seen

            deadline = time.time() + 20
            while not clocks() and time.time() < deadline:
                time.sleep(0.2)
            first = len(clocks())
            self.assertGreater(first, 0, "no fast.g point at all")
            time.sleep(12)
            gained = len(clocks()) - first
            log.seek(0)
            # One point per second; a loaded machine may lose one or two slots.
            self.assertGreaterEqual(gained, 9, log.read()[-3000:])
        finally:
            for p in procs:
                p.kill()
                p.wait()
            server.shutdown()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
