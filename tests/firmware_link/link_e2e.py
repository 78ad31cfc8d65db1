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


class Session:
    """linkpeer with its standard input open, typed into as a person would."""

    def __init__(self, lp, sock, record, store=None):
        args = [lp, "--link", sock, "--record", record, "--quiet", "3000"]
        if store:
            args += ["--store", store]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.out = b""

    def type(self, line):
        self.p.stdin.write(line)
        self.p.stdin.flush()

    def wait_started(self, timeout=60):
        """Text typed while the firmware starts up is dropped; type help until it answers."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.type(b"help\n")
            self.out = read_until(self.p.stdout.fileno(), b"OK\r\n", 1.0, self.out)
            if b"OK\r\n" in self.out:
                return True
        return False

    def finish(self, text=b"", timeout=60):
        out, err = self.p.communicate(text, timeout=timeout)
        self.out += out
        return self.p.returncode, self.out, err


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


SETTINGS = [("core_settings", 72), ("critical_settings", 24), ("system_settings", 180),
            ("chain_settings", 4640), ("lens_settings", 20)]


def file_requests(record):
    """(message name, file name) of the firmware's store and identity requests, in order."""
    out = []
    for fields in record_lines(record):
        if fields[0] != "<":
            continue
        name, b = fields[1], bytes.fromhex(fields[2])
        if name == "RPMSG_CONFIG_INFO":
            out.append((name, b[12:].split(b"\0")[0].decode()))
        elif name == "RPMSG_CONFIG_OPEN":
            out.append((name, b[16:].split(b"\0")[0].decode()))
        elif name in ("RPCMSG_INVENTORY_READ", "RPMSG_GET_BUFFER_CONFIG"):
            out.append((name, ""))
    return out


# What the start-up's reconfiguration asks of Linux, in order.
STARTUP = ["RPMSG_VBUF_STOP", "RPMSG_DISPLAY", "RPMSG_VBUF_CONFIG", "RPMSG_VBUF_START", "RPMSG_PLAY"]


def startup_requests(record):
    """The firmware's video-buffer, display and play requests, in order."""
    names = ("RPMSG_VBUF_STOP", "RPMSG_DISPLAY", "RPMSG_VBUF_CONFIG", "RPMSG_VBUF_START", "RPMSG_PLAY")
    return [f[1] for f in record_lines(record) if f[0] == "<" and f[1] in names]


def without_later_runtime(opened):
    """The runtime written at start, without the guard's later saves of it."""
    return opened[:1] + [f for f in opened[1:] if f != "runtime"]


def store_file(store, name, persistent=False):
    return os.path.join(store, "persistent" if persistent else "product", "config_" + name)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def run_with_store(a, tmp, store, tag, console1=None):
    """One firmware start with linkpeer serving `store`; returns the record path
    and what console 1 answered to `console1` once the firmware was up."""
    sock = os.path.join(tmp, "link-" + tag)
    fw, fd, _ = start_firmware(a.firmware, ["--link", sock])
    record = os.path.join(tmp, "rec-" + tag)
    answer = b""
    try:
        s = Session(a.linkpeer, sock, record, store)
        check(s.wait_started(), "%s: console 2 answers once the firmware has started" % tag)
        if console1 is not None and fd >= 0:
            os.write(fd, console1)
            answer = read_until(fd, b"OK\r\n", 10)
        rc, _, err = s.finish(b"!close\n")
        check(rc == 0, "%s: linkpeer ends with status 0: %d %r" % (tag, rc, err))
        check(fw.wait(timeout=30) == 0, "%s: the firmware ends with status 0" % tag)
    finally:
        if fd >= 0:
            os.close(fd)
        if fw.poll() is None:
            fw.kill()
            fw.wait()
    return record, answer


