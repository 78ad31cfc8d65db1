"""What the programs of a failed end-to-end test wrote: the last lines of
their logs and outputs under the test's directory (*.log, *.out, *.err,
var/log/, and the files directly in it), printed at the failure, so that the
test's output alone explains it. A failure that came from the recorder
ending itself on its oversleep check says so first."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback
import unittest

ENDINGS = (".log", ".out", ".err")
TAIL_BYTES = 6000


def last_lines(path, lines=25):
    """The last `lines` lines of a text file; empty for an empty or binary one."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - TAIL_BYTES))
            tail = f.read()
    except OSError:
        return ""
    if not tail or b"\0" in tail:
        return ""
    kept = tail.splitlines(keepends=True)
    if size > TAIL_BYTES:
        kept = kept[1:]  # the first line is cut
    return b"".join(kept[-lines:]).decode(errors="replace")


def program_output_files(directory):
    found = []
    for base, dirs, files in os.walk(directory):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(base, name)
            relative = os.path.relpath(full, directory)
            # Directly in the directory: the outputs that scripts/camera keeps
            # beside its root ("ROOT.board", "ROOT.nm", ...).
            if name.endswith(ENDINGS) or "/var/log/" in "/" + relative or base == directory:
                if os.path.isfile(full) and not os.path.islink(full):
                    found.append(full)
    return found


STARVED = "the recorder ended on its own oversleep check: the machine starved it"


def oversleep_lines(directory, after=5):
    """The recorder's lines saying that its poll() overslept (it then ends
    itself), with the lines after them, under the file that holds them; ""
    when there are none."""
    found = ""
    for path in program_output_files(directory):
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        kept, left = [], 0
        for line in text.splitlines():
            if "Long timeout (" in line and ") in poll()" in line:
                left = after + 1
            if left:
                kept.append("  " + line)
                left -= 1
        if kept:
            found += "%s:\n%s\n" % (path, "\n".join(kept))
    return found


def print_program_output(directory, lines=25, out=None):
    out = out or sys.stderr
    for path in program_output_files(directory):
        tail = last_lines(path, lines)
        if tail:
            out.write("---- last lines of %s\n%s" % (path, tail if tail.endswith("\n") else tail + "\n"))
    out.flush()


class Result(unittest.TextTestResult):
    """At each failure, what the programs wrote under the test's directory
    (its `tmp` or `root` attribute), before the directory is cleaned up."""

    @staticmethod
    def directory(test):
        directory = getattr(test, "tmp", None) or getattr(test, "root", None)
        return directory if isinstance(directory, str) and os.path.isdir(directory) else None

    def show(self, test):
        """Prints the programs' output; the failure, led by the oversleep
        note when the recorder ended on that check."""
        directory = self.directory(test)
        if directory is None:
            return None
        print_program_output(directory)
        return oversleep_lines(directory)

    @staticmethod
    def noted(err, oversleep):
        if not oversleep:
            return err
        what = "".join(traceback.format_exception_only(err[0], err[1]))
        return (AssertionError, AssertionError("%s\n%s\n%s" % (STARVED, oversleep, what)), err[2])

    def addFailure(self, test, err):
        super().addFailure(test, self.noted(err, self.show(test)))

    def addError(self, test, err):
        super().addError(test, self.noted(err, self.show(test)))

    def addSubTest(self, test, subtest, err):
        if err is not None:
            err = self.noted(err, self.show(test))
        super().addSubTest(test, subtest, err)


def runner():
    return unittest.TextTestRunner(resultclass=Result)


def options(*names):
    """The test program's required options; the rest of its command line is
    left in sys.argv for unittest."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument(name, required=True)
    parsed, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return parsed


class Budget:
    """The time a test program has below its ctest limit. Each wait also
    ends by the budget's end, so that on a slow machine the test fails with
    its own message and its programs' output rather than by ctest's kill."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def __call__(self, timeout):
        return max(0.1, min(timeout, self.end - time.monotonic()))


def camera_test_root(test, prefix, build_root, host_firmware):
    """A temporary directory of the test's own and the environment that runs
    scripts/camera in it: the build's firmware (the native one when the tree
    has no ARM build) and TMPDIR below the directory, so roots and logs land
    there and go with it."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
    env = dict(os.environ, BUILD_ROOT=build_root, TMPDIR=tmp)
    env.pop("CAMERA_FIRMWARE", None)
    if not os.access(os.path.join(build_root, "arm/firmware/lumivant-firmware"), os.X_OK):
        env["CAMERA_FIRMWARE"] = host_firmware
    return tmp, env
