#!/usr/bin/env python3
"""scripts/camera as a person uses it, on the build that is already there:
a script piped in, and a session on a terminal left with Ctrl-]."""

import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_logs  # noqa: E402

OPTIONS = None
WAIT_S = 120  # the camera builds nothing here, but qemu starts slowly on a loaded machine
LEFT = program_logs.Budget(270)  # ctest stops the test at 300 s (CMakeLists.txt)


def read_until(fd, marker, timeout):
    got = b""
    end = time.monotonic() + timeout
    while marker not in got:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


def processes_naming(text):
    """Processes whose command line holds text (the camera's root is unique)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def session_process(session, comm):
    """The process of that name in the camera script's process group."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        pgrp = int(stat[stat.rindex(")") + 2 :].split()[2])
        if pgrp == session and name == comm:
            return int(pid)
    raise LookupError("no %s in process group %d" % (comm, session))


class CameraScriptTest(unittest.TestCase):

    def setUp(self):
        self.tmp, self.env = program_logs.camera_test_root(
            self, "camera-e2e.", OPTIONS.build_root, OPTIONS.host_firmware)

    def camera(self, **kwargs):
        return subprocess.Popen([OPTIONS.script, "--no-build"], env=self.env, start_new_session=True, **kwargs)

    def assert_nothing_left(self, p, root):
        self.assertNotEqual(root, "")
        left = processes_naming(root)
        for pid in left:
            os.kill(pid, signal.SIGKILL)  # not left for the next test either
        try:
            os.killpg(p.pid, signal.SIGKILL)
            session_left = True
        except ProcessLookupError:
            session_left = False
        self.assertEqual(left, [])
        self.assertFalse(session_left, "a process of the camera's session is left")

    def firmware_alone(self, lines):
        p = subprocess.run([OPTIONS.host_firmware], input=lines, capture_output=True, timeout=LEFT(WAIT_S))
        return p.stdout

    def test_piped_lines_get_the_replies_of_the_firmware(self):
        lines = b"help\rzz\r"
        p = self.camera(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(lines, timeout=LEFT(WAIT_S))
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
        self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(out, self.firmware_alone(lines))
        self.assertTrue(out.startswith(b"\r\n") and b"\r\nhelp" in out and out.endswith(b"\r\nOK\r\n\r\nFAIL\r\n"),
                        out)
        root = re.search(rb"^camera root: +(\S+)$", err, re.M)
        self.assertIsNotNone(root, err)
        for what in (b"console 1 (RS485):", b"relay log:", b"firmware output:", b"recorder log:"):
            self.assertIn(what, err)
        self.assertIn(b"camera: stopped", err)
        self.assert_nothing_left(p, root.group(1).decode())

    def test_terminal_session_and_its_ways_out(self):
        def leave_key(p, master):
            os.write(master, b"\x1d")

        def recorder_killed(p, master):
            os.kill(session_process(p.pid, "dkx-videobuf-ap"), signal.SIGKILL)

        def script_terminated(p, master):
            os.kill(p.pid, signal.SIGTERM)

        cases = [
            ("Ctrl-]", leave_key, 0, b"camera: stopped"),
            ("the recorder ends", recorder_killed, 128 + signal.SIGKILL,
             b"camera: dkx-videobuf-app ended by itself with status %d" % (128 + signal.SIGKILL)),
            ("SIGTERM", script_terminated, 128 + signal.SIGTERM, b"camera: stopped"),
        ]
        for name, leave, status, said in cases:
            with self.subTest(name):
                self.terminal_session(leave, status, said)

    def terminal_session(self, leave, status, said):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        before = termios.tcgetattr(slave)
        p = self.camera(stdin=slave, stdout=slave, stderr=slave)
        try:
            screen = read_until(master, b"console 0 answers\r\n", LEFT(WAIT_S))
            self.assertIn(b"to leave:", screen)
            self.assertIn(b"console 0 answers\r\n", screen)
            self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
            os.write(master, b"help\r")
            reply = read_until(master, b"OK\r\n", LEFT(WAIT_S))
            self.assertIn(b"help\r\n", reply)  # the local echo, then the reply's own line end
            self.assertIn(b"\r\nhelp", reply)
            leave(p, master)
            self.assertEqual(p.wait(LEFT(WAIT_S)), status)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.assertEqual(termios.tcgetattr(slave), before)
        rest = read_until(master, said, LEFT(WAIT_S))
        self.assertIn(said, rest)
        root = re.search(rb"camera root: +(\S+)\r?\n", screen)
        self.assertIsNotNone(root, screen)
        self.assert_nothing_left(p, root.group(1).decode())

    def test_help(self):
        p = subprocess.run([OPTIONS.script, "--help"], capture_output=True, timeout=LEFT(WAIT_S), env=self.env)
        self.assertEqual(p.returncode, 0)
        for word in (b"--no-build", b"CAMERA_FIRMWARE", b"BUILD_ROOT", b"Ctrl-]"):
            self.assertIn(word, p.stdout)
        p = subprocess.run([OPTIONS.script, "--bogus"], capture_output=True, timeout=LEFT(WAIT_S), env=self.env)
        self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    OPTIONS = program_logs.options("--script", "--build-root", "--host-firmware")
    unittest.main(testRunner=program_logs.runner())
