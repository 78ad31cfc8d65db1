#!/usr/bin/env python3
"""lumivant-firmware --link and linkpeer run together as a person would run them."""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def read_until(fd, marker, timeout, got=b""):
    end = time.monotonic() + timeout
    while marker not in got:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def start_firmware(fw, args):
    p = subprocess.Popen([fw, "--console1-pty"] + args, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = read_until(p.stderr.fileno(), b"\n", 30)
    line, _, rest = err.partition(b"\n")
    path = line.split(b": ", 1)[1].strip().decode() if b": /dev/" in line else ""
    check(path != "", "console 1 pseudo-terminal announced: %r" % line)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY) if path else -1
    return p, fd, rest


def run_linkpeer(lp, sock, record, text, timeout=60):
    p = subprocess.run([lp, "--link", sock, "--record", record, "--quiet", "3000"],
                       input=text, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def help_listing_ok(out):
    if not out.startswith(b"\r\n") or not out.endswith(b"OK\r\n"):
        return False
    lines = out[2:-4].split(b"\r\n")
    return lines[-1] == b"" and any(l.startswith(b"help") for l in lines)


def record_lines(path):
    with open(path) as f:
        return [l.split() for l in f if l.strip()]


def one_answer_per_request(rec):
    waiting = False
    for fields in rec:
        direction, name, hexbytes = fields[0], fields[1], fields[2]
        cmd = int(hexbytes[2:4] + hexbytes[0:2], 16)
        request = cmd & 1
        if direction == "<":
            if not request or waiting:
                return False
            waiting = True
        elif not request:
            if not waiting:
                return False
            waiting = False
    return not waiting


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--linkpeer", required=True)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="link-e2e-")
    sock = os.path.join(tmp, "link")
    fw = fd = None
    try:
        fw, fd, _ = start_firmware(a.firmware, ["--link", sock])
        # Only the owner may connect.
        deadline = time.monotonic() + 30
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(sock) and (os.stat(sock).st_mode & 0o077) == 0,
              "link socket exists with owner-only permissions")

        rec1 = os.path.join(tmp, "rec1")
        rc, out, err = run_linkpeer(a.linkpeer, sock, rec1, b"help\n")
        check(rc == 0, "linkpeer ends with status 0: %d %r" % (rc, err))
        check(help_listing_ok(out), "help over the link: CR LF listing ending in OK: %r" % out[-200:])
        rec = record_lines(rec1)
        check(len(rec) > 2 and rec[0][:2] == [">", "RPMSG_LINK_OPEN"],
              "the record starts with RPMSG_LINK_OPEN: %r" % rec[:1])
        check(one_answer_per_request(rec), "exactly one answer per firmware request")
        check(all("!" not in l for l in rec), "no message broke the catalogue's rules")

        # linkpeer has gone: the firmware says so and waits for the next one.
        got = read_until(fd, b"Unexpectedly lost connection to remote processor", 30)
        check(b"Unexpectedly lost connection to remote processor" in got,
              "lost-connection line on the error trace console: %r" % got[-200:])

        rc, out, err = run_linkpeer(a.linkpeer, sock, os.path.join(tmp, "rec2"), b"help help\n")
        check(rc == 0 and out.endswith(b"OK\r\n") and b"help [command]" in out,
              "a new linkpeer binds and console 2 answers again: %d %r" % (rc, out))

        rc, out, err = run_linkpeer(a.linkpeer, sock, os.path.join(tmp, "rec3"), b"!close\n")
        try:
            status = fw.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "RPMSG_LINK_CLOSE ends the firmware with status 0: %r" % status)
        os.close(fd)
        fd = None

        # Without a link: the bring-up failure is reported, the consoles work.
        fw, fd, err = start_firmware(a.firmware, [])
        got = read_until(fw.stderr.fileno(), b"(no --link given)", 30, err)
        check(b"the link to Linux is not up (no --link given)" in got,
              "bring-up failure reported without --link: %r" % got)
        fw.stdin.write(b"help\r")
        fw.stdin.flush()
        out = read_until(fw.stdout.fileno(), b"OK\r\n", 30)
        check(help_listing_ok(out), "console 0 serves without a link: %r" % out[-200:])
        fw.stdin.close()
        check(fw.wait(timeout=30) == 0, "exits 0 at the end of console 0's input")
    finally:
        if fd is not None and fd >= 0:
            os.close(fd)
        if fw is not None and fw.poll() is None:
            fw.kill()
            fw.wait()
        if failures:
            print("kept for inspection:", tmp, file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
