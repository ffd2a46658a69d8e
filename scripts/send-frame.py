#!/usr/bin/env python3
"""Sends one framed JSON request to a sink and prints the answer, if any.
Usage: send-frame.py HOST:PORT JSON"""
import socket, struct, sys

if len(sys.argv) != 3 or ":" not in sys.argv[1]:
    sys.exit(__doc__)
host, port = sys.argv[1].rsplit(":", 1)
body = sys.argv[2].encode()
with socket.create_connection((host.strip("[]"), int(port)), timeout=30) as s:
    s.sendall(b"ZBXD\x01" + struct.pack("<q", len(body)) + body)
    s.shutdown(socket.SHUT_WR)  # requests without an answer end here; the sink then closes
    reply = b"".join(iter(lambda: s.recv(65536), b""))
if reply:
    if reply[:5] != b"ZBXD\x01" or len(reply) < 13:
        sys.exit("not a frame: %r" % reply[:32])
    print(reply[13:13 + struct.unpack("<q", reply[5:13])[0]].decode())
