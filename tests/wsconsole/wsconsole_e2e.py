#!/usr/bin/python3
"""The camera's network console as a person reaches it: scripts/camera
prints the URL, the console answers whole replies, two consoles are served
in turn, a console closed with 1001 gets its 1001 back, and Ctrl-C typed
at sim/wsconsole on a terminal closes it with 1001. (Firmware reloads are
tested with the scripted firmware end.)"""

import argparse
import asyncio
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_logs  # noqa: E402

OPTIONS = None
WAIT_S = 120
LEFT = program_logs.Budget(270)  # ctest stops the test at 300 s (CMakeLists.txt)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WsConsoleTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="wsconsole-e2e.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # Firmware reloads are not tested here: a loaded machine that delays
        # a heartbeat past the real 5 s must not reload it mid-session.
        env = dict(os.environ, BUILD_ROOT=OPTIONS.build_root, TMPDIR=self.tmp, CAMERA_WS_PORT=str(free_port()),
                   DKX_PING_WATCHDOG_MS="60000")
        env.pop("CAMERA_FIRMWARE", None)
        if not os.access(os.path.join(OPTIONS.build_root, "arm/firmware/lumivant-firmware"), os.X_OK):
            env["CAMERA_FIRMWARE"] = OPTIONS.host_firmware
        self.err = open(os.path.join(self.tmp, "camera.err"), "w+")
        self.camera = subprocess.Popen([OPTIONS.script, "--no-build"], stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=self.err, env=env,
                                       start_new_session=True)
        self.addCleanup(self.stop)

    def stop(self):
        if self.camera.poll() is None:
            self.camera.stdin.close()
            try:
                self.camera.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.camera.pid, signal.SIGKILL)
                self.camera.wait()
        self.err.close()

    def banner(self):
        end = time.monotonic() + LEFT(WAIT_S)
        while time.monotonic() < end:
            self.err.seek(0)
            text = self.err.read()
            m = re.search(r"console 2 \(network\): +(ws://\S+)", text)
            if m:
                return m.group(1), text
            self.assertIsNone(self.camera.poll(), text)
            time.sleep(0.1)
        self.fail("no console 2 line in the banner")

    def recorder_log(self, banner):
        path = re.search(r"recorder log: +(\S+)", banner).group(1)
        with open(path, errors="replace") as f:
            return f.read()

    def test_console_answers_whole_replies_in_turn(self):
        self.t0 = time.monotonic()
        url, banner = self.banner()
        asyncio.run(self.session(url, banner))
        self.ctrl_c_on_a_terminal(url)

    def ctrl_c_on_a_terminal(self, url):
        # sim/wsconsole on a terminal of its own, in its own session: the
        # terminal's Ctrl-C reaches it as SIGINT, as when a person types it.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        client = subprocess.Popen(["/usr/bin/python3", os.path.join(OPTIONS.client, "wsconsole"), url],
                                  stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                  preexec_fn=controlling_terminal)
        os.close(slave)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        seen = [b""]

        def read_until(pattern, timeout):
            end = time.monotonic() + LEFT(timeout)
            while not re.search(pattern, seen[0]):
                left = end - time.monotonic()
                self.assertGreater(left, 0, "no %r from wsconsole: %r" % (pattern, seen[0]))
                ready, _, _ = select.select([master], [], [], left)
                if ready:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        chunk = b""
                    self.assertTrue(chunk, "wsconsole ended: %r" % seen[0])
                    seen[0] += chunk

        # The terminal turns each LF into CR LF: the reply's end shows as
        # "OK\r\r\n".
        os.write(master, b"help\n")
        read_until(rb"\nOK\r", 30)
        os.write(master, b"\x03")
        read_until(rb"closed: \d+\r?\n", 30)
        self.assertIn(b"closed: 1001\r", seen[0])
        self.assertEqual(0, client.wait(30))

    async def ask(self, ws, line):
        await ws.send(line + "\n")
        return await asyncio.wait_for(ws.recv(), LEFT(30))

    async def session(self, url, banner):
        # The console answers once the recorder is up and linked and the
        # firmware's console runs; a line that reaches the firmware during
        # its start-up is answered FAIL. Each try is a console of its own.
        end = time.monotonic() + LEFT(WAIT_S)
        reply = ""
        while not reply.endswith("OK\r\n"):
            self.assertLess(time.monotonic(), end, "help never answered: " + reply)
            try:
                first = await wsconsole_client.connect(url)
            except OSError:
                await asyncio.sleep(0.2)
                continue
            try:
                reply = await asyncio.wait_for(self.ask(first, "help"), 8)
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                reply = ""
            if not reply.endswith("OK\r\n"):
                await first.close()
        self.assertIn("help", reply)
        self.assertEqual("\r\nFAIL\r\n", (await self.ask(first, "no_such_command")).replace("=>", ""))

        # Two consoles, served in turn.
        second = await wsconsole_client.connect(url)
        a, b = await asyncio.gather(self.ask(first, "help"), self.ask(second, "help"))
        self.assertTrue(a.endswith("OK\r\n"), a)
        self.assertTrue(b.endswith("OK\r\n"), b)
        await second.close()

        await first.close(1001)
        self.assertEqual(1001, first.close_code)


def main():
    global OPTIONS, wsconsole_client, websockets
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--build-root", required=True)
    parser.add_argument("--host-firmware", required=True)
    OPTIONS, rest = parser.parse_known_args()
    sys.path.insert(0, OPTIONS.client)
    import wsconsole_client as module
    import websockets as ws_module
    wsconsole_client = module
    websockets = ws_module
    unittest.main(argv=[sys.argv[0]] + rest, testRunner=program_logs.runner())


if __name__ == "__main__":
    main()