def settings_store_checks(a, tmp):
    store = os.path.join(tmp, "store")
    os.mkdir(store)

    # First start on an empty store: defaults, written in the records' order.
    record, _ = run_with_store(a, tmp, store, "first")
    for name, size in SETTINGS:
        path = store_file(store, name)
        check(os.path.exists(path) and os.path.getsize(path) == size,
              "first start leaves %s of %d bytes" % (path, size))
    rt = store_file(store, "runtime", True)
    check(os.path.exists(rt) and os.path.getsize(rt) == 10, "first start leaves config_runtime of 10 bytes")
    expected = ([("RPMSG_CONFIG_INFO", "runtime"), ("RPMSG_CONFIG_OPEN", "runtime")] +
                [("RPMSG_CONFIG_INFO", n) for n, _ in SETTINGS] +
                [("RPCMSG_INVENTORY_READ", ""), ("RPMSG_GET_BUFFER_CONFIG", "")] +
                [("RPMSG_CONFIG_OPEN", "critical_settings")] +
                # The reconfiguration looks for the defect table of the flip.
                [("RPMSG_CONFIG_INFO", "dpc_table_0")] +
                [("RPMSG_CONFIG_OPEN", n) for n, _ in SETTINGS])
    # Once running, the temperature guard saves the runtime when a maximum rises.
    got = file_requests(record)
    got = got[:len(expected)] + [r for r in got[len(expected):] if r != ("RPMSG_CONFIG_OPEN", "runtime")]
    check(got == expected, "first start: runtime, settings reads, inventory, buffer config, "
          "the critical settings with the buffer configuration, then the five writes: %r" % got)
    check(startup_requests(record) == STARTUP,
          "first start: the pipeline's requests in order: %r" % startup_requests(record))
    defaults = {n: read_bytes(store_file(store, n)) for n, _ in SETTINGS}

    # A second start finds valid records and writes only the runtime.
    record, _ = run_with_store(a, tmp, store, "second")
    opened = without_later_runtime([f for m, f in file_requests(record) if m == "RPMSG_CONFIG_OPEN"])
    check(opened == ["runtime", "critical_settings"],
          "second start writes only the runtime and, with the buffer configuration, the critical settings: %r"
          % opened)

    # An RS485 address changed by hand is the one console 1 answers.
    patch(store_file(store, "core_settings"), 20, bytes([7, 0, 0, 0]))
    _, answer = run_with_store(a, tmp, store, "address", b"7 help help\r")
    check(b"help [command]" in answer and answer.endswith(b"OK\r\n"),
          "console 1 answers at the stored address 7: %r" % answer[-120:])

    # A broken end marker of the playback half: all five back to defaults,
    # the core record keeps its communication values and name.
    core_before = read_bytes(store_file(store, "core_settings"))
    patch(store_file(store, "chain_settings"), 2320 + 2316, b"\x00")
    record, _ = run_with_store(a, tmp, store, "broken")
    opened = without_later_runtime([f for m, f in file_requests(record) if m == "RPMSG_CONFIG_OPEN"])
    check(opened == ["runtime", "critical_settings"] + [n for n, _ in SETTINGS],
          "a broken chain half rewrites all five: %r" % opened)
    core_after = read_bytes(store_file(store, "core_settings"))
    check(core_after[12:30] == core_before[12:30] and core_after[34:67] == core_before[34:67],
          "core keeps baud rates, addresses, termination and name")
    check(core_after[20] == 7, "core keeps the RS485 address 7")
    for n in ("critical_settings", "system_settings", "chain_settings", "lens_settings"):
        check(read_bytes(store_file(store, n)) == defaults[n], "%s back to its defaults" % n)


def pings_in(record):
    lines = record_lines(record) if os.path.exists(record) else []
    return sum(1 for f in lines if f[0] == "<" and f[1] == "RPMSG_PING")


def wait_pings(record, count, timeout):
    """Polls the record until `count` pings follow the start-up's RPMSG_PLAY;
    returns the monotonic times at which each new one was seen."""
    seen = []
    end = time.monotonic() + timeout
    while time.monotonic() < end and len(seen) < count:
        lines = record_lines(record) if os.path.exists(record) else []
        names = [f[1] for f in lines if f[0] == "<"]
        after = names[names.index("RPMSG_PLAY") + 1:] if "RPMSG_PLAY" in names else []
        n = after.count("RPMSG_PING")
        while len(seen) < n:
            seen.append(time.monotonic())
        time.sleep(0.05)
    return seen


