#!/usr/bin/env python3
"""scripts/setup, scripts/build and scripts/test as a newcomer first meets
them: --help (or -h) prints the usage and ends with status 0, and an option
they do not know is refused with status 2 and a line naming it; neither
installs, configures, builds nor tests anything."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

OPTIONS = None
SCRIPTS = ("setup", "build", "test")
# What the scripts would run first: each stand-in notes its call and fails,
# so that a script that goes on stops at its first step.
STAND_INS = ("sudo", "apt-get", "dpkg-query", "cmake", "ctest", "ninja")


class ScriptOptionsTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="script-options.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(self.tmp, "calls")
        for name in STAND_INS:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (name, self.calls))
            os.chmod(path, 0o755)
        self.build_root = os.path.join(self.tmp, "build")
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], BUILD_ROOT=self.build_root)

    def run_script(self, name, *args):
        return subprocess.run([os.path.join(OPTIONS.scripts, name)] + list(args), env=self.env, capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)

    def assert_nothing_ran(self):
        calls = open(self.calls).read() if os.path.exists(self.calls) else ""
        self.assertEqual("", calls)
        self.assertFalse(os.path.exists(self.build_root), "a build directory was made")

    def test_help_prints_the_usage_and_runs_nothing(self):
        for name in SCRIPTS:
            for option in ("--help", "-h"):
                with self.subTest(script=name, option=option):
                    p = self.run_script(name, option)
                    self.assertEqual(0, p.returncode, p.stderr)
                    self.assertTrue(p.stdout.startswith(b"usage: scripts/%s" % name.encode()), p.stdout)
                    self.assertEqual(b"", p.stderr)
                    self.assert_nothing_ran()

    def test_an_unknown_option_is_refused_and_runs_nothing(self):
        for name in SCRIPTS:
            for args in (["--bogus"], ["-x"], ["all"], ["--bogus", "--help"]):
                with self.subTest(script=name, args=args):
                    p = self.run_script(name, *args)
                    self.assertEqual(2, p.returncode, p.stderr)
                    first = p.stderr.decode().splitlines()[0] if p.stderr else ""
                    self.assertEqual("%s: unknown option '%s'" % (name, args[0]), first)
                    self.assertEqual(b"", p.stdout)
                    self.assert_nothing_ran()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
