"""make test-routes: how each testbed is reached, from what this machine can
take and what the emulated VM can host, and the table it ends with; and the
keeping of a failed run's testbed."""
import contextlib
import json
import os
import pathlib
import shlex
import shutil
import signal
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
                    with self.assertRaises(ValueError) as refused:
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


@contextlib.contextmanager
def net(seconds):
    """Fails what is inside if it has not ended within `seconds`: a net against a hang (a read that
    waits for a fifo's writer), not a stopwatch."""
    def hung(_signum, _frame):
        raise AssertionError(f"still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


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
        self.assertEqual(keep.read(kept, ["emulated"]), {"testbed": "emulated", "variant": "program"})
        self.assertEqual(keep.how_to_open(kept), f"TESTBED_KEPT={shlex.quote(str(kept))} make testbed-shell")

    def test_a_folder_that_was_not_kept_or_is_damaged_is_refused_in_one_line(self):
        records = {"other": None, "broken": json.dumps(["not", "a", "record"]), "garbled": "{not json",
                   "nameless": json.dumps({"variant": "program"}), "unknown": json.dumps({"testbed": "vbox"}),
                   "not UTF-8": b'{"testbed": "\xff"}'}
        for name, text in records.items():
            (self.folder / name).mkdir()
            if isinstance(text, str):
                (self.folder / name / keep.RECORD).write_text(text)
            elif text is not None:
                (self.folder / name / keep.RECORD).write_bytes(text)
        # Records that are no files to read: each would be waited on, or read without end.
        for name in ("fifo", "endless", "huge"):
            (self.folder / name).mkdir()
        os.mkfifo(self.folder / "fifo" / keep.RECORD)
        (self.folder / "endless" / keep.RECORD).symlink_to("/dev/zero")
        with open(self.folder / "huge" / keep.RECORD, "wb") as huge:
            huge.truncate(3 * 2**30)  # a sparse file: it takes no room
        cases = [
            # (folder, what the refusal says)
            ("other", "is not a testbed that a failed run kept (it has no kept.json)"),
            ("missing", "is not a testbed that a failed run kept (it has no kept.json)"),
            ("broken", "kept.json is damaged: it does not name the testbed that was kept"),
            ("garbled", "kept.json is damaged: it does not name the testbed that was kept"),
            ("nameless", "kept.json is damaged: it does not name the testbed that was kept"),
            ("unknown", "keeps a testbed named 'vbox', which this checkout does not have (it has container, emulated)"),
            ("not UTF-8", "kept.json is not UTF-8 text"),
            ("fifo", "kept.json is not a regular file but a fifo"),
            ("endless", "kept.json is not a regular file but a device"),
            ("huge", "kept.json is larger than 1048576 bytes"),
        ]
        for name, message in cases:
            with self.subTest(name), net(60):
                with self.assertRaises(job.TestbedError) as refused:
                    keep.read(self.folder / name, ["container", "emulated"])
                self.assertIn(message, str(refused.exception))
                self.assertEqual(len(str(refused.exception).splitlines()), 1)

    def test_kept_folders_have_names_of_their_own_however_many_runs_end_at_once(self):
        with mock.patch.dict(os.environ, {"TESTBED_CACHE": str(self.folder / "cache")}):
            kept = []
            for number in range(5):
                work = self.folder / f"work-{number}" / "program"
                work.mkdir(parents=True)
                (work / "console.log").write_text(f"run {number}")
                kept.append(keep.keep(work, "emulated", "program"))
        self.assertEqual(len(set(kept)), 5)
        self.assertEqual(sorted((folder / "console.log").read_text() for folder in kept),
                         [f"run {number}" for number in range(5)])

    def test_a_run_starts_without_the_state_an_earlier_run_left(self):
        left = self.folder / keep.STATE / "root.qcow2"
        left.parent.mkdir()
        left.write_text("an interrupted run's disk")
        with mock.patch.dict(os.environ, {keep.SETTING: "yes"}):
            state = keep.state_folder(self.folder)
        self.assertEqual(state, self.folder / keep.STATE)
        self.assertFalse(left.exists())


if __name__ == "__main__":
    unittest.main()
