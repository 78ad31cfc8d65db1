#!/usr/bin/env python3
"""nm-mock's command line: help, refused arguments, and a start and stop with
the options the camera script gives."""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
WAIT_S = 30  # deadline for the bus and the mock to come up on a loaded machine


class NmMockCommandLine(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="nm-mock-test.")
        self.addCleanup(shutil.rmtree, self.cwd, ignore_errors=True)

    def run_mock(self, *args):
        """The mock's status, standard output and error; one that serves
        instead of answering is stopped with all it started."""
        p = subprocess.Popen([PROGRAM, *args], cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
        try:
            out, err = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            self.fail(f"nm-mock {' '.join(args)} did not end: {out} {err}")
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def test_help_prints_the_usage_and_creates_nothing(self):
        for option in ("--help", "-h"):
            with self.subTest(option=option):
                r = self.run_mock(option)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: nm-mock ROOT"), r.stdout)
                self.assertIn("--camera-profiles", r.stdout)
                self.assertEqual("", r.stderr)
                self.assertEqual([], os.listdir(self.cwd))

    def test_a_wrong_command_line_is_refused_with_the_usage(self):
        cases = [
            ((), "usage: nm-mock ROOT"),
            (("--bogus",), "nm-mock: unknown option --bogus"),
            (("root", "--bogus"), "nm-mock: unknown option --bogus"),
            (("root", "other"), "nm-mock: one ROOT only (root, other)"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = self.run_mock(*args)
                self.assertEqual(2, r.returncode, r.stderr)
                self.assertTrue(r.stderr.startswith(says), r.stderr)
                self.assertIn("usage: nm-mock ROOT", r.stderr)
                self.assertEqual("", r.stdout)
                self.assertEqual([], os.listdir(self.cwd))

    def test_serves_until_terminated_with_the_options_in_any_order(self):
        root = os.path.join(self.cwd, "root")
        p = subprocess.Popen([PROGRAM, "--camera-profiles", root, "--no-seed"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)

        def stop():
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.addCleanup(stop)
        got = b""
        end = time.monotonic() + WAIT_S
        while b"ready\n" not in got and time.monotonic() < end:
            r, _, _ = select.select([p.stdout], [], [], max(0, end - time.monotonic()))
            chunk = os.read(p.stdout.fileno(), 4096) if r else b""
            if not chunk:
                break
            got += chunk
        self.assertIn(b"ready\n", got, p.stderr.read() if p.poll() is not None else "")
        socket = os.path.join(root, "run/dbus/system_bus_socket")
        self.assertIn(("bus: unix:path=" + socket + "\n").encode(), got)
        p.terminate()
        self.assertEqual(0, p.wait(timeout=WAIT_S))
        # The bus and the mock went with it.
        with self.assertRaises(ProcessLookupError):
            os.killpg(p.pid, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    unittest.main(argv=[sys.argv[0], *rest])
