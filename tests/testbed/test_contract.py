"""The testbed contract (harness/testbeds/testbed.py) is the one every caller
uses: a toy testbed that implements the declared contract and nothing else
(it runs a job with this machine's shell, and needs no image) is taken
through the paths that call testbeds: the choice, a run of the 32-bit stage
that fails and keeps its testbed, a shell on that kept testbed, and the routes
of make test-routes. A call that the contract does not declare fails here,
and so does a real testbed of choice.ORDER that does not implement it."""
import contextlib
import inspect
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import e2e32
from harness import environment, limits, progress, summary_files
from harness.testbeds import choice, job, keep, on_testbed
from harness.testbeds.testbed import Nesting, Testbed
from tools import routes, testbed_shell

# The toy's shell is this machine's: the job's `python3 -m harness.testbeds.shell FILE`
# runs FILE with /bin/sh, and any other python3 is the real one.
TOY_PYTHON = f"""#!/bin/sh
if [ "$1 $2" = "-m harness.testbeds.shell" ]; then shift 2; exec /bin/sh "$@"; fi
exec {sys.executable} "$@"
"""
# The real testbeds (the tests below put the toy in their place).
TESTBEDS = list(choice.ORDER)
# What the contract declares of every testbed, and the type of each.
DECLARED = {"name": str, "time_scale": (int, float), "bench_starts": int, "prepare_limit": (limits.Limit, type(None)),
            "nesting": (Nesting, type(None)), "hosts_nested": bool, "own_copy": bool}


class Toy(Testbed):
    """A testbed that runs each job with this machine's shell, in the job's folder."""
    name = "toy"
    time_scale = 1
    bench_starts = 2
    nesting = Nesting(time_scale=2)

    def __init__(self):
        self.runs = []

    def quick_problem(self):
        return ""

    def prove(self, image, clock, work_dir, scale=1):
        return ""

    def prepare(self, image, clock, work_dir):
        pass

    def wine_version(self, image):
        return "wine-toy"

    def run(self, image, job_dir, work_dir, clock, limit, *, interactive=False, state=None, inner=None):
        self.runs.append({"interactive": interactive, "state": state, "inner": inner})
        job.set_budget(job_dir, limit)
        tools = pathlib.Path(work_dir) / "toy-bin"
        tools.mkdir(parents=True, exist_ok=True)
        (tools / "python3").write_text(TOY_PYTHON)
        (tools / "python3").chmod(0o755)
        done = subprocess.run(["/bin/sh", job.SCRIPT], cwd=job_dir, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=limit, check=False,
                              env={**job.ENVIRONMENT, "HOME": str(work_dir), "TMPDIR": str(work_dir),
                                   "PATH": f"{tools}:{job.ENVIRONMENT['PATH']}"})
        return job.JobRun(done.returncode, done.stdout.splitlines(), pathlib.Path(job_dir) / job.OUT, 0)


