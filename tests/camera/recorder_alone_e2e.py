#!/usr/bin/env python3
"""The README's recipe for the recorder on its own, typed as written into an
interactive shell on a terminal: the recorder links, stops on Ctrl-C with
status 0, and the clean-up leaves nothing behind."""

import argparse
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import program_logs  # noqa: E402

OPTIONS = None
WAIT_S = 120  # qemu starts slowly on a loaded machine
LEFT = program_logs.Budget(270)  # ctest stops the test at 300 s (CMakeLists.txt)
PROMPT = b"[recipe]$ "
SECTION = "## The recorder on its own"


def recipe_blocks(readme):
    """The command blocks (indented lines) of the README's section."""
    with open(readme) as f:
        text = f.read()
    section = text[text.index(SECTION) + len(SECTION) :]
    section = section[: section.find("\n## ")]
    blocks, block = [], []
    for line in section.splitlines():
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            blocks.append(block)
            block = []
    if block:
        blocks.append(block)
    return blocks


class Shell:
    """An interactive bash on a pseudo-terminal, as a person types into it."""

    def __init__(self, cwd, env):
        self.master, slave = os.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.p = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], cwd=cwd, env=env, stdin=slave,
                                  stdout=slave, stderr=slave, preexec_fn=own_terminal)
        os.close(slave)
        self.screen = b""
        self.seen = 0

    def wait_for(self, *markers):
        """Reads on until one of markers shows after what was seen before;
        the marker found."""
        deadline = time.monotonic() + LEFT(WAIT_S)
        while True:
            for marker in markers:
                at = self.screen.find(marker, self.seen)
                if at >= 0:
                    self.seen = at + len(marker)
                    return marker
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("none of %r in time; the terminal shows:\n%s"
                                     % (markers, self.screen[-6000:].decode(errors="replace")))
            r, _, _ = select.select([self.master], [], [], left)
            try:
                chunk = os.read(self.master, 65536) if r else b""
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("the shell ended:\n%s" % self.screen[-6000:].decode(errors="replace"))
            self.screen += chunk

    def type(self, text):
        os.write(self.master, text)

    def run(self, line):
        self.type(line.encode() + b"\n")
        self.wait_for(PROMPT)

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        os.close(self.master)


class RecorderAloneTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="recorder-alone.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        if not os.access(os.path.join(OPTIONS.build_root, "arm/firmware/lumivant-firmware"), os.X_OK):
            self.skipTest("the recipe's board runs the ARM build of the firmware, which is not built")

    def test_the_readme_recipe_links_and_stops_on_ctrl_c_with_status_0(self):
        blocks = recipe_blocks(OPTIONS.readme)
        start, clean_up = blocks[0], sum(blocks[1:], [])
        self.assertIn("dkx-videobuf-app -v", start[-1])
        # The recipe's paths are those of a checkout with its build in build/.
        checkout = os.path.join(self.tmp, "checkout")
        os.makedirs(checkout)
        os.symlink(OPTIONS.build_root, os.path.join(checkout, "build"))
        env = dict(os.environ, TMPDIR=self.tmp, PS1=PROMPT.decode(), TERM="dumb", HOME=self.tmp)
        # The control socket on a port of its own: none of the machine's.
        env.update(DKX_CTRL_LISTEN="127.0.0.1:0")
        env.pop("CAMERA_WS_PORT", None)
        shell = Shell(checkout, env)
        self.addCleanup(shell.close)
        shell.wait_for(PROMPT)
        root = None
        try:
            for line in start[:-1]:
                shell.run(line)
            shell.run('echo "ro""ot=$root"')  # the echo of the line typed is not the answer
            root = re.search(rb"root=(\S+)\r\n", shell.screen).group(1).decode()
            shell.type(start[-1].encode() + b"\n")
            # Linked: the firmware runs and the control socket listens.
            self.assertEqual(b"CONTROL: listening", shell.wait_for(b"CONTROL: listening", PROMPT),
                             shell.screen[-3000:].decode(errors="replace"))
            shell.type(b"\x03")
            shell.wait_for(PROMPT)
            shell.run('echo "sta""tus=$?"')
            self.assertIn(b"status=0\r\n", shell.screen)
            for line in clean_up:
                shell.run(line)
            self.assertFalse(os.path.exists(root), root)
            self.assertFalse(os.path.exists(root + ".board"), root)
            left = self.processes_naming(root)
            self.assertEqual([], left, "the board or its firmware is left")
        finally:
            if root is not None:
                for pid in self.processes_naming(root):
                    os.kill(pid, signal.SIGKILL)

    def processes_naming(self, root):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if root.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--build-root", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, testRunner=program_logs.runner())
