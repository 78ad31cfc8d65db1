#!/usr/bin/env python3
"""Drives lumivant-firmware as a user would and checks its replies byte for byte."""
import argparse
import contextlib
import os
import select
import socket
import subprocess
import sys
import time

failures = []


# Without a link there is no Linux to load the settings from: start-up says
# so on console 1, the error trace console, after the B4 lens driver's lines
# of its set-up (which comes first in the load).
NO_SETTINGS = (b"b4lens_driver_setup_device\r\nDEVICE_CMD_START\r\n"
               b"ERROR: load settings failed (-19)\r\n")


# What the firmware says on standard error once its start is over.
STARTED = b"the link to Linux is not up"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(cmd, data, timeout=60):
    p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def help_listing_ok(out):
    if not out.startswith(b"\r\n") or not out.endswith(b"OK\r\n"):
        return False
    lines = out[2:-4].split(b"\r\n")
    if lines[-1] != b"":
        return False
    # A help text may run over two lines (ipv4's options): only lines that
    # begin with a command name count.
    names = [l.split(b" ", 1)[0] for l in lines[:-1] if not l.startswith(b"[")]
    return names == sorted(names) and len(set(names)) == len(names) and b"help" in names


def every_lf_after_cr(out):
    return all(out[i - 1:i] == b"\r" for i in range(len(out)) if out[i:i + 1] == b"\n")


@contextlib.contextmanager
def console1_on_descriptor(fw, waiting=b""):
    """The firmware with console 1 on a socket the test keeps (`waiting`
    already in it); the firmware's standard error is shown on a failure."""
    here, there = socket.socketpair()
    if waiting:
        here.sendall(waiting)
    p = subprocess.Popen(fw + ["--console1-fd", str(there.fileno())], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=[there.fileno()])
    there.close()
    try:
        yield p, here
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        here.close()
        if failures:
            print("firmware's standard error:", p.stderr.read().decode(errors="replace"), file=sys.stderr)


def read_until(fd, marker, timeout):
    got = b""
    end = time.monotonic() + timeout
    while marker not in got:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([fd], [], [], left)
        if r:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            got += chunk
    return got


# A line typed in pieces: the firmware takes in each piece before the next
# is sent (the pause is part of the input, not a wait for the firmware).
PIECE_PAUSE = 0.3