class Contract(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-contract-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.toy = Toy()
        program = self.tmp / "expired_notice.exe"
        program.write_bytes(b"MZ a program")
        self.files = {"--program": program, "--driver": self.tmp / "box_driver.exe",
                      "--slow-browser": self.tmp / "slow_browser.exe"}
        for path in self.files.values():
            path.touch()
        for patch in (mock.patch.object(choice, "ORDER", [self.toy]),
                      mock.patch.object(choice, "BY_NAME", {self.toy.name: self.toy}),
                      mock.patch.dict(os.environ, {"TESTBED": "auto", "TESTBED_KEEP": "yes",
                                                   "TESTBED_CACHE": str(self.tmp / "cache"),
                                                   environment.TEST_TIMEOUT.name: "300",
                                                   environment.DOWNLOAD_HOST.name: "downloads.example.com"})):
            patch.start()
            self.addCleanup(patch.stop)

    def test_the_toy_and_every_real_testbed_implement_the_declared_contract(self):
        for testbed in [self.toy, *TESTBEDS]:
            for name in Testbed.__abstractmethods__:
                with self.subTest(testbed=testbed.name, method=name):
                    self.assertEqual(inspect.signature(getattr(type(testbed), name)),
                                     inspect.signature(getattr(Testbed, name)))
            for name, kind in DECLARED.items():
                with self.subTest(testbed=testbed.name, declares=name):
                    self.assertIsInstance(getattr(testbed, name), kind)
        names = [testbed.name for testbed in TESTBEDS]
        self.assertEqual(len(set(names)), len(names), names)
        self.assertEqual(len([testbed for testbed in TESTBEDS if testbed.hosts_nested]), 1,
                         "make test-routes nests testbeds in the one that hosts others")

    def test_a_failed_run_keeps_the_toy_and_a_shell_opens_on_what_it_kept(self):
        testbed_dir = self.tmp / "testbed"
        record = choice.select(testbed_dir, progress.Clock("test")).record
        self.assertEqual(record, {"testbed": "toy", "wine": "wine-toy", "skipped": []})

        # A run of the stage: it fails on this machine (no 32-bit Wine here), and is kept.
        work_dir = testbed_dir / "program"
        args = [value for option, path in self.files.items() for value in (option, str(path))]
        said = io.StringIO()
        with self.assertRaises(SystemExit) as ended, contextlib.redirect_stdout(said), \
                mock.patch.object(sys, "argv", ["e2e32.py", *args, "--work-dir", str(work_dir),
                                                "--testbed-dir", str(testbed_dir), "--classes", "Answers"]):
            e2e32.main()
        self.assertEqual(ended.exception.code, 1, said.getvalue())
        self.assertEqual(self.toy.runs, [{"interactive": False, "state": work_dir / keep.STATE, "inner": None}])
        self.assertIn("(testbed: toy): FAILED", summary_files.ran(work_dir).read_text())
        [kept] = (self.tmp / "cache" / "kept").iterdir()
        self.assertEqual(json.loads((kept / keep.RECORD).read_text()), {"testbed": "toy", "variant": "program"})
        self.assertIn(keep.how_to_open(kept), said.getvalue())

        # A shell on the kept testbed, its commands from a pipe.
        said = io.StringIO()
        commands = io.TextIOWrapper(tempfile.TemporaryFile())
        self.addCleanup(commands.close)
        commands.buffer.write(b"echo from-the-shell\nexit 3\n")
        commands.buffer.seek(0)
        with self.assertRaises(SystemExit) as ended, contextlib.redirect_stdout(said), \
                mock.patch.dict(os.environ, {keep.KEPT_SETTING: str(kept)}), \
                mock.patch.object(sys, "stdin", commands), \
                mock.patch.object(sys, "argv", ["testbed_shell", *args, "--work-dir", str(self.tmp / "shell")]):
            testbed_shell.main()
        self.assertEqual(self.toy.runs[-1], {"interactive": False, "state": kept / keep.STATE, "inner": None})
        self.assertEqual((self.tmp / "shell" / "job" / testbed_shell.COMMANDS).read_bytes(),
                         b"echo from-the-shell\nexit 3\n")
        # The shell's own exit code, in the last line and as the tool's.
        self.assertEqual(ended.exception.code, 3, said.getvalue())
        self.assertEqual(said.getvalue().splitlines()[-1],
                         "testbed-shell: the shell on the toy testbed ended with exit code 3")


    def test_a_run_without_a_recorded_choice_says_so_in_one_line(self):
        """The set-up step did not run: the run says why, rather than a traceback."""
        work_dir = self.tmp / "testbed" / "program"
        args = [value for option, path in self.files.items() for value in (option, str(path))]
        with self.assertRaises(SystemExit) as ended, \
                mock.patch.object(sys, "argv", ["e2e32.py", *args, "--work-dir", str(work_dir),
                                                "--testbed-dir", str(self.tmp / "testbed")]):
            e2e32.main()
        self.assertEqual(str(ended.exception), f"testbed: no testbed has been chosen in {self.tmp / 'testbed'}; "
                                               "its set-up step did not run")
        self.assertEqual(self.toy.runs, [])

    def test_the_routes_reach_the_toy_as_it_declares(self):
        host = Toy()
        host.hosts_nested = True
        cases = [
            # (why this machine cannot take the toy, ROUTES, why the host cannot be used, the route)
            ("", "auto", "", "direct"),
            ("", "nested", "", "nested"),
            ("no toys here", "auto", "", "nested"),
            ("no toys here", "auto", "no host", "not reached: no toys here; nor nested in the toy VM: no host"),
        ]
        for problem, mode, host_problem, expected in cases:
            with self.subTest(problem=problem, mode=mode, host_problem=host_problem):
                self.assertEqual(routes.route(self.toy, problem, mode, host, host_problem), expected)
        # A nested run gets the run's limit stretched by how much slower the nested
        # testbed is than its host, and the host's VM has room for every run of it.
        for nested_scale, host_scale, stretch in [(2, 1, 2), (30, 9, 30 / 9), (1, 9, 1)]:
            with self.subTest(nested=nested_scale, host=host_scale):
                toy, host.time_scale = Toy(), host_scale
                toy.nesting = Nesting(time_scale=nested_scale)
                each, whole = routes.nested_limits(toy, host)
                self.assertAlmostEqual(each, limits.TESTBED_RUN.seconds * stretch)
                self.assertGreaterEqual(whole, each * len(on_testbed.VARIANTS))


if __name__ == "__main__":
    unittest.main()
