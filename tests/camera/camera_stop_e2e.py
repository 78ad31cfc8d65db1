#!/usr/bin/env python3
"""scripts/camera's stop and restart as a person meets them: a closed
terminal window or Ctrl-C pressed twice leaves nothing of the camera behind,
a restart on the same root keeps the last runs' logs, and a port that is no
port is refused before anything starts."""

import fcntl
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
WAIT_S = 120  # qemu starts slowly on a loaded machine
LEFT = program_logs.Budget(570)  # ctest stops the test at 600 s (CMakeLists.txt)
LOGS = ("board", "voltward", "nm", "panelmon", "recorder")


def proc_stat(pid):
    """(name, fields after the name) of a process; OSError once it has gone."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    return text[text.index("(") + 1 : text.rindex(")")], text[text.rindex(")") + 2 :].split()


def running():
    """pid: (start time, name, parent, session) of every live process."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                name, fields = proc_stat(int(entry))
            except (OSError, ValueError):
                continue
            if fields[0] != "Z":
                found[int(entry)] = (fields[19], name, int(fields[1]), int(fields[3]))
    return found


def naming(pid, text):
    """Whether the process's command line or environment holds text."""
    for what in ("cmdline", "environ"):
        try:
            with open("/proc/%d/%s" % (pid, what), "rb") as f:
                if text.encode() in f.read():
                    return True
        except OSError:
            pass
    return False


def camera_processes(script_pid, root):
    """pid: (start time, name) of what the camera runs: the script's
    descendants, whoever is in their sessions, and whatever names its root."""
    procs = running()
    ours = {script_pid}
    grown = True
    while grown:
        sessions = {procs[p][3] for p in ours if p in procs}
        more = {p for p, v in procs.items() if v[2] in ours or v[3] in sessions}
        grown = not more <= ours
        ours |= more
    ours |= {p for p in procs if naming(p, root)}
    ours.discard(script_pid)
    return {p: procs[p][:2] for p in ours if p in procs}


def still_there(processes):
    procs = running()
    return {p: v for p, v in processes.items() if p in procs and procs[p][0] == v[0]}


