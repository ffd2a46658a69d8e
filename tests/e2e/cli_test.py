#!/usr/bin/env python3
"""End-to-end checks of the built agent: command line, configuration errors,
start-up refusals and the profiling pages."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

AGENT = os.environ.get("VIGIL_AGENT") or (sys.argv.pop(1) if len(sys.argv) > 1 else "")


def run(*args, timeout=20, env=None):
    return subprocess.run([AGENT, *args], capture_output=True, text=True, timeout=timeout, env=env)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """A host tree with an identity, and a configuration pointing into it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vigil-e2e-")
        self.write("etc/.instance_id", "e2e-host\n")
        os.makedirs(self.path("usr/local/vigil-nox"), exist_ok=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, content, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(content)
        os.chmod(p, mode)
        return p

    def config(self, **keys):
        body = {"rootfs": self.root, "sysfs": self.path("sys")}
        body.update(keys)
        return self.write("etc/vigil-nox/vigil-nox.json", json.dumps(body))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Running:
    """The agent in the background, its stderr collected in a file."""

    def __init__(self, *args, env=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([AGENT, *args], stdout=subprocess.DEVNULL, stderr=self.log, env=env)

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for(self, pattern, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.text()):
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return bool(re.search(pattern, self.text()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


class CommandLine(unittest.TestCase):
    def test_version(self):
        for args in (["-v"], ["-v", "-h"], ["-v=true", "-c", "/nonexistent.json"]):
            r = run(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertRegex(r.stdout, r"^\(version=1\.48, branch=HEAD, revision=[0-9a-f]{40}\)\n$", args)

    def test_help(self):
        r = run("-h")
        self.assertEqual(r.returncode, 0)
        for opt in ("-c string", "-v\tshow version", "-h\thelp", "-check", "-rdma-enable", "-rdma-filter string",
                    "-rdma-duration int", '(default "/etc/vigil-nox/vigil-nox.json")'):
            self.assertIn(opt, r.stdout)

    def test_bad_options_exit_2_with_usage(self):
        for args, msg in ((["-x"], "flag provided but not defined: -x"),
                          (["-c"], "flag needs an argument: -c"),
                          (["-rdma-duration", "ten"], 'invalid value "ten" for flag -rdma-duration'),
                          (["-v=maybe"], 'invalid boolean value "maybe" for -v')):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(msg, r.stderr)
            self.assertIn("Usage of", r.stderr)
            self.assertEqual(r.stdout, "")


class Configuration(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def tearDown(self):
        self.host.cleanup()

    def assertLogLine(self, text, message):
        self.assertRegex(text, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: " + re.escape(message))

    def test_load_errors_exit_1(self):
        missing = self.host.path("nope.json")
        cases = [
            (["-c", missing], "configuration file %s is nonexistent" % missing),
            (["-c", self.host.write("empty.json", "")], "parse configuration file %s fail " % self.host.path("empty.json")),
            (["-c", self.host.write("broken.json", "{\"debug\": tru")], "parse configuration file "),
            (["-c", self.host.write("typed.json", "{\"interval\": \"10\"}")],
             "parse configuration file %s fail cannot unmarshal string into field \"interval\" of type integer"
             % self.host.path("typed.json")),
        ]
        for args, message in cases:
            r = run(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertLogLine(r.stderr, message)

    def test_check_says_whether_the_agent_would_start(self):
        good = self.host.config(push="127.0.0.1:1", colector={"cpu": True})
        missing = self.host.path("nope.json")
        cases = [
            (good, 0, ['warning: unknown key "colector" is ignored (did you mean "collector"?)', ": OK, "]),
            (self.host.write("typed.json", '{"interval": "10"}'), 1, ['"interval"', "the agent would not start"]),
            (self.host.write("broken.json", '{\n "debug": tru\n}'), 1, ["line 2, column"]),
            (missing, 1, ["is nonexistent"]),
        ]
        for path, code, wants in cases:
            r = run("-check", "-c", path)
            self.assertEqual(r.returncode, code, (path, r.stdout, r.stderr))
            for want in wants:
                self.assertIn(want, r.stdout, path)
        # Nothing written on the host.
        self.assertFalse(os.path.exists(self.host.path("usr/local/vigil-nox/.instance_id")))

    def test_test_mode_prints_a_pass_and_sends_nothing(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        server.settimeout(0.2)
        endpoint = "127.0.0.1:%d" % server.getsockname()[1]
        cfg = self.host.config(push=endpoint, report=endpoint, interval=1,
                               collector={"cpu": True, "mem": True, "load": True, "proc": True})
        try:
            start = time.time()
            r = run("-test", "-c", cfg, timeout=30)
            took = time.time() - start
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(took, 15)
            lines = [json.loads(l) for l in r.stdout.splitlines()]
            keys = {l["key"] for l in lines}
            for want in ("agent.alive", "cpu.utilizition.total", "vm.memory.size", "load.1min", "proc.num[]"):
                self.assertIn(want, keys, sorted(keys))
            for l in lines:
                self.assertEqual(set(l), {"host", "key", "value", "clock"}, l)
                self.assertEqual(l["host"], "qrtnox--e2e-host")
                self.assertGreater(l["clock"], 1700000000)
            only = run("-test", "-group", "mem", "-c", cfg, timeout=30)
            self.assertEqual(only.returncode, 0, only.stderr)
            mem_keys = {json.loads(l)["key"] for l in only.stdout.splitlines()}
            self.assertTrue(mem_keys and all(k.startswith("vm.memory.") for k in mem_keys), mem_keys)
            unknown = run("-test", "-group", "memory", "-c", cfg, timeout=30)
            self.assertEqual((unknown.returncode, unknown.stdout), (0, ""))
            self.assertIn("no collector group is named memory; the groups: ", unknown.stderr)
            # Nothing reached the server, and no state was written.
            with self.assertRaises(socket.timeout):
                server.accept()
            self.assertFalse(os.path.exists(self.host.path("usr/local/vigil-nox/.instance_id")))
            self.assertFalse(os.path.exists(self.host.path("usr/local/vigil-nox/.uptime")))
        finally:
            server.close()

    def test_notifies_the_service_manager(self):
        sock_path = self.host.path("notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        sock.settimeout(0.1)
        env = dict(os.environ, NOTIFY_SOCKET=sock_path, WATCHDOG_USEC="400000")
        agent = Running("-c", self.host.config(push="127.0.0.1:%d" % free_port(), collectWarmup=0), env=env)
        got = []  # (seconds since start, message)
        start = time.time()
        try:
            while time.time() - start < 4 and (len(got) < 8 or got[0][1] != "READY=1"):
                try:
                    got.append((time.time() - start, sock.recv(256).decode()))
                except socket.timeout:
                    pass
            # A reload is announced, and readiness said again after it.
            agent.proc.send_signal(signal.SIGHUP)
            reload_deadline = time.time() + 5
            while time.time() < reload_deadline and not (
                    any(m.startswith("RELOADING=1\nMONOTONIC_USEC=") for _, m in got) and got[-1][1] == "READY=1"):
                try:
                    got.append((time.time() - start, sock.recv(256).decode()))
                except socket.timeout:
                    pass
            agent.proc.send_signal(signal.SIGTERM)
            stop_deadline = time.time() + 8
            while time.time() < stop_deadline and not any(m == "STOPPING=1" for _, m in got):
                try:
                    got.append((time.time() - start, sock.recv(256).decode()))
                except socket.timeout:
                    pass
            self.assertEqual(agent.proc.wait(timeout=8), 0, agent.text())
        finally:
            agent.stop()
            sock.close()
        messages = [m for _, m in got]
        self.assertEqual(messages[0], "READY=1", got)
        reloading = [i for i, m in enumerate(messages) if m.startswith("RELOADING=1\nMONOTONIC_USEC=")]
        self.assertEqual(len(reloading), 1, got)
        self.assertIn("READY=1", messages[reloading[0] + 1:], got)
        self.assertEqual(messages[-1], "STOPPING=1", got)
        pings = [t for t, m in got if m == "WATCHDOG=1"]
        self.assertGreaterEqual(len(pings), 6, got)
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        # Half the manager's 0.4 s period, give or take a loaded machine.
        self.assertLess(max(gaps), 0.4, gaps)
        self.assertGreater(min(gaps), 0.1, gaps)

    def test_loads_writes_identity_and_keeps_running(self):
        cfg = self.host.config()
        agent = Running("-c", cfg)
        try:
            self.assertTrue(agent.wait_for(r"load configuration file %s successfully" % re.escape(cfg)), agent.text())
            time.sleep(1.0)
            self.assertIsNone(agent.proc.poll(), agent.text())
            with open(self.host.path("usr/local/vigil-nox/.instance_id")) as f:
                self.assertEqual(f.read(), "e2e-host")
        finally:
            agent.stop()

    def test_rdma_duration_zero_after_config(self):
        r = run("-c", self.host.config(), "-rdma-enable", "-rdma-duration", "0")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "duration must be greater than 0\n")
        r = run("-c", self.host.path("nope.json"), "-rdma-enable", "-rdma-duration=0")
        self.assertEqual(r.returncode, 1)


class StartupRefusals(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.bin = self.host.path("fakebin")
        os.makedirs(self.bin)

    def tearDown(self):
        self.host.cleanup()

    def fake(self, name, script):
        self.host.write("fakebin/" + name, "#!/bin/sh\n" + script, mode=0o755)

    def test_port_collector_needs_ss(self):
        self.fake("ss", "echo 'ss: broken' >&2\nexit 1\n")
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"])
        r = run("-c", self.host.config(collector={"port": True}), env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("F: ss -tln exec fail exit status 1", r.stderr)

    def test_port_collector_off_needs_no_ss(self):
        self.fake("ss", "exit 1\n")
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"])
        agent = Running("-c", self.host.config(collector={"port": False}), env=env)
        try:
            self.assertTrue(agent.wait_for("successfully"))
            time.sleep(1.0)
            self.assertIsNone(agent.proc.poll(), agent.text())
        finally:
            agent.stop()

    def test_legacy_agent_refused_after_3s(self):
        self.fake("ps", "echo 'root 1 0 0 00:00 ? 00:00:00 /usr/local/vigil/sbin/vigil'\n")
        start = time.time()
        r = run("-c", self.host.config(pathEnv=self.bin + ":/usr/bin:/bin"))
        self.assertEqual(r.returncode, 1)
        self.assertGreaterEqual(time.time() - start, 2.9)
        self.assertIn("F: legacy version vigil is running", r.stderr)


class ProfilingPages(unittest.TestCase):
    def test_pages_on_chosen_loopback_port(self):
        host = Host()
        port = free_port()
        agent = Running("-c", host.config(pprof=True, pprofListen="127.0.0.1:%d" % port, collectWarmup=0))
        try:
            self.assertTrue(agent.wait_for("successfully"))
            body = None
            deadline = time.time() + 10
            while body is None and time.time() < deadline:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/debug/pprof/status" % port, timeout=5) as resp:
                        body = resp.read().decode()
                except OSError:
                    time.sleep(0.1)
            self.assertIsNotNone(body, agent.text())
            self.assertRegex(body, r"vm_rss_kb: \d+")
            with urllib.request.urlopen("http://127.0.0.1:%d/debug/pprof/tasks" % port, timeout=5) as resp:
                self.assertIn("pprof", resp.read().decode())
        finally:
            agent.stop()
            host.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
