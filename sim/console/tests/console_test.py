#!/usr/bin/env python3
"""sim-console against a stand-in camera: the test holds the firmware's end of
console 0 (a pseudo-terminal) and writes the board's relay log, and, for the
terminal sessions, the user's terminal as a second pseudo-terminal."""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

PROGRAM = None
LINK_OPEN = "L>F 8 dd00000000000000\n"
PING = "F>L 8 a100000000000000\n"
PLAY = "F>L 20 4100000000000000\n"
WAIT_S = 20  # deadlines for what must happen; generous for a loaded machine
ABSENT_S = 0.5  # how long something that must not happen is watched for


def read_until(fd, marker, timeout=WAIT_S):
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


def read_for(fd, seconds):
    """Everything fd gives within the time."""
    return read_until(fd, b"\0never\0", seconds)


class Camera:
    """A root with console 0 on a pseudo-terminal whose far end the test plays."""

    def __init__(self, link=True):
        self.root = tempfile.mkdtemp(prefix="sim-console-test.")
        os.makedirs(os.path.join(self.root, "sim"))
        # The board keeps the terminal side open too (its master would read
        # a hang-up between sessions); sim-console opens it by name.
        self.firmware, self.slave = os.openpty()
        tty.setraw(self.slave)
        path = os.ttyname(self.slave)
        with open(os.path.join(self.root, "sim", "console0"), "w") as f:
            f.write(path + "\n")
        open(self.relay_path(), "w").close()
        if link:
            self.relay(LINK_OPEN)

    def relay_path(self):
        return os.path.join(self.root, "sim", "relay.log")

    def relay(self, line):
        with open(self.relay_path(), "a") as f:
            f.write(line)

    def expect(self, test, data):
        got = read_until(self.firmware, data)
        test.assertEqual(got, data)

    def expect_nothing(self, test):
        test.assertEqual(read_for(self.firmware, ABSENT_S), b"")

    def answer(self, data):
        os.write(self.firmware, data)

    def close(self):
        os.close(self.firmware)
        os.close(self.slave)
        shutil.rmtree(self.root, ignore_errors=True)


def args(camera, *more):
    return [sys.executable, PROGRAM, "--root", camera.root, "--settle", "0.1"] + list(more)