def kill_all(processes):
    for pid in still_there(processes):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Terminal:
    """scripts/camera on a pseudo-terminal that is its controlling terminal,
    as in a terminal window."""

    def __init__(self, env, args=()):
        self.master, slave = os.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.p = subprocess.Popen([OPTIONS.script, "--no-build"] + list(args), env=env, stdin=slave, stdout=slave,
                                  stderr=slave, preexec_fn=own_terminal)
        os.close(slave)
        self.screen = b""

    def read_until(self, marker, deadline):
        """Reads the screen until marker shows, or to its end with marker
        None (the terminal's last writer has gone: nothing more is kept)."""
        while self.master is not None and (marker is None or marker not in self.screen):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            try:
                chunk = os.read(self.master, 65536) if r else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            self.screen += chunk
        return marker is None or marker in self.screen

    def close(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None


class CameraStopTest(unittest.TestCase):

    def setUp(self):
        self.tmp, self.env = program_logs.camera_test_root(
            self, "camera-stop.", OPTIONS.build_root, OPTIONS.host_firmware)
        # Ports of its own: no default port is asked for.
        self.env.update(DKX_CTRL_LISTEN="127.0.0.1:0", CAMERA_WS_PORT="0")

    def test_signals_during_the_stop_and_a_closed_terminal_leave_nothing_behind(self):
        def signal_twice(sig):
            def send(cam, processes):
                os.killpg(cam.p.pid, sig)
                time.sleep(0.05)  # the second one while the camera stops
                os.killpg(cam.p.pid, sig)
            return send

        def close_terminal(cam, processes):
            cam.close()  # the kernel hangs up: SIGHUP to the script

        def panelmon_ignores_sigterm(cam, processes):
            # A stopped process takes no SIGTERM: as one that ignores it.
            os.kill([p for p, v in processes.items() if v[1] == "panelmon"][0], signal.SIGSTOP)
            signal_twice(signal.SIGTERM)(cam, processes)

        def nm_mock_killed(cam, processes):
            # Its bus and mock are left without it, in its session.
            os.kill([p for p in processes if naming(p, "/sim/nm/nm-mock")][0], signal.SIGKILL)

        # name, what ends the camera, its status, the program killed, logs kept
        cases = [
            ("two INT", signal_twice(signal.SIGINT), (130,), None, False),
            ("two HUP", signal_twice(signal.SIGHUP), (129,), None, False),
            ("two TERM", signal_twice(signal.SIGTERM), (143,), None, False),
            ("terminal closed", close_terminal, (0, 129), None, False),
            ("a program ignores SIGTERM", panelmon_ignores_sigterm, (143,), b"panelmon", False),
            ("the NetworkManager mock killed", nm_mock_killed, (137,), None, True),
        ]
        for name, action, statuses, killed, logs_kept in cases:
            with self.subTest(name):
                self.stop_on_a_terminal(action, statuses, killed, logs_kept)

    def stop_on_a_terminal(self, action, statuses, killed, logs_kept):
        cam = Terminal(self.env)
        self.addCleanup(cam.close)
        processes = {}
        try:
            self.assertTrue(cam.read_until(b"to leave:", time.monotonic() + LEFT(WAIT_S)), cam.screen)
            root = re.search(rb"camera root: +(\S+)\r?\n", cam.screen).group(1).decode()
            processes = camera_processes(cam.p.pid, root)
            names = {v[1] for v in processes.values()}
            for program in ("sim-board", "sim-voltward", "dbus-daemon", "panelmon", "dkx-videobuf-ap"):
                self.assertIn(program, names)
            action(cam, processes)
            cam.read_until(None, time.monotonic() + LEFT(WAIT_S))
            status = cam.p.wait(LEFT(WAIT_S))
            left = still_there(processes)
            left.update((p, v[:2]) for p, v in running().items() if naming(p, root))
            group = {p: v[:2] for p, v in running().items() if v[3] == cam.p.pid}
        finally:
            # Not left for the next case either.
            if cam.p.poll() is None:
                os.killpg(cam.p.pid, signal.SIGKILL)
                cam.p.wait()
            kill_all(processes)
        kill_all(left)
        kill_all(group)
        self.assertEqual({}, left, "processes of the camera are left")
        self.assertEqual({}, group, "processes of the camera's session are left")
        self.assertIn(status, statuses)
        self.assertFalse(os.path.exists(root), "the root stays")
        logs = sorted(f for f in os.listdir(self.tmp) if f.startswith(os.path.basename(root)))
        self.assertEqual(["%s.%s" % (os.path.basename(root), log) for log in sorted(LOGS)] if logs_kept else [], logs)
        if cam.master is not None:
            # After the banner only the camera's own lines: none of bash's
            # about a program killed or a process it lost track of.
            after = cam.screen.split(b"has linked to the firmware.", 1)[1]
            for line in after.replace(b"\r", b"\n").split(b"\n"):
                self.assertRegex(line, rb"^(camera: .*)?$", after)
            stop_line = re.search(rb"camera: stopped.*", cam.screen)
            self.assertIsNotNone(stop_line, cam.screen)
            if killed is None:
                self.assertNotIn(b"killed", stop_line.group(0))
            else:
                self.assertRegex(stop_line.group(0), rb"\(SIGTERM did not end %s within \d+ s: killed\)" % killed)

    def test_a_restart_on_the_same_root_keeps_the_last_runs_logs(self):
        root = os.path.join(self.tmp, "cam")
        # The first run crashes: its recorder is killed.
        first = subprocess.Popen([OPTIONS.script, "--no-build", "--root", root], env=self.env,
                                 start_new_session=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        processes = {}
        try:
            deadline = time.monotonic() + LEFT(WAIT_S)
            while not os.path.exists(root + ".recorder") or b"CONTROL: listening" not in self.read(root + ".recorder"):
                self.assertLess(time.monotonic(), deadline, self.read(root + ".board"))
                self.assertIsNone(first.poll())
                time.sleep(0.1)
            processes = camera_processes(first.pid, root)
            os.kill([p for p, v in processes.items() if v[1] == "dkx-videobuf-ap"][0], signal.SIGKILL)
            out, err = first.communicate(timeout=LEFT(WAIT_S))
        finally:
            if first.poll() is None:
                os.killpg(first.pid, signal.SIGKILL)
                first.wait()
            kill_all(processes)
        self.assertEqual(128 + signal.SIGKILL, first.returncode, err)
        self.assertIn(b"camera: dkx-videobuf-app ended by itself with status 137", err)
        # Only the script's own lines: no line of bash's about the killed
        # program, no complaint about a log not there yet.
        self.assertNotIn(b"Killed", err)
        self.assertNotRegex(err, rb"can't read|No such file")
        crashed = {log: self.read("%s.%s" % (root, log)) for log in LOGS}
        self.assertIn(b"CONTROL: listening", crashed["recorder"])
        self.assertIn(b"ready", crashed["board"])
        # The runs before that one.
        for n in (1, 2, 3):
            with open("%s.recorder.%d" % (root, n), "w") as f:
                f.write("run %d before\n" % n)

        second = subprocess.run([OPTIONS.script, "--no-build", "--root", root], env=self.env, input=b"status\r",
                                capture_output=True, timeout=LEFT(WAIT_S))
        self.assertEqual(0, second.returncode, second.stderr)
        self.assertRegex(second.stdout, rb"\r\nOK\r\n$")
        for log in LOGS:
            self.assertEqual(crashed[log], self.read("%s.%s.1" % (root, log)), log)
        self.assertEqual(b"run 1 before\n", self.read(root + ".recorder.2"))
        self.assertEqual(b"run 2 before\n", self.read(root + ".recorder.3"))
        self.assertFalse(os.path.exists(root + ".recorder.4"))
        self.assertIn(b"CONTROL: listening", self.read(root + ".recorder"))
        self.assertNotEqual(crashed["recorder"], self.read(root + ".recorder"))
        self.assertRegex(second.stderr, rb"(?m)^earlier logs: +%s\.\*\.1 " % re.escape(root.encode()))

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_a_port_that_is_no_port_is_refused_before_anything_starts(self):
        cases = [
            ("CAMERA_WS_PORT", "abc", "abc"),
            ("CAMERA_WS_PORT", "70000", "70000"),
            ("CAMERA_WS_PORT", "-1", "-1"),
            ("CAMERA_WS_PORT", "90 01", "90 01"),
            ("DKX_CTRL_LISTEN", "127.0.0.1:abc", "abc"),
            ("DKX_CTRL_LISTEN", "127.0.0.1:65536", "65536"),
            ("DKX_CTRL_LISTEN", "127.0.0.1:", ""),
        ]
        for var, value, port in cases:
            with self.subTest(var=var, value=value):
                env = dict(self.env, **{var: value})
                p = subprocess.run([OPTIONS.script, "--no-build"], env=env, input=b"status\r", capture_output=True,
                                   timeout=LEFT(WAIT_S))
                self.assertEqual(1, p.returncode, p.stderr)
                self.assertEqual(b"", p.stdout)
                lines = p.stderr.decode().splitlines()
                self.assertEqual(1, len(lines), lines)
                self.assertIn("'%s' is not a port" % port, lines[0])
                self.assertIn(var, lines[0])
                self.assertEqual([], os.listdir(self.tmp), "nothing was started")


if __name__ == "__main__":
    OPTIONS = program_logs.options("--script", "--build-root", "--host-firmware")
    unittest.main(testRunner=program_logs.runner())
