#!/usr/bin/env python3
"""scripts/camera's root and ports as a person meets them: a camera started
again on its root finds its recording, a fresh root goes when the camera
stops unless kept, and a camera whose default ports are taken (another
camera runs) names the ports it really listens on."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_logs  # noqa: E402

OPTIONS = None
WAIT_S = 120  # qemu starts slowly on a loaded machine
DEFAULT_PORTS = {"DKX_CTRL_LISTEN": 2049, "CAMERA_WS_PORT": 9001}


class Camera:
    """scripts/camera with its standard input a pipe: lines are written one
    by one, each reply read up to its end."""

    def __init__(self, env, args):
        self.p = subprocess.Popen([OPTIONS.script, "--no-build"] + args, env=env, start_new_session=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""

    def line(self, text):
        """Sends a line; its reply."""
        start = len(self.out)
        self.p.stdin.write(text + b"\r")
        self.p.stdin.flush()
        deadline = time.monotonic() + WAIT_S
        while not re.search(rb"\r\n(OK|FAIL)\r\n", self.out[start:]):
            self._read_some(deadline)
        return self.out[start:]

    def _read_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no reply in time; got %r\n%s" % (self.out, self.logs()))
        r, _, _ = select.select([self.p.stdout, self.p.stderr], [], [], left)
        for f in r:
            chunk = os.read(f.fileno(), 65536)
            if not chunk and self.p.poll() is not None:
                raise AssertionError("the camera ended: %r\n%s" % (self.out, self.logs()))
            if f is self.p.stdout:
                self.out += chunk
            else:
                self.err += chunk

    def banner(self, what):
        m = re.search(rb"^%s: +(\S+)" % re.escape(what.encode()), self.err, re.M)
        return m.group(1).decode() if m else None

    def wait_banner(self):
        deadline = time.monotonic() + WAIT_S
        while b"phyconf:" not in self.err:
            self._read_some(deadline)

    def close(self):
        """Ends the input: the camera stops. Its status."""
        try:
            out, err = self.p.communicate(timeout=WAIT_S)
        finally:
            if self.p.poll() is None:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.out += out
        self.err += err
        return self.p.returncode

    def logs(self):
        text = "--- camera's standard error ---\n" + self.err.decode(errors="replace")
        root = self.banner("camera root")
        if root:
            for log in (root + ".recorder", root + ".board", root + "/sim/firmware.log"):
                try:
                    with open(log, errors="replace") as f:
                        text += "\n--- %s ---\n%s" % (log, f.read()[-4000:])
                except OSError:
                    pass
        return text


def wait_for(predicate, timeout, what, logs):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for %s\n%s" % (what, logs()))
        time.sleep(0.1)


def holds_port(port):
    """A listening socket on 127.0.0.1:port, or None when another has it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
    except OSError:
        s.close()
        return None
    return s