def heartbeat_checks(a, tmp):
    """Once started, the firmware pings once a second, runs the sensor and the
    pipeline, and a store that refuses every request leaves it running."""
    store = os.path.join(tmp, "store-hb")
    os.mkdir(store)
    sock = os.path.join(tmp, "link-hb")
    window = os.path.join(tmp, "fpga-hb")
    fw, fd, _ = start_firmware(a.firmware, ["--link", sock, "--fpga", window])
    record = os.path.join(tmp, "rec-hb")
    try:
        s = Session(a.linkpeer, sock, record, store)
        check(s.wait_started(), "heartbeat: console 2 answers")
        seen = wait_pings(record, 6, 30)
        check(len(seen) >= 6, "heartbeat: pings go on after the start-up: %d" % len(seen))
        # A second apart, give or take: the poll sees a ping late, later
        # still on a loaded machine, so one gap may be short and the next
        # long, and pings the first poll found together are one backlog. The
        # mean gap from the last of those on shows the period.
        first = max(i for i, t in enumerate(seen) if t == seen[0]) if seen else 0
        gaps = len(seen) - 1 - first
        mean = (seen[-1] - seen[first]) / gaps if gaps >= 2 else 0
        check(mean > 0.5, "heartbeat: about one ping a second: %r" % seen)
        with open(window, "rb") as f:
            regs = f.read()

        def word(address):
            o = address - 0x80400000
            return int.from_bytes(regs[o:o + 4], "little")
        check(word(0x80500004) == 1 and word(0x80500100) == 1 and word(0x80500104) == 1,
              "heartbeat: the sensor is powered and streams")
        check(word(0x804e010c) == 1, "heartbeat: the pipeline runs")
        rc, _, err = s.finish(b"!close\n")
        check(rc == 0 and fw.wait(timeout=30) == 0, "heartbeat: the link closes and the firmware ends with 0")
    finally:
        if fd >= 0:
            os.close(fd)
        if fw.poll() is None:
            fw.kill()
            fw.wait()

    # A recorder whose settings store refuses with 95: the start-up says so on
    # console 1 and the pings go on.
    script = os.path.join(tmp, "refuse-95")
    with open(script, "w") as f:
        f.write("status RPMSG_CONFIG_INFO 95\nstatus RPMSG_CONFIG_OPEN 95\n")
    sock = os.path.join(tmp, "link-95")
    fw, fd, _ = start_firmware(a.firmware, ["--link", sock])
    record = os.path.join(tmp, "rec-95")
    try:
        p = subprocess.Popen([a.linkpeer, "--link", sock, "--record", record, "--script", script,
                              "--quiet", "3000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        got = read_until(fd, b"ERROR: load settings failed (95)", 30)
        check(b"ERROR: load settings failed (95)" in got, "95: the load error on console 1: %r" % got)
        base = pings_in(record)
        end = time.monotonic() + 30
        while pings_in(record) < base + 2 and time.monotonic() < end:
            time.sleep(0.05)
        check(pings_in(record) >= base + 2, "95: the pings go on")
        p.communicate(b"!close\n", timeout=60)
        check(fw.wait(timeout=30) == 0, "95: the firmware ends with 0 at the link's close")
    finally:
        if fd >= 0:
            os.close(fd)
        if fw.poll() is None:
            fw.kill()
            fw.wait()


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
        s1 = Session(a.linkpeer, sock, rec1)
        check(s1.wait_started(), "console 2 answers once the firmware has started")
        rc, out, err = s1.finish()
        out = out[out.index(b"\r\n"):] if b"\r\n" in out else out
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
        os.close(fd)
        fd = None

        settings_store_checks(a, tmp)
        heartbeat_checks(a, tmp)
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
