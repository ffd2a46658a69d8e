#!/usr/bin/env python3
"""End-to-end checks of the built vigil-nox-sink: frames in, JSON lines out,
framed answers back, bad clients cut off, and the command line."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import free_port, sink_lines

SINK = os.environ.get("VIGIL_SINK") or (sys.argv.pop(1) if len(sys.argv) > 1 else "")
SEND_FRAME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "send-frame.py")
LOG_LINE = r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: "
ANSWER = {"response": "success", "config": {"interval": 60, "name": "e2e \u00fc"}}


def frame(body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return b"ZBXD\x01" + struct.pack("<q", len(data)) + data


def read_all(sock):
    """Bytes until the sink closes; a reset counts as closed too."""
    out = b""
    try:
        while chunk := sock.recv(65536):
            out += chunk
    except ConnectionResetError:
        pass
    return out


class Sink(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vigil-sink-e2e-")
        self.out = os.path.join(self.dir, "out.jsonl")
        answer = os.path.join(self.dir, "answer.json")
        with open(answer, "w") as f:
            json.dump(ANSWER, f)
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [SINK, "-listen", "127.0.0.1:%d" % self.port, "-out", self.out, "-answer", answer],
            stdout=subprocess.DEVNULL, stderr=self.log)
        self.assertTrue(self.wait_for(lambda: "listening on 127.0.0.1:%d" % self.port in self.stderr()),
                        self.stderr())

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def lines(self):
        return sink_lines(self.out)

    def wait_for(self, cond, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return True
            self.assertIsNone(self.proc.poll(), self.stderr())
            time.sleep(0.05)
        return cond()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def exchange(self, raw):
        """Sends bytes, ends our side, returns what comes back and our address."""
        with self.connect() as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            return read_all(s), "%s:%d" % s.getsockname()

    def test_sender_data_becomes_a_line(self):
        body = {"request": "sender data", "data": [{"host": "h", "key": "k", "value": "1", "clock": 2, "ns": 3}]}
        reply, peer = self.exchange(frame(body))
        self.assertEqual(reply, b"")
        self.assertTrue(self.wait_for(lambda: len(self.lines()) == 1), self.stderr())
        line = self.lines()[0]
        self.assertEqual(list(line), ["time", "peer", "request"])
        self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(line["peer"], peer)
        self.assertEqual(line["request"], body)

    def test_get_config_is_answered_from_the_file(self):
        reply, _ = self.exchange(frame({"request": "get config", "host": "h"}))
        self.assertEqual(reply[:5], b"ZBXD\x01")
        (length,) = struct.unpack("<q", reply[5:13])
        self.assertEqual(length, len(reply) - 13)
        self.assertEqual(json.loads(reply[13:]), ANSWER)

    def test_garbage_closes_only_that_connection(self):
        with self.connect() as bad:
            bad.sendall(b"GARBAGE-NOT-A-FRAME\r\n")
            bad_peer = "%s:%d" % bad.getsockname()
            self.assertEqual(read_all(bad), b"")  # closed by the sink, we never shut down
        self.assertRegex(self.stderr(), LOG_LINE + r".*" + re.escape(bad_peer) + r": bad frame header")
        reply, _ = self.exchange(frame({"request": "report"}))
        self.assertEqual(json.loads(reply[13:]), ANSWER)

    def test_send_frame_script(self):
        r = subprocess.run([sys.executable, SEND_FRAME, "127.0.0.1:%d" % self.port, '{"request":"get config"}'],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), ANSWER)


class CommandLine(unittest.TestCase):
    def test_refusals(self):
        with socket.socket() as taken, tempfile.TemporaryDirectory() as d:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = "127.0.0.1:%d" % taken.getsockname()[1]
            cases = [
                (["-x"], 2, "flag provided but not defined: -x"),
                (["-listen"], 2, "flag needs an argument: -listen"),
                (["-out", os.path.join(d, "no", "such", "dir")], 1, "no such file or directory"),
                (["-listen", busy, "-out", os.path.join(d, "o")], 1, "listen on %s: address already in use" % busy),
                (["-listen", "nonsense", "-out", os.path.join(d, "o")], 1, 'invalid listen address "nonsense"'),
            ]
            for args, code, message in cases:
                r = subprocess.run([SINK, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, code, args)
                self.assertIn(message, r.stderr, args)
                self.assertEqual("Usage of" in r.stderr, code == 2, args)
                if code == 1:
                    self.assertRegex(r.stderr, LOG_LINE, args)

    def test_help(self):
        r = subprocess.run([SINK, "-h"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        for opt in ("-listen string", '(default "127.0.0.1:10051")', "-out string", "-answer string"):
            self.assertIn(opt, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
