#!/usr/bin/env python3
"""End-to-end checks of the built agent: command line, configuration errors,
start-up refusals and the profiling pages."""

import json
import os
import re
import shutil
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
        for opt in ("-c string", "-v\tshow version", "-h\thelp", "-rdma-enable", "-rdma-filter string",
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