class CameraRootAndPortsTest(unittest.TestCase):

    def setUp(self):
        self.tmp, self.env = program_logs.camera_test_root(
            self, "camera-rp.", OPTIONS.build_root, OPTIONS.host_firmware)
        # Free ports for every camera unless a test says otherwise.
        self.env.update(DKX_CTRL_LISTEN="127.0.0.1:0", CAMERA_WS_PORT="0")

    def start(self, *args, env=None):
        cam = Camera(env or self.env, list(args))
        self.addCleanup(self.stop_if_running, cam)
        return cam

    def stop_if_running(self, cam):
        # The script stops every program of the camera (some in sessions of
        # their own) when terminated.
        if cam.p.poll() is None:
            os.kill(cam.p.pid, signal.SIGTERM)
            try:
                cam.p.communicate(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                os.killpg(cam.p.pid, signal.SIGKILL)
                cam.p.wait()
        for f in (cam.p.stdin, cam.p.stdout, cam.p.stderr):
            f.close()

    def test_a_camera_started_again_on_its_root_finds_what_it_recorded(self):
        root = os.path.join(self.tmp, "cam")
        os.makedirs(root)
        with open(os.path.join(root, "note"), "w") as f:
            f.write("mine\n")
        cam = self.start("--root", root)
        cam.wait_banner()
        self.assertEqual(root, cam.banner("camera root"))
        self.assertIn(b"OK", cam.line(b"rec 1"))
        # The recorder's own count, not the frames the board made: on a loaded
        # machine the recorder may take them later, or not before the stop.
        wait_for(lambda: re.search(rb"B1: ([1-9]\d|\d{3,}) / \d+ record", cam.line(b"status 1")), WAIT_S,
                 "10 frames recorded", cam.logs)
        self.assertIn(b"OK", cam.line(b"rec_stop"))
        status = cam.line(b"status")
        used = re.search(rb"B1: (\d+) / (\d+) used", status)
        self.assertIsNotNone(used, status + cam.logs().encode())
        self.assertGreater(int(used.group(1)), 0)
        eeprom = os.path.join(root, "sys/bus/i2c/devices/0-0050/eeprom")
        self.assertEqual(0, cam.close(), cam.logs())
        self.assertIn(b"the root stays at " + root.encode(), cam.err)
        # What the camera keeps, and what the user put there, is there again.
        with open(eeprom, "r+b") as f:
            f.seek(100)
            f.write(b"\x5a")
        cam = self.start("--root", root)
        again = re.search(rb"B1: (\d+) / (\d+) used", cam.line(b"status"))
        self.assertIsNotNone(again, cam.logs())
        # The recorder may still have been closing the buffer at the first status.
        self.assertGreaterEqual(int(again.group(1)), int(used.group(1)))
        self.assertEqual(used.group(2), again.group(2))
        self.assertEqual(0, cam.close(), cam.logs())
        with open(os.path.join(root, "note")) as f:
            self.assertEqual("mine\n", f.read())
        with open(eeprom, "rb") as f:
            self.assertEqual(b"\x5a", f.read()[100:101])

    def test_a_fresh_root_goes_when_the_camera_stops_unless_kept(self):
        for args, kept in (([], False), (["--keep"], True)):
            with self.subTest(args=args):
                cam = self.start(*args)
                self.assertIn(b"OK", cam.line(b"status"))
                self.assertEqual(0, cam.close(), cam.logs())
                root = cam.banner("camera root")
                self.assertTrue(root.startswith(self.tmp), root)
                self.assertEqual(kept, os.path.isdir(root), cam.err)
                self.assertEqual(kept, os.path.exists(root + ".recorder"), cam.err)
                self.assertIn(b"removed" if not kept else b"the root stays", cam.err)
                shutil.rmtree(root, ignore_errors=True)

    def test_taken_default_ports_give_way_and_the_banner_names_the_ones_in_use(self):
        # Only the ports this test holds are known to stay taken: another
        # program that holds one now may let it go while the camera starts.
        held = {}
        for port in DEFAULT_PORTS.values():
            s = holds_port(port)
            if s is not None:
                self.addCleanup(s.close)
                held[port] = s
        env = dict(self.env)
        for var in DEFAULT_PORTS:
            env.pop(var)
        cam = self.start(env=env)
        self.assertIn(b"OK", cam.line(b"status"))
        ctrl = cam.banner("control socket")
        ws = cam.banner("console 2 (network)")
        self.assertRegex(ctrl or "", r"^127\.0\.0\.1:\d+$", cam.logs())
        self.assertRegex(ws or "", r"^ws://127\.0\.0\.1:\d+/$", cam.logs())
        ctrl_port = int(ctrl.rsplit(":", 1)[1])
        ws_port = int(ws.rstrip("/").rsplit(":", 1)[1])
        self.assertNotIn(ctrl_port, held)
        self.assertNotIn(ws_port, held)
        # The ports named reach this camera.
        with open(cam.banner("camera root") + ".recorder") as f:
            self.assertIn("CONTROL: listening on %s." % ctrl, f.read())
        reply = subprocess.run([OPTIONS.wsconsole, ws], input=b"status\n", capture_output=True, timeout=WAIT_S)
        self.assertIn(b"B1: 0 / ", reply.stdout, reply.stderr.decode(errors="replace") + cam.logs())
        self.assertEqual(0, cam.close(), cam.logs())

    def test_two_cameras_started_at_once_each_name_ports_that_reach_them(self):
        env = dict(self.env)
        for var in DEFAULT_PORTS:
            env.pop(var)
        cams = {name: self.start(env=env) for name in ("cam_a", "cam_b")}
        ports = {}
        for name, cam in cams.items():
            cam.wait_banner()
            ctrl = cam.banner("control socket")
            ws = cam.banner("console 2 (network)")
            self.assertRegex(ctrl or "", r"^127\.0\.0\.1:\d+$", cam.logs())
            self.assertRegex(ws or "", r"^ws://127\.0\.0\.1:\d+/$", cam.logs())
            ports[name] = (ctrl, ws)
            with open(cam.banner("camera root") + ".recorder") as f:
                self.assertIn("CONTROL: listening on %s." % ctrl, f.read())
        self.assertNotEqual(ports["cam_a"][0], ports["cam_b"][0])
        self.assertNotEqual(ports["cam_a"][1], ports["cam_b"][1])
        # A name set on each network console shows on the same camera's console 0.
        for name, cam in cams.items():
            self.assertIn(b"OK", cam.line(b"status"))  # console 2 answers once the firmware has started
            reply = subprocess.run([OPTIONS.wsconsole, ports[name][1]], input=b"name %s\n" % name.encode(),
                                   capture_output=True, timeout=WAIT_S)
            self.assertIn(b"OK", reply.stdout, reply.stderr.decode(errors="replace") + cam.logs())
        for name, cam in cams.items():
            self.assertIn(b"name %s\r\n" % name.encode(), cam.line(b"name"), cam.logs())
        for cam in cams.values():
            self.assertEqual(0, cam.close(), cam.logs())

    def test_a_taken_port_the_user_gave_stops_the_camera(self):
        holder = holds_port(0)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        for var, value in (("DKX_CTRL_LISTEN", "127.0.0.1:%d" % port), ("CAMERA_WS_PORT", str(port))):
            with self.subTest(var):
                env = dict(self.env, **{var: value})
                p = subprocess.run([OPTIONS.script, "--no-build"], env=env, input=b"status\r", capture_output=True,
                                   timeout=WAIT_S)
                self.assertEqual(1, p.returncode, p.stderr)
                lines = p.stderr.decode().splitlines()
                self.assertEqual(1, len(lines), lines)
                self.assertIn(str(port), lines[0])
                self.assertIn(var, lines[0])
                self.assertEqual(b"", p.stdout)
                self.assertEqual([], os.listdir(self.tmp), "nothing was started")


if __name__ == "__main__":
    OPTIONS = program_logs.options("--script", "--build-root", "--host-firmware", "--wsconsole")
    unittest.main(testRunner=program_logs.runner())