def spawn(test, argv):
    """sim-console with its standard streams on pipes, gone at the end of the test."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def gone():
        if p.poll() is None:
            p.kill()
            p.wait()
        for f in (p.stdin, p.stdout, p.stderr):
            f.close()

    test.addCleanup(gone)
    return p


class ScriptTest(unittest.TestCase):
    """Standard input not a terminal: lines one by one, replies on standard output."""

    def setUp(self):
        self.camera = Camera()
        self.addCleanup(self.camera.close)

    def start(self, *more):
        return spawn(self, args(self.camera, *more))

    def finish(self, p):
        status = p.wait(WAIT_S)
        return status, p.stdout.read(), p.stderr.read()

    def test_each_line_waits_for_the_reply_before_it(self):
        p = self.start()
        p.stdin.write(b"help\rzz\r")
        p.stdin.close()
        c = self.camera
        c.expect(self, b"help\r")
        c.answer(b"\r\nhelp - list\r\n")
        c.expect_nothing(self)  # the reply has not ended yet
        c.answer(b"OK\r\n")
        c.expect(self, b"zz\r")
        c.answer(b"\r\nFAIL\r\n")
        self.assertEqual(self.finish(p)[:2], (0, b"\r\nhelp - list\r\nOK\r\n\r\nFAIL\r\n"))

    def test_line_endings_and_empty_lines(self):
        cases = [
            (b"a\rb\r", [b"a", b"b"]),
            (b"a\nb\n", [b"a", b"b"]),
            (b"a\r\nb\r\n", [b"a", b"b"]),
            (b"\r\n\ra\r\r\n\nb", [b"a", b"b"]),  # empty lines skipped, last line unended
            (b"", []),
        ]
        for text, lines in cases:
            with self.subTest(text=text):
                p = self.start()
                p.stdin.write(text)
                p.stdin.close()
                for line in lines:
                    self.camera.expect(self, line + b"\r")
                    self.camera.answer(b"\r\nOK\r\n")
                self.assertEqual(self.finish(p)[0], 0)
                self.camera.expect_nothing(self)

    def test_a_line_that_answers_nothing_waits_the_reply_time_out(self):
        p = self.start("--reply-timeout", "0.3")
        p.stdin.write(b"quiet\rnext\r")
        p.stdin.close()
        self.camera.expect(self, b"quiet\r")
        self.camera.expect(self, b"next\r")
        self.camera.answer(b"\r\nOK\r\n")
        self.assertEqual(self.finish(p)[:2], (0, b"\r\nOK\r\n"))

    def test_output_between_replies_passes_unchanged(self):
        p = self.start()
        self.camera.answer(b"before\r\n")
        self.assertEqual(read_until(p.stdout.fileno(), b"before\r\n"), b"before\r\n")
        p.stdin.write(b"x\r")
        p.stdin.close()
        self.camera.expect(self, b"x\r")
        self.camera.answer(b"\x00\xff partial OK line\r\nFAIL\r\n")
        self.assertEqual(self.finish(p)[:2], (0, b"\x00\xff partial OK line\r\nFAIL\r\n"))

    def test_console_going_away_ends_with_status_1(self):
        p = self.start()
        p.stdin.write(b"x\r")
        p.stdin.flush()
        self.camera.expect(self, b"x\r")
        os.close(self.camera.firmware)
        self.camera.firmware = os.open("/dev/null", os.O_RDONLY)
        status, _, err = self.finish(p)
        self.assertEqual(status, 1)
        self.assertIn(b"console 0 went away", err)


class LinkTest(unittest.TestCase):
    """Nothing goes to the console before the firmware has started on its link."""

    def setUp(self):
        self.camera = Camera(link=False)
        self.addCleanup(self.camera.close)

    def run_line(self, *more):
        p = spawn(self, args(self.camera, *more))
        p.stdin.write(b"help\r")
        p.stdin.close()
        return p

    def test_lines_wait_for_the_link_and_the_settle_time(self):
        p = self.run_line()
        self.camera.expect_nothing(self)
        self.camera.relay("L>F 8 dd00000000000000 dropped\n")  # never reached the firmware
        self.camera.expect_nothing(self)
        self.camera.relay(LINK_OPEN)
        self.camera.expect(self, b"help\r")
        self.camera.answer(b"\r\nOK\r\n")
        self.assertEqual(p.wait(WAIT_S), 0)

    def test_the_first_ping_after_the_start_ends_the_wait_before_the_settle_time(self):
        p = self.run_line("--settle", "600")
        self.camera.relay(LINK_OPEN)
        self.camera.expect_nothing(self)
        # The firmware pings while it still starts: a line then is lost.
        self.camera.relay(PING)
        self.camera.expect_nothing(self)
        self.camera.relay(PLAY)
        self.camera.expect_nothing(self)
        self.camera.relay(PING)
        self.camera.expect(self, b"help\r")
        self.camera.answer(b"\r\nOK\r\n")
        self.assertEqual(p.wait(WAIT_S), 0)

    def test_a_link_that_never_comes_up_ends_with_status_1(self):
        p = self.run_line("--link-timeout", "0.3")
        self.assertEqual(p.wait(WAIT_S), 1)
        self.assertIn(b"did not come up", p.stderr.read())
        self.camera.expect_nothing(self)


class Terminal:
    """The user's terminal: sim-console on a pseudo-terminal the test types into."""

    def __init__(self, camera, *more):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.p = subprocess.Popen(args(camera, *more), stdin=self.slave, stdout=self.slave, stderr=self.slave)
        self.screen = b""

    def type(self, keys):
        os.write(self.master, keys)

    def see(self, test, text):
        self.screen += read_until(self.master, text)
        test.assertIn(text, self.screen)
        self.screen = self.screen[self.screen.index(text) + len(text):]

    def raw(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        os.close(self.master)
        os.close(self.slave)


class TerminalTest(unittest.TestCase):

    def setUp(self):
        self.camera = Camera()
        self.addCleanup(self.camera.close)

    def attach(self, *more):
        t = Terminal(self.camera, *more)
        self.addCleanup(t.close)
        t.see(self, b"camera: linked; console 0 answers\r\n")
        self.assertTrue(t.raw())
        return t

    def test_typed_line_is_echoed_edited_and_sent_with_cr(self):
        t = self.attach()
        t.type(b"helq\x7fp")
        t.see(self, b"helq\b \bp")
        self.camera.expect_nothing(self)  # nothing leaves before Enter
        t.type(b"\r")
        self.camera.expect(self, b"help\r")
        self.camera.answer(b"\r\nhelp - list\r\nOK\r\n")
        t.see(self, b"\r\nhelp - list\r\nOK\r\n")

    def test_keys_that_are_not_text(self):
        cases = [
            (b"a\x1b[Ab\x1bOPc\r", b"abc\r"),  # arrow and function keys
            (b"ab\x08\x08\x08c\r", b"c\r"),  # Backspace past the start
            (b"\xc3\xa9x\x7f\x7f\r", b"\r"),  # one Backspace takes a whole UTF-8 character
            (b"x\r\ny\n", b"x\ry\r"),  # CR LF is one Enter
            (b"a\x01\x04\x1a\tb\r", b"a\tb\r"),  # other control keys are dropped
        ]
        t = self.attach()
        for keys, sent in cases:
            with self.subTest(keys=keys):
                t.type(keys)
                self.camera.expect(self, sent)

    def test_output_goes_above_the_line_being_typed(self):
        t = self.attach()
        t.type(b"ab")
        t.see(self, b"ab")
        self.camera.answer(b"FA")
        t.see(self, b"\r\x1b[KFAab")
        self.camera.answer(b"IL\r\n")
        t.see(self, b"\r\x1b[KFAIL\r\nab")
        t.type(b"c\r")
        self.camera.expect(self, b"abc\r")

    def test_lines_typed_before_the_link_are_sent_once_it_is_up(self):
        camera = Camera(link=False)
        self.addCleanup(camera.close)
        t = Terminal(camera)
        self.addCleanup(t.close)
        t.type(b"help\r")
        camera.expect_nothing(self)
        camera.relay(LINK_OPEN)
        camera.expect(self, b"help\r")
        t.see(self, b"camera: linked; console 0 answers\r\n")

    def test_every_way_out_restores_the_terminal(self):
        def by_key(key):
            return lambda t, camera: t.type(b"half typed" + key)

        def by_signal(sig):
            return lambda t, camera: t.p.send_signal(sig)

        def console_gone(t, camera):
            os.close(camera.firmware)
            camera.firmware = os.open("/dev/null", os.O_RDONLY)

        cases = [
            ("Ctrl-]", by_key(b"\x1d"), 0, b""),
            ("Ctrl-C", by_key(b"\x03"), 0, b""),
            ("SIGTERM", by_signal(signal.SIGTERM), 128 + signal.SIGTERM, b""),
            ("SIGHUP", by_signal(signal.SIGHUP), 128 + signal.SIGHUP, b""),
            ("SIGINT", by_signal(signal.SIGINT), 0, b""),
            ("console gone", console_gone, 1, b"camera: console 0 went away"),
        ]
        for name, leave, status, said in cases:
            with self.subTest(name):
                camera = Camera()
                self.addCleanup(camera.close)
                t = Terminal(camera)
                self.addCleanup(t.close)
                t.see(self, b"console 0 answers\r\n")
                leave(t, camera)
                self.assertEqual(t.p.wait(WAIT_S), status)
                self.assertEqual(termios.tcgetattr(t.slave), t.before)
                t.see(self, said)
                camera.expect_nothing(self)  # a half-typed line is not sent

    def test_a_burst_of_signals_leaves_once_and_quietly(self):
        # A closed terminal window and Ctrl-C pressed twice send several,
        # some before the first is handled: one of their statuses (which one
        # is taken first is the system's to decide), the terminal restored,
        # and nothing of Python's on it.
        for round in range(5):
            with self.subTest(round=round):
                t = self.attach()
                for _ in range(20):
                    for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
                        try:
                            t.p.send_signal(sig)
                        except ProcessLookupError:
                            pass
                self.assertIn(t.p.wait(WAIT_S), (128 + signal.SIGHUP, 128 + signal.SIGTERM, 0))
                self.assertEqual(termios.tcgetattr(t.slave), t.before)
                said = read_for(t.master, 0.2)
                self.assertNotIn(b"Traceback", said)
                self.assertNotIn(b"Exception", said)

    def test_a_watched_process_ending_leaves_with_status_3(self):
        watched = spawn(self, [sys.executable, "-c", "import sys; sys.stdin.read()"])
        t = self.attach("--watch", str(watched.pid))
        watched.stdin.close()
        watched.wait(WAIT_S)
        self.assertEqual(t.p.wait(WAIT_S), 3)
        self.assertEqual(termios.tcgetattr(t.slave), t.before)


class UsageTest(unittest.TestCase):

    def test_options(self):
        cases = [
            (["--help"], 0),
            ([], 2),  # --root is required
            (["--root"], 2),
            (["--root", "/nonexistent", "--settle", "-1"], 2),
            (["--root", "/nonexistent", "--reply-timeout", "0"], 2),
            (["--root", "/nonexistent", "--watch", "x"], 2),
            (["--root", "/nonexistent", "--bogus", "1"], 2),
            (["--root", "/nonexistent", "--link-timeout", "0.2"], 1),  # no console there
        ]
        for argv, status in cases:
            with self.subTest(argv=argv):
                p = subprocess.run([sys.executable, PROGRAM] + argv, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=WAIT_S)
                self.assertEqual(p.returncode, status, p.stderr)
                if status == 0:
                    self.assertIn(b"usage: sim-console", p.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    known, rest = parser.parse_known_args()
    PROGRAM = known.program
    unittest.main(argv=[sys.argv[0]] + rest)
