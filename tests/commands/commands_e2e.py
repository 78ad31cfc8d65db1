#!/usr/bin/env python3
"""The console commands against the real recorder on the simulated camera
(scripts/camera with lines typed into console 0 through a pipe): recording,
playback, buffer status and free, settings through the recorder's store,
the inventory EEPROM, and a reboot that ends the recorder with its reboot
flag."""

import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_logs  # noqa: E402

OPTIONS = None
WAIT_S = 240  # start-up under qemu on a loaded machine
LEFT = program_logs.Budget(270)  # ctest stops the test at 300 s (CMakeLists.txt)


class Camera:
    """scripts/camera with console 0 on a pipe; one reply per line sent."""

    def __init__(self, env):
        self.p = subprocess.Popen([OPTIONS.script, "--no-build"], env=env, start_new_session=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""
        self.err = b""
        self.err_reader = threading.Thread(target=self._drain_err)
        self.err_reader.start()

    def _drain_err(self):
        for line in self.p.stderr:
            self.err += line

    def send(self, line, timeout=WAIT_S):
        """The reply to one line: up to its "OK" or "FAIL" line."""
        self.p.stdin.write((line + "\r").encode())
        self.p.stdin.flush()
        end = time.monotonic() + LEFT(timeout)
        while True:
            m = re.search(rb"(?:^|\r\n)(?:OK|FAIL)\r\n", self.pending)
            if m:
                reply, self.pending = self.pending[:m.end()], self.pending[m.end():]
                return reply.decode(errors="replace")
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no reply to %r, got %r" % (line, self.pending))
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError("camera ended before replying to %r: %r" % (line, self.pending))
                self.pending += chunk

    def poll(self, line, done, timeout=60):
        """Sends the line until its reply satisfies done; the last reply."""
        end = time.monotonic() + LEFT(timeout)
        while True:
            reply = self.send(line)
            if done(reply) or time.monotonic() > end:
                return reply

    def wait(self, timeout=WAIT_S):
        """The status the camera ends with by itself (console 0 stays open)."""
        try:
            return self.p.wait(timeout=LEFT(timeout))
        finally:
            self.stop()

    def stop(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()
        self.err_reader.join(LEFT(WAIT_S))
        self.p.stdin.close()
        self.p.stdout.close()

    def root(self):
        """The camera's root, from the banner (printed before console 0 answers)."""
        m = re.search(rb"^camera root: +(\S+)$", self.err, re.M)
        return m.group(1).decode() if m else None


class CommandsOnTheCamera(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="commands-e2e.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        env = dict(os.environ, BUILD_ROOT=OPTIONS.build_root, TMPDIR=self.tmp)
        env.pop("CAMERA_FIRMWARE", None)
        if not os.access(os.path.join(OPTIONS.build_root, "arm/firmware/lumivant-firmware"), os.X_OK):
            env["CAMERA_FIRMWARE"] = OPTIONS.host_firmware
        self.camera = Camera(env)
        self.addCleanup(self.camera.stop)

    def test_record_play_settings_inventory_and_reboot(self):
        c = self.camera
        recorded = lambda reply: re.search(r"B1: ([1-9]\d|\d{3,}) / \d+ record", reply)  # 10 frames or more

        # Recordings ended at once, mostly before their first frame: a buffer
        # that holds no frame is free, one that holds frames is used.
        # (A write still out when the recording stopped lands a moment later.)
        def free_or_holding(buffer):
            def consistent(reply):
                m = re.fullmatch(r"\r\nB%d: (\d+) / \d+ (free|used)\r\nOK\r\n" % buffer, reply)
                return m is not None and (m.group(1) == "0") == (m.group(2) == "free")
            reply = c.poll("status %d" % buffer, consistent, timeout=30)
            self.assertTrue(consistent(reply), reply)
            if reply.endswith("used\r\nOK\r\n"):
                self.assertEqual(c.send("free %d" % buffer), "\r\nOK\r\n")

        for first, then in (("rec 1", "rec_stop"), ("rec 2", "rec 1")):
            self.assertEqual(c.send(first), "\r\nOK\r\n")
            self.assertEqual(c.send(then), "\r\nOK\r\n")
            if then != "rec_stop":
                self.assertEqual(c.send("rec_stop"), "\r\nOK\r\n")
            free_or_holding(1)
            free_or_holding(2)

        # Recording into buffer 1 while the frames come in.
        self.assertEqual(c.send("rec 1"), "\r\nOK\r\n")
        self.assertEqual(c.send("rec"), "\r\nrec 1\r\nOK\r\n")
        self.assertTrue(recorded(c.poll("status 1", recorded)))
        self.assertEqual(c.send("rec_stop"), "\r\nOK\r\n")
        self.assertEqual(c.send("rec"), "\r\nrec 0\r\nOK\r\n")
        m = re.fullmatch(r"\r\nB1: (\d+) / (\d+) used\r\nOK\r\n", c.send("status 1"))
        self.assertIsNotNone(m)
        frames, capacity = int(m.group(1)), m.group(2)
        self.assertGreaterEqual(frames, 10)

        # Playback of it: frames are 1-based on the console.
        self.assertEqual(c.send("play 1 10"), "\r\nOK\r\n")
        self.assertEqual(c.poll("play", lambda r: r == "\r\nplay 1 10\r\nOK\r\n"), "\r\nplay 1 10\r\nOK\r\n")
        self.assertRegex(c.send("status 1"), r"^\r\nB1: \d+ / %s play 10\r\nOK\r\n$" % capacity)
        self.assertEqual(c.send("pause"), "\r\nOK\r\n")
        self.assertEqual(c.send("seek 1 3 1"), "\r\npos 3\r\nOK\r\n")
        self.assertEqual(c.send("pos"), "\r\npos 3\r\nOK\r\n")
        self.assertEqual(c.send("stop"), "\r\nOK\r\n")
        self.assertEqual(c.send("play"), "\r\nplay 0 0\r\nOK\r\n")
        self.assertEqual(c.send("free 1"), "\r\nOK\r\n")
        self.assertEqual(c.send("status 1"), "\r\nB1: 0 / %s free\r\nOK\r\n" % capacity)

        # Settings through the recorder's store.
        self.assertEqual(c.send("name e2e-cam"), "\r\nOK\r\n")
        self.assertEqual(c.send("save_settings"), "\r\nOK\r\n")
        root = c.root() or ""
        # The store's product directory is named after the board's edition.
        stored = glob.glob(os.path.join(root, "run/media/mmcblk0p2/*/config_core_settings"))
        self.assertEqual(len(stored), 1, stored)
        with open(stored[0], "rb") as f:
            self.assertIn(b"e2e-cam\0", f.read())

        # The inventory EEPROM: Linux writes only an erased chip, and only a
        # known product.
        self.assertEqual(c.send("invtry_erase wrong"), "\r\nFAIL\r\n")
        self.assertEqual(c.send("invtry_erase Kd58Mv2"), "\r\nOK\r\n")
        self.assertIn("\r\nProduct Type: 0\r\r\n", c.send("invtry_read"))
        self.assertEqual(c.send("invtry_write 7 1 2 3 'SN-0042' 2028-02-29 4 'ORLA one VQE500'"), "\r\nOK\r\n")
        self.assertEqual(c.send("invtry_read"),
                         "\r\nProduct Name: ORLA one VQE500\r\r\nProduct Type: 7\r\r\nHW Revision: 1.2.3\r\r\n"
                         "Serial Number: SN-0042\r\r\nProduction Date: 2028-02-29\r\r\nProduction Site: 4\r\r\nOK\r\n")

        # The reboot is Linux's: the recorder ends with its reboot flag.
        self.assertEqual(c.send("reboot"), "\r\nOK\r\n")
        status = c.wait()
        err = c.err.decode(errors="replace")
        self.assertEqual(status, 2, err)
        self.assertIn("dkx-videobuf-app ended by itself with status 2", err)
        with open(root + ".recorder", errors="replace") as f:
            self.assertIn("System will be rebooted", f.read())


if __name__ == "__main__":
    OPTIONS = program_logs.options("--script", "--build-root", "--host-firmware")
    unittest.main(testRunner=program_logs.runner())
