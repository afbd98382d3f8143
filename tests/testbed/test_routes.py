"""make test-routes: how each testbed is reached, from what this machine can
take and what the emulated VM can host, and the table it ends with; and the
keeping of a failed run's testbed."""
import json
import os
import pathlib
import shlex
import shutil
import tempfile
import unittest
from unittest import mock

from harness.testbeds import cache, job, keep
from harness.testbeds.testbed import Nesting
from tools import routes


class Bed:
    def __init__(self, name, nesting=None):
        self.name, self.nesting = name, nesting


CONTAINER = Bed("container", Nesting(time_scale=6))
KVM = Bed("kvm", Nesting(time_scale=18, cpu_flags="+svm"))
EMULATED = Bed("emulated")
NO_I386 = "this machine cannot execute 32-bit x86 code (Exec format error)"
KVM_HANGS = "a proof boot with KVM did not reach the kernel's init within 30 s"
NO_QEMU = "qemu-system-x86_64 is not installed"


class Routes(unittest.TestCase):
    def test_each_testbed_is_reached_the_fastest_way_there_is(self):
        cases = [
            # (testbed, its problem here, ROUTES, the emulated VM's problem, how it is reached)
            (CONTAINER, "", "auto", "", "direct"),
            (CONTAINER, NO_I386, "auto", "", "nested"),
            (CONTAINER, "", "nested", "", "nested"),
            (KVM, KVM_HANGS, "auto", "", "nested"),
            (KVM, "", "auto", "", "direct"),
            (EMULATED, "", "nested", "", "direct"),
            (EMULATED, NO_QEMU, "auto", NO_QEMU, f"not reached: {NO_QEMU}"),
            (CONTAINER, NO_I386, "auto", NO_QEMU,
             f"not reached: {NO_I386}; nor nested in the emulated VM: {NO_QEMU}"),
            (KVM, "", "nested", NO_QEMU, f"not reached: ROUTES=nested; nor nested in the emulated VM: {NO_QEMU}"),
        ]
        for testbed, problem, mode, host_problem, expected in cases:
            with self.subTest(testbed=testbed.name, problem=problem, mode=mode, host_problem=host_problem):
                self.assertEqual(routes.route(testbed, problem, mode, EMULATED, host_problem), expected)

    def test_the_setting(self):
        for value, expected in [("", "auto"), ("auto", "auto"), ("nested", "nested"), ("Nested", None),
                                ("all", None)]:
            with self.subTest(value), mock.patch.dict(os.environ, {routes.SETTING: value}):
                if expected is None:
                    with self.assertRaises(SystemExit) as refused:
                        routes.setting()
                    self.assertIn(f"ROUTES='{value}' is not one of auto, nested", str(refused.exception))
                else:
                    self.assertEqual(routes.setting(), expected)

    def test_the_table_names_each_testbed_as_the_stage_does_and_fails_only_on_a_route_taken(self):
        rows = [routes.Row("container", "directly", "passed", 180),
                routes.Row("kvm", "nested in the emulated VM", "FAILED (program exit 1)", 1500),
                routes.Row("emulated", "-", f"not reached: {NO_QEMU}")]
        lines = routes.table(rows).splitlines()
        cells = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
        self.assertEqual(cells[0], ["testbed", "reached", "result", "time"])
        self.assertEqual(cells[2:], [["testbed: container", "directly", "passed", "3.0 min"],
                                     ["testbed: kvm", "nested in the emulated VM", "FAILED (program exit 1)", "25.0 min"],
                                     ["testbed: emulated", "-", f"not reached: {NO_QEMU}", "-"]])
        self.assertEqual(len({len(line) for line in lines}), 1, "the columns line up")
        self.assertEqual([row.failed() for row in rows], [False, True, False])


class Keeping(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="expired-keep-"))
        self.addCleanup(shutil.rmtree, self.folder)

    def test_the_setting(self):
        for value, expected in [("", False), ("no", False), ("yes", True), ("YES", None), ("1", None)]:
            with self.subTest(value), mock.patch.dict(os.environ, {keep.SETTING: value}):
                if expected is None:
                    with self.assertRaises(job.TestbedError) as refused:
                        keep.wanted()
                    self.assertIn(f"TESTBED_KEEP='{value}' is neither yes nor no", str(refused.exception))
                else:
                    self.assertEqual(keep.wanted(), expected)
                    self.assertEqual(keep.state_folder(self.folder) is not None, expected)

    def test_a_failed_run_moves_into_the_cache_but_what_the_summary_reads(self):
        work = self.folder / "work dir" / "program"
        (work / "job").mkdir(parents=True)
        (work / "state" / "tmp").mkdir(parents=True)
        (work / "console.log").write_text("the console")
        (work / "ran.txt").write_text("ran ... FAILED")
        with mock.patch.dict(os.environ, {"TESTBED_CACHE": str(self.folder / "cache")}):
            kept = keep.keep(work, "emulated", "program", leave=["ran.txt"])
        self.assertEqual(kept.parent, self.folder / "cache" / cache.KEPT)
        self.assertEqual(sorted(path.name for path in kept.iterdir()), ["console.log", "job", "kept.json", "state"])
        self.assertEqual([path.name for path in work.iterdir()], ["ran.txt"])
        self.assertEqual(keep.read(kept), {"testbed": "emulated", "variant": "program"})
        self.assertEqual(keep.how_to_open(kept), f"TESTBED_KEPT={shlex.quote(str(kept))} make testbed-shell")

    def test_a_folder_that_was_not_kept_is_refused(self):
        (self.folder / "other").mkdir()
        (self.folder / "broken").mkdir()
        (self.folder / "broken" / keep.RECORD).write_text(json.dumps(["not", "a", "record"]))
        for name in ("other", "broken", "missing"):
            with self.subTest(name), self.assertRaises(job.TestbedError) as refused:
                keep.read(self.folder / name)
            self.assertIn("is not a testbed that a failed run kept", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
