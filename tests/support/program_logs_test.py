#!/usr/bin/env python3
"""The failure report of the end-to-end tests: a test that failed after the
recorder ended itself on its oversleep check says so first, with the
recorder's lines; any other failure is reported as it was."""

import io
import os
import shutil
import tempfile
import unittest

import program_logs
program_logs.STARVED = "the recorder ended on its own oversleep check: the machine starved it"

OVERSLEEP = [
    "2026-12-18 09:01:02 E: Long timeout (8934, max 3720) in poll().",
    "2026-12-18 09:01:02 I: Application will be terminated with errors",
    "2026-12-18 09:01:02 I: Program succeeded",
]


def failing(tmp, name):
    """A test of a camera whose logs lie in `tmp`; it fails as `name` says.
    Made here so that the runner of this file does not run it."""

    class Failing(unittest.TestCase):
        def test_fails(self):
            self.assertEqual(0, 1, "the camera's status")

        def test_errs(self):
            raise OSError("no reply")

        def test_fails_in_a_subtest(self):
            with self.subTest(case="one"):
                self.fail("the reply")

    test = Failing(name)
    test.tmp = tmp
    return test


class ReportTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="program-logs.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def report(self, name, log_lines):
        with open(os.path.join(self.tmp, "cam.recorder"), "w") as f:
            f.write("".join(line + "\n" for line in ["2026-12-18 09:00:00 I: linked"] + log_lines))
        out = io.StringIO()
        runner = unittest.TextTestRunner(stream=out, resultclass=program_logs.Result)
        err = io.StringIO()
        saved, program_logs.sys.stderr = program_logs.sys.stderr, err
        try:
            result = runner.run(failing(self.tmp, name))
        finally:
            program_logs.sys.stderr = saved
        self.assertFalse(result.wasSuccessful(), "it is still a failure")
        return out.getvalue()

    def test_a_failure_after_the_oversleep_names_it_with_the_recorders_lines(self):
        for name in ("test_fails", "test_errs", "test_fails_in_a_subtest"):
            with self.subTest(name):
                text = self.report(name, OVERSLEEP + ["after %d" % i for i in range(10)])
                note = text.index(program_logs.STARVED)
                lines = text[note:].splitlines()
                self.assertEqual(program_logs.STARVED, lines[0])
                self.assertEqual(os.path.join(self.tmp, "cam.recorder") + ":", lines[1])
                self.assertEqual(["  " + line for line in OVERSLEEP + ["after 0", "after 1", "after 2"]], lines[2:8])
                self.assertNotIn("after 3", text[note:text.index("the camera's status")] if name == "test_fails"
                                 else text[note:])
                # What the test itself said follows.
                self.assertIn({"test_fails": "the camera's status", "test_errs": "OSError: no reply",
                               "test_fails_in_a_subtest": "the reply"}[name], text[note:])

    def test_any_other_failure_is_reported_as_it_was(self):
        for name in ("test_fails", "test_errs", "test_fails_in_a_subtest"):
            with self.subTest(name):
                text = self.report(name, ["2026-12-18 09:01:02 E: Long timeout waiting for the disks"])
                self.assertNotIn(program_logs.STARVED, text)
                self.assertNotIn("starved", text)


if __name__ == "__main__":
    unittest.main()