def send_in_pieces(write, pieces):
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(PIECE_PAUSE)
        write(piece)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emulator")
    ap.add_argument("firmware")
    a = ap.parse_args()
    fw = ([a.emulator] if a.emulator else []) + [a.firmware]

    rc, out, err = run(fw, b"help\r")
    check(rc == 0, "help: exit status 0 at end of input, got %d (%r)" % (rc, err))
    check(help_listing_ok(out), "help: sorted listing ending in OK: %r" % out)
    check(every_lf_after_cr(out), "help: every line end is CR LF")
    check(b"help [command] - list the commands, or show the help of one\r\n" in out,
          "help: its own row")

    cases = [
        (b"nosuchword\r", b"\r\nFAIL\r\n"),
        (b"nosuchword\n", b"\r\nFAIL\r\n"),
        (b"", b""),
        (b"\r\n# comment\r", b""),
        (b"   \r", b"\r\nFAIL\r\n"),
        (b"help help\r", b"\r\nhelp [command] - list the commands, or show the help of one\r\nOK\r\n"),
        (b"help nosuch\r", b"\r\nOK\r\n"),
        # an unfinished last line is not a line
        (b"help nosuch\rhelp", b"\r\nOK\r\n"),
        # too long for the ring: answered FAIL, the next line still runs
        (b"x" * 200 + b"\rhelp nosuch\r", b"\r\nFAIL\r\n\r\nOK\r\n"),
    ]
    for data, expected in cases:
        rc, out, err = run(fw, data)
        check(rc == 0 and out == expected, "input %r: got %d %r" % (data, rc, out))

    # A script much larger than the ring: every line is run, none is lost.
    rc, out, _ = run(fw, b"help nosuch\r" * 400)
    check(rc == 0 and out == b"\r\nOK\r\n" * 400, "400-line script: %d replies" % out.count(b"OK"))

    # Lines arriving on standard input in pieces, once the camera is up: each
    # is answered when its end comes, in turn with the lines after it.
    pieces_cases = [
        ([b"help no", b"such\r"], b"\r\nOK\r\n"),
        ([b"help", b" no", b"such\r"], b"\r\nOK\r\n"),
        ([b"help no", b"such\rnosuch", b"word\r"], b"\r\nOK\r\n\r\nFAIL\r\n"),
        # too long for the ring however it comes: FAIL, the next line runs
        ([b"x" * 100, b"x" * 100 + b"\rhelp nosuch\r"], b"\r\nFAIL\r\n\r\nOK\r\n"),
    ]
    for pieces, expected in pieces_cases:
        p = subprocess.Popen(fw, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            read_until(p.stderr.fileno(), STARTED, 30)

            def write(piece):
                p.stdin.write(piece)
                p.stdin.flush()
            send_in_pieces(write, pieces)
            got = read_until(p.stdout.fileno(), expected, 20)
            check(got == expected, "input in pieces %r: %r" % (pieces, got))
            if got == expected:
                p.stdin.close()
                check(p.wait(timeout=30) == 0, "input in pieces %r: exits 0 at its end" % (pieces,))
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    rc, out, err = run(fw + ["--no-such-option"], b"")
    check(rc == 2 and b"unknown option" in err, "unknown option refused")

    # Console 1 on a pseudo-terminal, beside console 0 on the pipe (where the
    # machine has pseudo-terminals at all).
    # Console 1 on a descriptor its caller keeps, as the simulated board
    # hands it over: a bus line for another camera is ignored, ours answered.
    with console1_on_descriptor(fw) as (p, here):
        # Lines sent while the camera starts are discarded: send once it
        # says it is up (its word on the link comes after the start).
        read_until(p.stderr.fileno(), STARTED, 30)
        here.sendall(b"2 help nosuch\r1 help nosuch\r")
        got = read_until(here.fileno(), b"OK\r\n", 30)
        check(got == NO_SETTINGS + b"\r\nOK\r\n", "reply on console 1 by descriptor: %r" % got)
        send_in_pieces(here.sendall, [b"1 help no", b"such\r"])
        got = read_until(here.fileno(), b"OK\r\n", 20)
        check(got == b"\r\nOK\r\n", "a line in pieces on console 1: %r" % got)
        p.stdin.close()
        check(p.wait(timeout=30) == 0, "console 1 by descriptor: exits 0 when console 0's input ends")

    # A line already waiting on console 1 when the camera starts is
    # discarded by the start; the first line after it runs. Standard input
    # still runs a piped script whole (above).
    with console1_on_descriptor(fw, waiting=b"1 help nosuch\r") as (p, here):
        read_until(p.stderr.fileno(), STARTED, 30)
        got = read_until(here.fileno(), NO_SETTINGS, 30)
        here.sendall(b"1 nosuchword\r")
        got += read_until(here.fileno(), b"FAIL\r\n", 30)
        check(got == NO_SETTINGS + b"\r\nFAIL\r\n", "a line sent before the start is not run: %r" % got)
        p.stdin.close()
        check(p.wait(timeout=30) == 0, "exits 0 when console 0's input ends")

    try:
        m, sl = os.openpty()
        os.close(m)
        os.close(sl)
    except OSError:
        print("no pseudo-terminals here: console 1 not checked")
        return finish()
    p = subprocess.Popen(fw + ["--console1-pty"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        err = read_until(p.stderr.fileno(), b"\n", 30)
        line = err.split(b"\n")[0]
        check(line.startswith(b"console 1 (RS485): /dev/"), "pty path announced: %r" % line)
        path = line.split(b": ", 1)[1].strip().decode() if b": " in line else ""
        if path:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            if STARTED not in err:
                read_until(p.stderr.fileno(), STARTED, 30)
            os.write(fd, b"1 help nosuch\r")
            got = read_until(fd, b"OK\r\n", 30)
            check(got == NO_SETTINGS + b"\r\nOK\r\n", "reply on console 1: %r" % got)
            p.stdin.write(b"nosuchword\r")
            p.stdin.flush()
            got = read_until(p.stdout.fileno(), b"FAIL\r\n", 30)
            check(got == b"\r\nFAIL\r\n", "console 0 beside it: %r" % got)
            os.close(fd)
        p.stdin.close()
        check(p.wait(timeout=30) == 0, "exits 0 when console 0's input ends")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()

    # Console 0 on a pseudo-terminal: lines written the moment its path is
    # out, while the start still runs, wait for the console and are run in
    # turn.
    p = subprocess.Popen(fw + ["--console0-pty"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        line = read_until(p.stderr.fileno(), b"\n", 30).split(b"\n")[0]
        check(line.startswith(b"console 0 (RS232): /dev/"), "console 0 pty path announced: %r" % line)
        if b": /dev/" in line:
            fd = os.open(line.split(b": ", 1)[1].strip().decode(), os.O_RDWR | os.O_NOCTTY)
            os.write(fd, b"nosuchword\rnosuchword2\r")
            got = read_until(fd, b"FAIL\r\n\r\nFAIL\r\n", 30)
            check(got == b"\r\nFAIL\r\n\r\nFAIL\r\n", "lines typed at once on console 0's pty: %r" % got)
            send_in_pieces(lambda piece: os.write(fd, piece), [b"help no", b"such\r"])
            got = read_until(fd, b"OK\r\n", 20)
            check(got == b"\r\nOK\r\n", "a line in pieces on console 0's pty: %r" % got)
            os.close(fd)
    finally:
        p.kill()
        p.wait()

    return finish()


def finish():
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
