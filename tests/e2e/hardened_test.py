#!/usr/bin/env python3
"""End-to-end: the agent under the restrictions of its systemd unit - the
root file system read-only except its own tree, a private /tmp, no new
privileges and the unit's capability bounding set - still sends points,
events and plugin output. The test makes the mount namespace itself (no
systemd needed). Usage: hardened_test.py AGENT SINK UNIT"""

import json
import os
import re
import shutil
import stat
import sys
import time
import unittest

from harness import AgentRun, wait_until

AGENT, SINK, UNIT = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

CAP_NUMBERS = {"CAP_DAC_READ_SEARCH": 2, "CAP_SYS_RAWIO": 17, "CAP_SYS_ADMIN": 21, "CAP_SYSLOG": 34,
               "CAP_NET_ADMIN": 12, "CAP_NET_RAW": 13, "CAP_DAC_OVERRIDE": 1, "CAP_SYS_PTRACE": 19}

# Binds the agent's tree onto itself (it stays writable), makes the rest of
# the root read-only, gives the agent a /tmp of its own, then drops to the
# unit's bounding set.
WRAP = ('root="$1"; caps="$2"; shift 2; '
        'mount --bind "$root" "$root" && mount -o remount,bind,ro / && '
        'mount -t tmpfs -o mode=1777 tmpfs /tmp && '
        'exec setpriv --no-new-privs --bounding-set=-all,"$caps" "$@"')

PLUGIN = r"""#!/bin/sh
if touch /etc/vigil-nox-ro-probe 2>/dev/null; then w=1; rm -f /etc/vigil-nox-ro-probe; else w=0; fi
bnd=$(awk '/^CapBnd/ {print $2}' /proc/self/status)
now=$(date +%s)
printf '[{"metric":"plugin.ro.wrote_etc","value":%d,"time":%d},{"metric":"plugin.ro.capbnd","value":"%s","time":%d}]\n' "$w" "$now" "$bnd" "$now"
"""


def unit_capabilities():
    caps = []
    with open(UNIT) as f:
        for line in f:
            m = re.match(r"CapabilityBoundingSet=(.*)", line.strip())
            if m:
                caps += m.group(1).split()
    return caps


class ReadOnlyRoot(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("setpriv"),
                         "needs root, unshare and setpriv")
    def test_points_events_and_plugins_flow_under_the_units_restrictions(self):
        caps = unit_capabilities()
        self.assertTrue(caps and all(c in CAP_NUMBERS for c in caps), caps)
        # Not under /tmp: the agent gets a private one.
        run = AgentRun(AGENT, SINK, prefix="vigil-e2e-ro-", identity="ro-host", parent=os.getcwd())
        kmsg = run.path("dev/kmsg")
        os.makedirs(os.path.dirname(kmsg))
        os.mkfifo(kmsg)
        fifo = os.open(kmsg, os.O_RDWR)
        plugins = run.path("plugins")
        os.makedirs(plugins)
        with open(os.path.join(plugins, "2_ro.sh"), "w") as f:
            f.write(PLUGIN)
        os.chmod(os.path.join(plugins, "2_ro.sh"), stat.S_IRWXU)
        spool = run.path("var/lib/vigil-nox/spool")
        os.makedirs(os.path.dirname(spool))  # the unit's StateDirectory
        setpriv_caps = ",".join("+" + c[len("CAP_"):].lower() for c in caps)
        try:
            run.start({"interval": 1, "eventFlush": 1, "collector": {"cpu": True, "mem": True, "load": True},
                       "logCollectors": [{"enable": True, "path": ""}], "plugin": plugins, "bufferDir": spool},
                      wrap=["unshare", "--mount", "--propagation", "private", "sh", "-c", WRAP, "sh", run.root,
                            setpriv_caps])
            self.assertTrue(run.wait_for(lambda: {"vm.memory.size", "load.1min", "plugin.ro.capbnd"}
                                         <= set(run.points()), timeout=30), run.agent_log())
            # The restrictions held: the plugin could not write /etc and ran
            # with the unit's bounding set.
            points = run.points()
            self.assertEqual(points["plugin.ro.wrote_etc"], 0)
            self.assertEqual(points["plugin.ro.capbnd"], "%016x" % sum(1 << CAP_NUMBERS[c] for c in caps))
            # Kernel-log events: the watcher's start is probed as in events_test.
            def fed():
                us = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
                os.write(fifo, ("6,1,%d,-;vigil_nox_event: event_name:ReadOnlyRoot tags:k:v content:ok\n" % us)
                         .encode())
                return run.wait_for(lambda: run.events("ReadOnlyRoot"), timeout=5)
            self.assertTrue(fed() or fed() or fed(), run.agent_log())
            # Its own state went where the unit lets it write.
            with open(run.path("usr/local/vigil-nox/.instance_id")) as f:
                self.assertEqual(f.read(), "ro-host")
            self.assertTrue(os.path.isfile(os.path.join(spool, "lock")), os.listdir(run.root))
            self.assertNotIn("Read-only file system", run.agent_log())
            self.assertIsNone(run.procs[-1].poll(), run.agent_log())
        finally:
            run.stop()
            os.close(fifo)


if __name__ == "__main__":
    unittest.main(verbosity=2)
