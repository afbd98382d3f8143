"""make test's last lines (scripts/run_tests.py) count only what ran: a stage
whose ctest crashed, ran nothing, left no results, or never started because
what runs it refused, fails make test in one line that names the stage and
says why, and the last line counts it as failed. A stop signal ends it in
one line. The stages' ctest is a stand-in, first on PATH, that does what
each case says."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import PROJECT_DIR

# What the stand-in does, by the label option that tells the stages apart.
STAND_IN = textwrap.dedent("""\
    #!{python}
    import os, sys, time
    args = sys.argv[1:]
    stage = "host" if "--label-exclude" in args else "testbed"
    behaviour = os.environ["STAND_IN_" + stage.upper()]
    results = args[args.index("--output-junit") + 1]
    case = '<testcase name="{{0}}" status="{{1}}"/>'

    def write(*statuses):
        with open(results, "w") as out:
            out.write("<testsuite>" + "".join(case.format(n, s) for n, s in enumerate(statuses)) + "</testsuite>")

    print(stage, "ctest:", behaviour, flush=True)
    if behaviour == "pass":
        write("run", "run")
    elif behaviour == "fail":
        write("run", "fail")
        sys.exit(8)
    elif behaviour == "crash":
        print("ctest: crashed", flush=True)
        sys.exit(8)
    elif behaviour == "exit-but-passed":
        write("run")
        sys.exit(8)
    elif behaviour == "nothing":
        write()
    elif behaviour == "no-results":
        pass
    elif behaviour == "hang":
        print("hanging", flush=True)
        time.sleep(600)
""")


class Totals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-totals-"))
        cls.bin = cls.tmp / "bin"
        cls.bin.mkdir()
        ctest = cls.bin / "ctest"
        ctest.write_text(STAND_IN.format(python=sys.executable))
        ctest.chmod(0o755)
        (cls.tmp / "a-file").write_text("not a folder")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, host, testbed, *args, cache=None):
        tests_dir = self.tmp / "tests"
        shutil.rmtree(tests_dir, ignore_errors=True)
        tests_dir.mkdir()
        env = {**os.environ, "PATH": f"{self.bin}:{os.environ['PATH']}", "STAND_IN_HOST": host,
               "STAND_IN_TESTBED": testbed, "TESTBED_CACHE": str(cache or self.tmp / "cache")}
        return subprocess.Popen([sys.executable, "-m", "scripts.run_tests", str(tests_dir), *args], cwd=PROJECT_DIR,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def run_tests(self, host, testbed, *args, cache=None):
        run = self.start(host, testbed, *args, cache=cache)
        output, _ = run.communicate(timeout=120)
        return run.returncode, output.splitlines()

    def test_the_last_line_counts_a_stage_that_did_not_run_as_failed(self):
        cases = [
            # (host, testbed, make test's exit code, its last line, the line that says which stage did not run)
            ("pass", "pass", 0, "4 passed, 0 failed", None),
            ("pass", "fail", 1, "3 passed, 1 failed", None),
            ("pass", "crash", 1, "2 passed, 1 failed",
             "make test: the 32-bit stage did not run as asked: it ended with exit code 8 and left no results; "
             "its last line: ctest: crashed"),
            ("crash", "pass", 1, "2 passed, 1 failed",
             "make test: the tests on this machine did not run as asked: it ended with exit code 8"),
            ("pass", "exit-but-passed", 1, "3 passed, 1 failed",
             "make test: the 32-bit stage did not run as asked: it ended with exit code 8 although none of its 1 "
             "tests failed"),
            ("pass", "nothing", 1, "2 passed, 1 failed",
             "make test: the 32-bit stage did not run as asked: it ran no test"),
            ("no-results", "pass", 1, "2 passed, 1 failed",
             "make test: the tests on this machine did not run as asked: it ended with exit code 0 and left no "
             "results"),
        ]
        for host, testbed, code, last, said in cases:
            with self.subTest(host=host, testbed=testbed):
                exit_code, lines = self.run_tests(host, testbed)
                self.assertEqual((exit_code, lines[-1]), (code, last), "\n".join(lines))
                problems = [line for line in lines if "did not run as asked" in line]
                self.assertEqual(len(problems), 1 if said else 0, "\n".join(lines))
                if said:
                    self.assertTrue(problems[0].startswith(said), problems[0])

    def test_a_stage_whose_runner_refuses_never_started(self):
        """The 32-bit stage runs as a user of the testbeds' image; a cache that
        cannot be used stops it before its ctest starts."""
        exit_code, lines = self.run_tests("pass", "pass", cache=self.tmp / "a-file")
        self.assertEqual((exit_code, lines[-1]), (1, "2 passed, 1 failed"), "\n".join(lines))
        [problem] = [line for line in lines if "did not run as asked" in line]
        self.assertIn("make test: the 32-bit stage did not run as asked: it ended with exit code 1 and left no "
                      "results; its last line: testbed: ", problem)
        self.assertIn("is a file, not a folder", problem)

    def test_the_32_bit_stage_alone(self):
        for testbed, code, last in [("pass", 0, "2 passed, 0 failed"), ("crash", 1, "0 passed, 1 failed")]:
            with self.subTest(testbed):
                exit_code, lines = self.run_tests("crash", testbed, "--32-only")
                self.assertEqual((exit_code, lines[-1]), (code, last), "\n".join(lines))

    def test_an_option_it_does_not_know_runs_nothing(self):
        for args in (["--32-onyl"], ["--32-only", "--again"]):
            with self.subTest(args):
                self.assertEqual(self.run_tests("pass", "pass", *args),
                                 (1, ["usage: python3 -m scripts.run_tests TESTS_DIR [--32-only]"]))

    def test_a_stop_signal_ends_it_in_one_line(self):
        run = self.start("hang", "hang")
        seen = []
        for line in run.stdout:
            seen.append(line)
            if sum("hanging" in line for line in seen) == 2:
                break
        run.send_signal(signal.SIGINT)
        rest, _ = run.communicate(timeout=60)
        lines = [*seen, *rest.splitlines()]
        self.assertEqual(run.returncode, 1, "".join(lines))
        self.assertEqual(lines[-1].strip(), "make test: stopped by SIGINT; no total was counted")
        self.assertNotIn("Traceback", "".join(lines))


if __name__ == "__main__":
    unittest.main()
