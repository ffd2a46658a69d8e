#!/usr/bin/env python3
"""End-to-end: the agent scrapes a real Prometheus exporter (Debian's
prometheus-node-exporter) through a file scrape entry and through a server
entry handed out by vigil-nox-sink's "get config" answer.
Usage: scrape_test.py AGENT SINK"""

import http.server
import json
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from harness import AgentRun, free_port

AGENT, SINK = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
EXPORTER = shutil.which("prometheus-node-exporter")


@unittest.skipUnless(EXPORTER, "prometheus-node-exporter is not installed (scripts/install-deps installs it)")
class ScrapeNodeExporter(unittest.TestCase):
    def setUp(self):
        self.run = AgentRun(AGENT, SINK, prefix="vigil-e2e-scrape-", identity="scrape-host")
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

    def tearDown(self):
        self.exporter.kill()
        self.exporter.wait()
        self.run.stop()

    def start(self, answer, scrape_switch=True):
        answer_path = self.run.write("answer.json", json.dumps(answer))
        self.run.start({"collector": {"scrape": scrape_switch},
                        "scrapeConfig": [{"interval": 2, "url": self.url, "config": {
                            "node_cpu_seconds_total": {"newMetric": "file.cpu.rate", "type": "ps",
                                                       "tags": ["cpu", "mode"]},
                            "node_memory_MemTotal_bytes": {"newMetric": "file.mem.total.kb",
                                                           "multiple": 0.0009765625}}}]},
                       sink_args=("-answer", answer_path))

    def items(self):
        return self.run.items()

    def wait_keys(self, pred, timeout=30):
        return self.run.wait_for(lambda: pred({d["key"] for d in self.items()}), timeout, step=0.3)

    def agent_log(self):
        return self.run.agent_log()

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
        run = AgentRun(AGENT, SINK, prefix="vigil-e2e-isolation-", identity="iso-host")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Endpoints)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d" % server.server_address[1]
        try:
            fast = {"fast_g": {"newMetric": "fast.g"}}
            run.start({"collector": {"scrape": True},
                       "scrapeConfig": [{"interval": 1, "url": base + "/hang1", "config": fast},
                                        {"interval": 1, "url": base + "/hang2", "config": fast},
                                        {"interval": 1, "url": base + "/fast", "config": fast}]})

            def clocks():
                return {d["clock"] for d in run.items() if d["key"] == "fast.g"}

            run.wait_for(clocks, 20)
            first = len(clocks())
            self.assertGreater(first, 0, "no fast.g point at all")
            time.sleep(12)
            gained = len(clocks()) - first
            # One point per second; a loaded machine may lose one or two slots.
            self.assertGreaterEqual(gained, 9, run.agent_log()[-3000:])
        finally:
            run.stop()
            server.shutdown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
