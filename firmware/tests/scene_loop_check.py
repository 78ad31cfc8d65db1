#!/usr/bin/env python3
"""The firmware closing its exposure and white-balance loops on the scene
model, as a user sees it: lumivant-firmware --scene NAME --scene-log linked to
linkpeer; the scene log on stderr, stat_xyz and iris moves typed at linkpeer."""
import argparse
import os
import re
import select
import subprocess
import sys
import tempfile
import time

LINE = re.compile(rb"scene: frame (\d+) gain (\d+) time (\d+) aperture (\d+) wb (\d+) (\d+) (\d+)")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run_scene(firmware, linkpeer, scene, done, deadline_s=60, extra=(), typed=None):
    """Runs until done(entries) holds or the deadline passes; returns the log
    entries and what linkpeer printed for stat_xyz. typed, when given, is
    typed at linkpeer once a second until then (a command that may come
    before the device it needs is up)."""
    with tempfile.TemporaryDirectory() as root:
        sock = os.path.join(root, "fw.sock")
        store = os.path.join(root, "store")
        os.mkdir(store)
        fw = subprocess.Popen([firmware, "--link", sock, "--scene", scene, "--scene-log", "--console0-fd", "0",
                               *extra],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline and fw.poll() is None:
            time.sleep(0.05)
        lp = subprocess.Popen([linkpeer, "--link", sock, "--store", store], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        entries = []
        buf = b""
        deadline = time.monotonic() + deadline_s
        next_typed = time.monotonic() + 1
        try:
            while time.monotonic() < deadline and not done(entries):
                if typed is not None and time.monotonic() >= next_typed:
                    lp.stdin.write(typed.encode() + b"\n")
                    lp.stdin.flush()
                    next_typed = time.monotonic() + 1
                r, _, _ = select.select([fw.stderr] + ([lp.stdout] if typed is not None else []), [], [], 0.5)
                if lp.stdout in r and not os.read(lp.stdout.fileno(), 65536):   # replies to what was typed
                    typed = None
                if fw.stderr not in r:
                    continue
                chunk = os.read(fw.stderr.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for l in lines:
                    m = LINE.match(l)
                    if m:
                        entries.append(tuple(int(x) for x in m.groups()))
            lp.stdin.write(b"stat_xyz\n")
            lp.stdin.flush()
            answer = b""
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and b"OK" not in answer:
                r, _, _ = select.select([lp.stdout], [], [], 0.5)
                if r:
                    chunk = os.read(lp.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    answer += chunk
            lp.stdin.write(b"!close\n")
            lp.stdin.flush()
        finally:
            for p in (lp, fw):
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        return entries, answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("firmware")
    ap.add_argument("linkpeer")
    a = ap.parse_args()

    # The default settings: 500 frames per second (a 2000 us frame), gain
    # limit 20000; the sensor's 0.1 dB grid puts the limit at 20417.
    frame_us, gain_top = 2000, 20417

    # The start-up time holds until the settings from Linux arrive: about
    # frame 50 on a loaded machine; frame 5000 is ten seconds of frames.
    settle_by = 5000

    def limits_ok(entries, scene):
        # From the first time within the frame on, the time stays there; that
        # first time comes within the start-up grace.
        settled = next((i for i, e in enumerate(entries) if 0 < e[2] <= frame_us), len(entries))
        for i, e in enumerate(entries):
            check(1000 <= e[1] <= gain_top, f"{scene}: gain {e[1]} outside 1000..{gain_top}")
            check(0 < e[2] <= frame_us or i < settled, f"{scene}: time {e[2]} outside the frame")
        check(settled < len(entries), f"{scene}: the time never came within the frame")
        check(settled == len(entries) or entries[settled][0] <= settle_by,
              f"{scene}: the time came within the frame only at frame "
              f"{entries[settled][0] if settled < len(entries) else None}, after frame {settle_by}")

    # dark: gain climbs to the limit and holds there
    entries, _ = run_scene(a.firmware, a.linkpeer, "dark", lambda es: any(e[1] >= 19000 for e in es))
    check(any(e[1] >= 19000 for e in entries), "dark: the gain never reached its limit")
    limits_ok(entries, "dark")

    # bright: shorter time at x1 gain
    entries, _ = run_scene(a.firmware, a.linkpeer, "bright",
                           lambda es: any(e[0] > 60 and e[1] == 1000 and e[2] < 1000 for e in es))
    check(any(e[0] > 60 and e[1] == 1000 and e[2] < 1000 for e in entries), "bright: the time never came down")
    limits_ok(entries, "bright")

    # tungsten: red held back, blue raised; stat_xyz answers three numbers
    def warm(es):
        return any(e[4] <= 300 and e[6] >= 800 for e in es)
    entries, answer = run_scene(a.firmware, a.linkpeer, "tungsten", warm)
    check(warm(entries), "tungsten: the white-balance gains did not settle towards neutral: %s" %
          (entries[-1:] if entries else "no log"))
    check(re.search(rb"stat_xyz -?\d+ -?\d+ -?\d+\r?\nOK", answer) is not None, "stat_xyz: %r" % answer)

    # A B4 lens lights the scene through its iris: it starts at f/5.6
    # (aperture 1020); closed to f/16 from the console (iris position 50),
    # the light falls to 125 and the gain makes up the three stops.
    def closed(es):
        return any(e[3] == 125 and e[1] >= 6000 for e in es)
    entries, _ = run_scene(a.firmware, a.linkpeer, "grey", closed, extra=("--lens", "b4"), typed="iris_pos 50")
    check(bool(entries) and entries[0][3] == 1020, "b4: the scene did not start at f/5.6: %s" % entries[:1])
    check(closed(entries), "b4: the iris did not close the light to f/16 with the gain making up: %s" %
          (entries[-1:] if entries else "no log"))
    limits_ok(entries, "b4")

    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("scene loop checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
