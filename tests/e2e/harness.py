"""Shared pieces of the end-to-end tests: a host tree under a temporary root,
vigil-nox-sink writing every request it gets to ROOT/requests.jsonl, and the
agent started with a configuration that points at both."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sink_lines(path):
    """The JSON lines the sink has written to `path` so far. A line larger
    than stdio's buffer reaches the file in pieces: a last line without its
    line feed is still being written and is left for the next look."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def wait_until(pred, timeout=20, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return False


class AgentRun:
    """Create, put files into the tree, then start(); stop() in a finally."""

    def __init__(self, agent, sink, prefix="vigil-e2e-", identity="host-1", product=None, parent=None):
        self.agent_path, self.sink_path = os.path.abspath(agent), os.path.abspath(sink)
        self.root = tempfile.mkdtemp(prefix=prefix, dir=parent)
        self.out = os.path.join(self.root, "requests.jsonl")
        self.procs, self.log, self.started = [], None, None
        for d in ("etc", "usr/local/vigil-nox"):
            os.makedirs(os.path.join(self.root, d))
        self.write("etc/.instance_id", identity + "\n")
        if product:
            self.write("etc/.instance_type", product + "\n")

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, text, mode=None):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def start(self, config=None, cwd=None, env=None, sink_args=(), wrap=()):
        """Starts the sink (with `sink_args` added to its command line), then
        the agent (behind the command `wrap`, when given) with "rootfs",
        "push" and "report" (both the sink) and a warm-up of 0 under
        `config`; the agent's standard error is kept for agent_log()."""
        self.endpoint = "127.0.0.1:%d" % free_port()
        self.procs.append(subprocess.Popen([self.sink_path, "-listen", self.endpoint, "-out", self.out,
                                            *sink_args], stderr=subprocess.DEVNULL))
        cfg = {"rootfs": self.root, "push": self.endpoint, "report": self.endpoint, "collectWarmup": 0}
        cfg.update(config or {})
        path = self.write("vigil-nox.json", json.dumps(cfg))
        time.sleep(0.3)
        self.log = tempfile.TemporaryFile(mode="w+")
        self.started = int(time.time())
        self.procs.append(subprocess.Popen([*wrap, self.agent_path, "-c", path], cwd=cwd, env=env,
                                           stdout=subprocess.DEVNULL, stderr=self.log))
        return self

    def reconfigure(self, config, raw=None):
        """Rewrites the configuration file (the keys start() sets, with
        `config`; or `raw` as it stands) and sends the agent SIGHUP."""
        if raw is None:
            cfg = {"rootfs": self.root, "push": self.endpoint, "report": self.endpoint, "collectWarmup": 0}
            cfg.update(config)
            raw = json.dumps(cfg)
        self.write("vigil-nox.json", raw)
        self.procs[-1].send_signal(signal.SIGHUP)

    def requests(self, name):
        """The requests of one name received so far, in order."""
        return [r for r in (line["request"] for line in sink_lines(self.out)) if r.get("request") == name]

    def items(self):
        """Every "sender data" item received so far."""
        return [d for r in self.requests("sender data") for d in (r["data"] or [])]

    def sent_keys(self):
        """The key -> value map of each "sender data" request, in order."""
        return [{d["key"]: d["value"] for d in r["data"] or []} for r in self.requests("sender data")]

    def points(self):
        """The latest value of every key."""
        return {d["key"]: d["value"] for d in self.items()}

    def events(self, name=None):
        return [e for r in self.requests("event data") for e in (r["data"] or [])
                if name is None or e["event_name"] == name]

    def wait_for(self, pred, timeout=20, step=0.2):
        return wait_until(pred, timeout, step)

    def agent_log(self):
        if self.log is None:
            return ""
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()
        if self.log:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
