#!/usr/bin/env python3
"""End-to-end: the Debian package made by CPack from a build tree holds what
an operator needs, passes lintian without errors, its unit scores 5.0 or
less in `systemd-analyze security`, its binary runs -check on its own
configuration, and its maintainer scripts enable without starting on the
first install and restart on an upgrade. Usage: package_test.py BUILD_DIR"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1))


def sh(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vigil-e2e-pkg-")
        r = sh("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.tmp)
        assert r.returncode == 0, r.stdout + r.stderr
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, os.listdir(cls.tmp)
        cls.deb = os.path.join(cls.tmp, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return sh("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_name_contents_and_control(self):
        arch = sh("dpkg", "--print-architecture").stdout.strip()
        self.assertRegex(os.path.basename(self.deb), r"^vigil-nox_\d+\.\d+_%s\.deb$" % arch)
        listing = sh("dpkg-deb", "-c", self.deb).stdout
        entries = {line.split()[-1].lstrip("."): line.split()[0] for line in listing.splitlines()}
        for path in ("/usr/bin/vigil-nox", "/usr/bin/vigil-nox-sink", "/lib/systemd/system/vigil-nox.service",
                     "/etc/vigil-nox/vigil-nox.json", "/usr/share/man/man8/vigil-nox.8.gz",
                     "/usr/share/man/man1/vigil-nox-sink.1.gz", "/usr/share/doc/vigil-nox/copyright",
                     "/usr/share/doc/vigil-nox/changelog.gz", "/usr/share/doc/vigil-nox/README.md",
                     "/var/lib/vigil-nox/", "/var/lib/vigil-nox/spool/",
                     "/usr/lib/vigil-nox/libvigil-nox-remote-write.so", "/usr/share/doc/vigil-nox/metrics.md"):
            self.assertIn(path, entries, listing)
        self.assertEqual(entries["/usr/bin/vigil-nox"], "-rwxr-xr-x")
        self.assertEqual(entries["/var/lib/vigil-nox/spool/"], "drwx------")
        control = sh("dpkg-deb", "-I", self.deb).stdout
        for script in ("postinst", "prerm", "postrm", "conffiles"):
            self.assertIn(" " + script, control)
        with tempfile.TemporaryDirectory() as ctrl:
            sh("dpkg-deb", "-e", self.deb, ctrl)
            with open(os.path.join(ctrl, "conffiles")) as f:
                self.assertEqual(f.read().split(), ["/etc/vigil-nox/vigil-nox.json"])
        depends = self.field("Depends")
        self.assertRegex(depends, r"\blibc6 \(>= ", "from dpkg-shlibdeps")
        self.assertIn("iproute2", depends)

    def test_lintian_reports_no_error(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps installs it)")
        r = sh("lintian", "--tag-display-limit", "0", self.deb)
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], r.stdout)

    def test_unit_exposure_is_at_most_5(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as root:
            sh("dpkg-deb", "-x", self.deb, root)
            r = sh("systemd-analyze", "security", "--offline=true",
                   os.path.join(root, "lib/systemd/system/vigil-nox.service"))
        m = re.search(r"Overall exposure level for vigil-nox\.service: (\d+\.\d+)", r.stdout + r.stderr)
        self.assertTrue(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m.group(1)), 5.0, r.stdout)

    def test_packaged_binary_checks_the_packaged_configuration(self):
        with tempfile.TemporaryDirectory() as root:
            sh("dpkg-deb", "-x", self.deb, root)
            agent = os.path.join(root, "usr/bin/vigil-nox")
            v = sh(agent, "-v")
            self.assertEqual(v.returncode, 0, v.stderr)
            self.assertIn("version=", v.stdout)
            r = sh(agent, "-check", "-c", os.path.join(root, "etc/vigil-nox/vigil-nox.json"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"vigil-nox\.json: OK\b")
            sink = sh(os.path.join(root, "usr/bin/vigil-nox-sink"), "-h")
            self.assertIn("-listen", sink.stdout + sink.stderr)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_maintainer_scripts(self):
        # The scripts run in a mount namespace with /usr/local, /run and
        # /var/lib on tmpfs, and stand-ins for the systemd helpers that
        # record how they are called.
        with tempfile.TemporaryDirectory() as work:
            ctrl = os.path.join(work, "ctrl")
            sh("dpkg-deb", "-e", self.deb, ctrl)
            stubs = os.path.join(work, "bin")
            os.makedirs(stubs)
            calls = os.path.join(work, "calls")
            for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
                p = os.path.join(stubs, name)
                with open(p, "w") as f:
                    f.write('#!/bin/sh\necho "%s $*" >> %s\nexit 0\n' % (name, calls))
                os.chmod(p, stat.S_IRWXU)
            steps = [("postinst", "configure", ""), ("postinst", "configure", "1.47"),
                     ("prerm", "remove", ""), ("postrm", "remove", ""), ("postrm", "purge", "")]
            script = ["set -e", "mount -t tmpfs tmpfs /usr/local", "mount -t tmpfs tmpfs /run",
                      "mount -t tmpfs tmpfs /var/lib", "mkdir -p /run/systemd/system /var/lib/vigil-nox/spool"]
            for name, action, version in steps:
                script.append('echo "== %s %s %s" >> %s' % (name, action, version, calls))
                script.append('%s %s %s' % (os.path.join(ctrl, name), action, version))
                if name == "postinst" and not version:
                    script.append('test -d /usr/local/vigil-nox/plugins && echo "state dir made" >> %s' % calls)
                    script.append('echo h > /usr/local/vigil-nox/.instance_id')
            script.append('test ! -e /var/lib/vigil-nox && test ! -e /usr/local/vigil-nox && echo "purged" >> %s'
                          % calls)
            r = sh("unshare", "--mount", "--propagation", "private", "sh", "-c", "\n".join(script),
                   env=dict(os.environ, PATH=stubs + ":" + os.environ["PATH"]))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(calls) as f:
                log = f.read()
        sections = dict(re.findall(r"== (\S+ \S+ ?\S*)\n((?:(?!==).*\n)*)", log))
        first, upgrade = sections["postinst configure "], sections["postinst configure 1.47"]
        self.assertIn("deb-systemd-helper enable vigil-nox.service", first, log)
        self.assertIn("state dir made", first)
        self.assertNotRegex(first, r"deb-systemd-invoke (start|restart|try-restart)", "first install starts nothing")
        self.assertIn("deb-systemd-invoke try-restart vigil-nox.service", upgrade, log)
        self.assertIn("deb-systemd-invoke stop vigil-nox.service", sections["prerm remove "], log)
        self.assertIn("deb-systemd-helper purge vigil-nox.service", sections["postrm purge "], log)
        self.assertIn("purged", sections["postrm purge "], log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
