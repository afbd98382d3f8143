"""Every make goal checks the settings it reads before anything is built: a
value it cannot use is refused by its own name, in one line, and nothing is
built; and a testbed asked for by name is refused when this machine cannot
use it (its quick check, which needs no image)."""
import os
import pathlib
import shutil
import tempfile
import unittest

from harness import front_door, side_by_side

HUGE = "1" + "0" * 5000


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-settings-"))
        cls.project = front_door.copy_project(cls.tmp / "front")
        cls.no_namespaces = cls.tmp / "no-namespaces"
        cls.no_namespaces.mkdir()
        (cls.no_namespaces / "bwrap").write_text("#!/bin/sh\necho 'bwrap: No permissions to creating new "
                                                 "namespace' >&2\nexit 1\n")
        (cls.no_namespaces / "bwrap").chmod(0o755)
        (cls.tmp / "file").write_text("a file")
        (cls.tmp / "not-kept").mkdir()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_setting_a_goal_cannot_use_is_refused_before_anything_is_built(self):
        no_bwrap = f"{self.no_namespaces}:{os.environ['PATH']}"
        cases = [
            # (goal, settings, what make says)
            ("test", {"TESTBED": "kvm "}, "TESTBED='kvm ' is not a testbed"),
            ("test", {"TESTBED": "container", "PATH": no_bwrap},
             "container cannot be used on this machine: bubblewrap cannot make a container here"),
            ("test32", {"TESTBED_CACHE": str(self.tmp / "file")}, "is a file, not a folder"),
            ("test32", {"TESTBED_KEEP": "garbage"}, "TESTBED_KEEP='garbage' is neither yes nor no"),
            ("test-routes", {"ROUTES": "garbage"}, "ROUTES='garbage' is not one of auto, nested"),
            ("test-routes", {"ROUTES": "NESTED"}, "ROUTES='NESTED' is not one of auto, nested"),
            ("test-routes", {"TESTBED_KEEP": "garbage"}, "TESTBED_KEEP='garbage' is neither yes nor no"),
            ("test-routes", {"TESTBED_CACHE": str(self.tmp / "file")}, "is a file, not a folder"),
            ("testbed-image", {"TESTBED_SOURCES": "sources.txt"}, "TESTBED_SOURCES='sources.txt': a sources file"),
            ("testbed-shell", {"TESTBED_KEPT": str(self.tmp / "not-kept")},
             "is not a testbed that a failed run kept (it has no kept.json)"),
            ("run32", {"TESTBED": "nope"}, "TESTBED='nope' is not a testbed"),
            ("bench", {"BENCH_STARTS": "abc"}, "BENCH_STARTS='abc' is not a whole number from 2 to 1000"),
            ("bench", {"BENCH_STARTS": "1"}, "BENCH_STARTS='1' is not a whole number from 2 to 1000"),
            ("bench", {"BENCH_32_STARTS": "-3"}, "BENCH_32_STARTS='-3' is not a whole number from 2 to 1000"),
            ("soak", {"SOAK_STARTS": "0"}, "SOAK_STARTS='0' is not a whole number from 1 to 100000"),
            ("soak", {"SOAK_SEED": "x1"}, "SOAK_SEED='x1' is not a whole number from 0 to 4294967295"),
            ("verify", {}, "RELEASE is not set: give the folder of a release that make dist wrote"),
            ("verify", {"RELEASE": "no such folder"}, "RELEASE='no such folder': there is no such folder"),
            ("verify", {"RELEASE": str(self.tmp / "file")}, "is not a folder; give the folder that holds the release"),
            ("verify", {"RELEASE": str(self.tmp / "not-kept")}, "is not a release that make dist wrote: it has no "
                                                                 "SHA256SUMS"),
            # More digits than Python turns into a number.
            ("soak", {"SOAK_SEED": HUGE}, f"SOAK_SEED='{HUGE}' is not a whole number from 0 to 4294967295"),
            ("bench", {"BENCH_32_STARTS": HUGE}, f"BENCH_32_STARTS='{HUGE}' is not a whole number from 2 to 1000"),
            ("soak", {"SOAK_STARTS": "0" * 5000 + "5"}, "is not a whole number from 1 to 100000"),
            ("run", {"DISPLAY": ":77"}, "DISPLAY=':77' cannot be opened"),
            ("run", {"DISPLAY": "no display"}, "DISPLAY='no display' cannot be opened"),
        ]
        def refuse(case):
            number, (goal, settings, _) = case
            build = self.tmp / f"build-{number}"
            result = front_door.make(self.project, goal,
                                     **{"BUILD_DIR": str(build), "TESTBED_CACHE": str(self.tmp / "cache"),
                                        **settings})
            return result, build.exists()
        results = side_by_side.run_each(refuse, enumerate(cases))
        for (goal, settings, said), (result, built) in zip(cases, results):
            with self.subTest(goal=goal, settings=settings):
                self.assertNotEqual(result.returncode, 0)
                lines = [line for line in result.stderr.splitlines() if not line.startswith("make: ***")]
                self.assertEqual(len(lines), 1, result.output)
                self.assertTrue(lines[0].startswith(f"make {goal}: "), lines[0])
                self.assertIn(said, lines[0])
                self.assertFalse(built, "nothing may be built before the settings are checked")


if __name__ == "__main__":
    unittest.main()
