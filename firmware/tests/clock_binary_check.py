#!/usr/bin/env python3
"""The host firmware with linkpeer as a new user runs it: the clock chips
programmed at start-up (--clock-log), the genlock text Linux is shown, a
reference given with --genlock-ref and changed in the register file at run
time, the live timecode counting in the register file, --no-genlock-pll."""
import argparse
import mmap
import os
import struct
import subprocess
import sys
import tempfile
import time

failures = []
DETECTOR = 0xE00F8          # offsets in the --fpga file
LIVE_TIMECODE = 0x160024


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class Camera:
    def __init__(self, fw, linkpeer, root, extra):
        self.root = root
        self.sock = os.path.join(root, "fw.sock")
        self.fpga = os.path.join(root, "fpga.bin")
        self.rec = os.path.join(root, "rec.txt")
        self.err = open(os.path.join(root, "fw.err"), "w+b")
        self.fw = subprocess.Popen(fw + ["--link", self.sock, "--fpga", self.fpga, "--clock-log",
                                         "--console0-fd", "0"] + extra,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        if os.path.exists(self.rec):
            os.unlink(self.rec)
        self.peer = subprocess.Popen([linkpeer, "--link", self.sock, "--store", os.path.join(root, "store"),
                                      "--record", self.rec, "--quiet", "300"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stderr(self):
        self.err.flush()
        with open(self.err.name, "rb") as f:
            return f.read().decode("latin1")

    def display_texts(self):
        texts = []
        if not os.path.exists(self.rec):
            return texts
        with open(self.rec, "r", errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[0] == "<" and parts[1] == "RPMSG_DISPLAY":
                    try:
                        payload = bytes.fromhex(parts[2])[8:]
                    except ValueError:
                        continue
                    if payload[:1] == b"\x1e":
                        texts.append(payload[1:].split(b"\0")[0].decode("latin1"))
        return texts

    def word(self, offset):
        with open(self.fpga, "rb") as f:
            m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
            try:
                return struct.unpack_from("<I", m, offset)[0]
            finally:
                m.close()

    def poke(self, offset, value):
        with open(self.fpga, "r+b") as f:
            m = mmap.mmap(f.fileno(), 0)
            try:
                struct.pack_into("<I", m, offset, value)
            finally:
                m.close()

    def stop(self):
        try:
            self.peer.stdin.write(b"!close\n")
            self.peer.stdin.close()
        except OSError:
            pass
        for p in (self.peer, self.fw):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.err.close()


def seconds_of(word):
    s = (word >> 8) & 0xFF
    return (s >> 4) * 10 + (s & 0xF)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("firmware")
    ap.add_argument("linkpeer")
    a = ap.parse_args()
    fw = [a.firmware]

    with tempfile.TemporaryDirectory() as root:
        # Free run: the stored genlock mode of a first start is off.
        cam = Camera(fw, a.linkpeer, root, [])
        ok = wait_for(lambda: "Genlock Disabled" in "".join(cam.display_texts()), 30)
        check(ok, "display text 30 shows the genlock-off text")
        err = cam.stderr()
        check("genlock PLL: 408 writes, free-run list, holdover" in err, "genlock PLL programmed free-running: " + err)
        check("clock generator:" in err and "outputs on" in err, "clock generator programmed: " + err)
        first = cam.word(LIVE_TIMECODE)
        check(wait_for(lambda: seconds_of(cam.word(LIVE_TIMECODE)) >= seconds_of(first) + 2, 10),
              "the live timecode counts seconds (%08x then %08x)" % (first, cam.word(LIVE_TIMECODE)))
        cam.stop()

        # Genlock mode 1 stored, a 1080p50 reference on the input.
        path = os.path.join(root, "store", "product", "config_system_settings")
        with open(path, "r+b") as f:
            f.seek(60)
            f.write(b"\x01")
        cam = Camera(fw, a.linkpeer, root, ["--genlock-ref", "1080p50"])
        ok = wait_for(lambda: "Genlock Status: 0\nOK" in cam.display_texts(), 30)
        texts = cam.display_texts()
        check(ok and "Genlock Status:\nWait for Lock" in texts
              and texts.index("Genlock Status:\nWait for Lock") < texts.index("Genlock Status: 0\nOK"),
              "Wait for Lock, then the locked status: %r" % texts)
        check("reference list, locked" in cam.stderr(), "the PLL locked to the reference list: " + cam.stderr())
        # Another reference appears: 1080i50 crosslocks the 1080p50 camera.
        cam.poke(DETECTOR, 0x0C01)
        ok = wait_for(lambda: any(t.startswith("Genlock Status: 1") for t in cam.display_texts()), 30)
        check(ok, "a new detector word is followed by a reconfiguration: %r" % cam.display_texts())
        cam.stop()

        # No genlock PLL on the board: only the clock generator.
        cam = Camera(fw, a.linkpeer, root, ["--no-genlock-pll"])
        ok = wait_for(lambda: "clock generator:" in cam.stderr() and len(cam.display_texts()) > 0, 30)
        check(ok and "genlock PLL" not in cam.stderr(), "only the clock generator is programmed: " + cam.stderr())
        cam.stop()

    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("clock binary checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
