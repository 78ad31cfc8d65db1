#!/usr/bin/env python3
"""The console commands against the real recorder on the simulated camera
(scripts/camera with lines piped into console 0): recording, buffer status
and free, settings through the recorder's store, the inventory EEPROM, and a
reboot that ends the recorder with its reboot flag."""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

OPTIONS = None
WAIT_S = 240  # start-up under qemu on a loaded machine, then every line


def replies(out):
    """Console 0's output cut into one reply per line sent."""
    found = []
    text = b""
    for line in out.split(b"\r\n")[:-1]:
        text += line + b"\r\n"
        if line in (b"OK", b"FAIL"):
            found.append(text.decode(errors="replace"))
            text = b""
    return found


class CommandsOnTheCamera(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="commands-e2e.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.env = dict(os.environ, BUILD_ROOT=OPTIONS.build_root, TMPDIR=self.tmp)
        self.env.pop("CAMERA_FIRMWARE", None)
        if not os.access(os.path.join(OPTIONS.build_root, "arm/firmware/lumivant-firmware"), os.X_OK):
            self.env["CAMERA_FIRMWARE"] = OPTIONS.host_firmware

    def run_camera(self, lines):
        """Sends the lines and keeps console 0 open until the camera ends by
        itself (the last line makes the recorder end)."""
        p = subprocess.Popen([OPTIONS.script, "--no-build"], env=self.env, start_new_session=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = {}

        def drain(name, stream):
            got[name] = stream.read()

        readers = [threading.Thread(target=drain, args=(n, s)) for n, s in (("out", p.stdout), ("err", p.stderr))]
        for t in readers:
            t.start()
        try:
            p.stdin.write("".join(l + "\r" for l in lines).encode())
            p.stdin.flush()
            p.wait(timeout=WAIT_S)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            for t in readers:
                t.join(WAIT_S)
            p.stdin.close()
        out, err = got.get("out", b""), got.get("err", b"")
        root = re.search(rb"^camera root: +(\S+)$", err, re.M)
        self.assertIsNotNone(root, err)
        root = root.group(1).decode()
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        self.addCleanup(lambda: os.path.exists(root + ".recorder") and os.unlink(root + ".recorder"))
        return p.returncode, replies(out), err.decode(errors="replace"), root

    def test_record_settings_inventory_and_reboot(self):
        lines = [
            "rec 1",
            "rec",
            "rec_stop",
            "rec",
            "status 1",
            "free 1",
            "status 1",
            "name e2e-cam",
            "save_settings",
            "invtry_erase wrong",
            "invtry_erase Kd58Mv2",
            "invtry_read",
            # Linux writes only an erased EEPROM, and only a known product.
            "invtry_write 7 1 2 3 'SN-0042' 2028-02-29 4 'ORLA one VQE500'",
            "invtry_read",
            "reboot",
        ]
        status, got, err, root = self.run_camera(lines)
        self.assertEqual(len(got), len(lines), "%r\n%s" % (got, err))
        r = dict(zip(range(len(lines)), got))
        self.assertEqual(r[0], "\r\nOK\r\n")
        self.assertEqual(r[1], "\r\nrec 1\r\nOK\r\n")
        self.assertEqual(r[2], "\r\nOK\r\n")
        self.assertEqual(r[3], "\r\nrec 0\r\nOK\r\n")
        m = re.fullmatch(r"\r\nB1: (\d+) / (\d+) used\r\nOK\r\n", r[4])
        self.assertIsNotNone(m, r[4])
        capacity = m.group(2)
        self.assertGreater(int(capacity), 0)
        self.assertEqual(r[5], "\r\nOK\r\n")
        self.assertEqual(r[6], "\r\nB1: 0 / %s free\r\nOK\r\n" % capacity)
        self.assertEqual(r[7], "\r\nOK\r\n")
        self.assertEqual(r[8], "\r\nOK\r\n")
        # The store's product directory is named after the board's edition.
        stored = glob.glob(os.path.join(root, "run/media/mmcblk0p2/*/config_core_settings"))
        self.assertEqual(len(stored), 1, stored)
        with open(stored[0], "rb") as f:
            self.assertIn(b"e2e-cam\0", f.read())
        self.assertEqual(r[9], "\r\nFAIL\r\n")
        self.assertEqual(r[10], "\r\nOK\r\n")
        self.assertIn("\r\nProduct Type: 0\r\r\n", r[11])
        self.assertEqual(r[12], "\r\nOK\r\n")
        self.assertEqual(r[13], "\r\nProduct Name: ORLA one VQE500\r\r\nProduct Type: 7\r\r\nHW Revision: 1.2.3\r\r\n"
                                "Serial Number: SN-0042\r\r\nProduction Date: 2028-02-29\r\r\n"
                                "Production Site: 4\r\r\nOK\r\n")
        self.assertEqual(r[14], "\r\nOK\r\n")
        # The reboot is Linux's: the recorder ends with its reboot flag.
        self.assertEqual(status, 2, err)
        self.assertIn("dkx-videobuf-app ended by itself with status 2", err)
        with open(root + ".recorder", errors="replace") as f:
            self.assertIn("System will be rebooted", f.read())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--build-root", required=True)
    parser.add_argument("--host-firmware", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
