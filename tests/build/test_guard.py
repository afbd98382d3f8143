"""Stopping make stops the whole step that it runs, however the stop comes
and however deep the step's processes are, and so does killing outright any
process of it: a table of signals, on a small Makefile whose one step runs its
recipe the way the project's Makefile does (under scripts/guard.py) and
starts processes that detach from their parents or ignore SIGTERM; and a
table of every process of a signed make dist and of an image build, each
killed outright (and for make dist, the keeper and the guard at once, and
make's whole process group killed or sent SIGQUIT), after which nothing of
that run is left and the next run works."""
import contextlib
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from harness import environment, front_door, limits, processes, side_by_side, throwaway_cert
from harness.processes import naming
from harness.testbeds import stand_in_mmdebstrap
from harness.time_stamp_server import TimeStampServer

GUARD = pathlib.Path(environment.SOURCE_DIR.required()) / "scripts" / "guard.py"
# How long a killed run's processes may take to end: the guard's grace for
# those that ignore SIGTERM, and a few seconds.
LEFT_LIMIT = 15


def sleeper(marker):
    return f"/usr/bin/python3 -c 'import time; time.sleep(600)' {marker}"


def step(marker, stubborn):
    """A step with three long processes: a plain child, one that left its
    session (as daemons do), and one in a shell that, if stubborn, ignores
    SIGTERM, as does the child it starts."""
    trap = "trap '' TERM; " if stubborn else ""
    return (f"{sleeper(marker)} & (setsid {sleeper(marker)} &); "
            f"sh -c \"{trap}{sleeper(marker)}\" & wait")


def guard_process(keeper):
    """Whether a process is the guard (keeper=False) or its keeper, a fork of the
    guard (keeper=True), however it was started (python3 -m scripts.guard, or by its path)."""
    def is_guard(args):
        return args[1:3] == ["-m", "scripts.guard"] or args[1:2] == [str(GUARD)]
    return lambda args, parent: is_guard(args) and is_guard(parent) == keeper


def running(*start):
    """Whether a command line runs, after its program, the arguments `start`."""
    return lambda args, _parent=None: args[1:1 + len(start)] == list(start)


def program(name):
    """Whether a command line's program is `name`."""
    return lambda args, _parent: args[:1] == [name]


def below(pid):
    """{pid: (start time, command line)} of the process and of every process below it."""
    found = {each: (processes.start_time(each), processes.command_line(each))
             for each in [pid, *processes.descendants(pid)]}
    # Read again: a PID that ended and was reused meanwhile is not below `pid` now.
    return {each: found[each] for each in [pid, *processes.descendants(pid)] if each in found and found[each][0]}


def chosen(seen, choose):
    """The PIDs of those processes of below() that choose(command line, its parent's command line) picks."""
    def parent_args(pid):
        fields = processes.stat_fields(pid)
        return seen.get(int(fields[1]), (None, []))[1] if fields else []
    return [pid for pid, (_, args) in seen.items() if choose(args, parent_args(pid))]


def still_running(seen):
    """The command lines of those processes of below() that have not ended."""
    return [" ".join(args) for pid, (started, args) in seen.items()
            if processes.start_time(pid) == started and processes.alive(pid)]


def kill_outright(pid, started):
    """SIGKILL for the process, if it is still the one that started at `started`."""
    processes.signal_those([pid], lambda: {pid} if processes.start_time(pid) == started else set(), signal.SIGKILL)


def need(condition, problem):
    """An assertion for a case that runs beside others: its problem comes back to the test."""
    if not condition:
        raise AssertionError(problem)


def default_signals():
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


class StoppingMake(unittest.TestCase):
    CASES = [
        # (what happens, whom the signal goes to (make, its process group, or the process whose
        #  command line matches), the signal, whether a process ignores SIGTERM)
        ("timeout or CI cancels make", "make", signal.SIGTERM, True),
        ("a kill -HUP of make alone", "make", signal.SIGHUP, False),
        ("Ctrl-C at the terminal", "group", signal.SIGINT, False),
        ("Ctrl-\\ at the terminal", "group", signal.SIGQUIT, False),
        ("make is killed outright", "make", signal.SIGKILL, False),
        ("the guard is killed outright", guard_process(keeper=False), signal.SIGKILL, False),
        ("the keeper is killed outright", guard_process(keeper=True), signal.SIGKILL, False),
        ("the step's shell is killed outright", lambda args, _: args == ["sh", "step.sh"], signal.SIGKILL, True),
    ]

    def test_every_process_of_the_step_stops_within_seconds(self):
        # Side by side, since they wait: each has a step and processes of its own (its marker).
        def stop(case):
            _, whom, signum, stubborn = case
            try:
                return self.stop_make(f"guard-test-{uuid.uuid4().hex}", whom, signum, stubborn)
            except AssertionError as problem:
                return str(problem)
        left = side_by_side.run_each(stop, self.CASES, len(self.CASES))
        for (name, *_), still in zip(self.CASES, left):
            with self.subTest(name):
                self.assertEqual(still, [])

    def stop_make(self, marker, whom, signum, stubborn, guard=True, wait=20):
        """Starts the step, stops make as the case says, and returns what of
        the step is still running `wait` seconds later (killing it then)."""
        with tempfile.TemporaryDirectory() as folder:
            (pathlib.Path(folder) / "step.sh").write_text(step(marker, stubborn) + "\n")
            # The guard's path reaches the recipe through the environment, as the
            # project's Makefile hands over paths, so any character in it arrives intact;
            # and make's PID as the Makefile hands it over.
            recipe = (f'{environment.MAKE_PID.name}=$$PPID exec /usr/bin/python3 "$$GUARD_SCRIPT" sh step.sh'
                      if guard else "sh step.sh")
            (pathlib.Path(folder) / "Makefile").write_text(f"step:\n\t@{recipe}\n")
            make = subprocess.Popen(["make", "-s"], cwd=folder, preexec_fn=default_signals,
                                    env=dict(os.environ, GUARD_SCRIPT=str(GUARD)),
                                    start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                # A net, not a stopwatch: four Python starts take long on a busy machine.
                deadline = time.monotonic() + 120
                while len(started := naming(marker)) < 4 and time.monotonic() < deadline:
                    time.sleep(0.1)
                need(len(started) == 4, "the step did not start its processes; below make: "
                     + "; ".join(" ".join(args) for _, args in below(make.pid).values()))
                if whom == "group":
                    os.killpg(make.pid, signum)
                elif whom == "make":
                    make.send_signal(signum)
                else:
                    seen = below(make.pid)
                    pids = chosen(seen, whom)
                    need(len(pids) == 1, [" ".join(args) for _, args in seen.values()])
                    kill_outright(pids[0], seen[pids[0]][0])
                make.wait(timeout=30)
                deadline = time.monotonic() + wait
                while naming(marker) and time.monotonic() < deadline:
                    time.sleep(0.2)
                return naming(marker)
            finally:
                if make.poll() is None:
                    make.kill()
                    make.wait()
                for pid in naming(marker):
                    os.kill(pid, signal.SIGKILL)

    def test_without_the_guard_the_step_outlives_make(self):
        """The fixture shows the fault that the guard is there for."""
        marker = f"guard-test-{uuid.uuid4().hex}"
        self.assertNotEqual(self.stop_make(marker, "make", signal.SIGTERM, False, guard=False, wait=3), [])


class MakeGoneAtTheStart(unittest.TestCase):
    """A make that ends while its guard is starting: the guard, told make's
    PID by the Makefile, finds it gone and runs nothing, even though it has
    a parent (whoever adopted it) when it looks."""

    def test_the_step_never_runs(self):
        with tempfile.TemporaryDirectory() as folder:
            started = pathlib.Path(folder) / "the step ran"
            marker = f"guard-test-{uuid.uuid4().hex}"
            # A stand-in make that starts the guard, says its PID, and ends before the guard's own code runs.
            make = ("import os, sys\n"
                    "read, write = os.pipe()\n"
                    "guard = os.fork()\n"
                    "if guard == 0:\n"
                    "    os.close(write)\n"
                    "    os.read(read, 1)  # its parent, the stand-in make, has ended\n"
                    "    quiet = os.open(os.devnull, os.O_WRONLY)\n"
                    "    os.dup2(quiet, 1)\n"
                    "    os.dup2(quiet, 2)\n"
                    "    os.execv(sys.executable, [sys.executable, *sys.argv[1:]])\n"
                    "print(guard, flush=True)\n"
                    "os._exit(0)\n")
            said = subprocess.run([sys.executable, "-c", f"import os; os.environ[{environment.MAKE_PID.name!r}] = "
                                   f"str(os.getpid()); exec({make!r})", str(GUARD), "sh", "-c",
                                   f"touch {shlex.quote(str(started))}; exec {sleeper(marker)}"],
                                  capture_output=True, text=True, check=True, timeout=60)
            guard = int(said.stdout)
            deadline = time.monotonic() + 60
            while processes.alive(guard) and not started.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            try:
                self.assertFalse(started.exists(), "the guard ran the step of a make that had ended")
                self.assertFalse(processes.alive(guard), "the guard did not end")
            finally:
                for pid in naming(marker):
                    os.kill(pid, signal.SIGKILL)


class KillingAnyProcess(unittest.TestCase):
    """Each process of a front-door run, killed outright, takes the rest of the
    run with it however deep it is, and so do two killed at once and a kill
    of make's whole process group; and the next run works: a signed make dist
    that waits for a time stamp that never comes, and an image build whose
    (stand-in) mmdebstrap sleeps."""

    CASES = [
        # (the run, what is killed: a process, whether a command line is its, or a signal to make's
        #  process group, as a terminal's Ctrl-\ and `timeout -s KILL make` send one; or several
        #  processes, killed at once)
        ("dist", "make", program("make")),
        ("dist", "the guard", guard_process(keeper=False)),
        ("dist", "the keeper", guard_process(keeper=True)),
        ("dist", "scripts/build.sh", running("scripts/build.sh", "dist")),
        ("dist", "scripts/dist.py", running("scripts/dist.py")),
        ("dist", "osslsigncode", running("add", "-ts")),
        ("dist", "make's process group, by SIGQUIT", signal.SIGQUIT),
        ("dist", "make's process group", signal.SIGKILL),
        ("dist", "the keeper and the guard at once", (guard_process(keeper=True), guard_process(keeper=False))),
        ("testbed-image", "make", program("make")),
        ("testbed-image", "the guard", guard_process(keeper=False)),
        ("testbed-image", "the keeper", guard_process(keeper=True)),
        ("testbed-image", "tools.testbed", running("-m", "tools.testbed", "image")),
        ("testbed-image", "unshare", program("unshare")),
        ("testbed-image", "the stand-in mmdebstrap",
         lambda args, _: args[1:2] and args[1].endswith("/bin/mmdebstrap")),
        ("testbed-image", "its sleeper", running("-c", "import time; time.sleep(600)")),
    ]
    # The process that each run waits in, once it has started all the others.
    WAITING = {"dist": running("add", "-ts"), "testbed-image": running("-c", "import time; time.sleep(600)")}
    PASSWORD = "guard-test"
    # The cases run side by side, since they mostly wait (for a time stamp, for processes to
    # end): this many at once, each worker with a project copy of its own, one case at a time.
    WORKERS = 4

    @classmethod
    def setUpClass(cls):
        folder = pathlib.Path(environment.SCRATCH_DIR.required()) / "guard"
        cls.projects = [front_door.copy_project(folder / f"worker-{number}") for number in range(cls.WORKERS)]
        cls.pfx = throwaway_cert.make(folder, cls.PASSWORD)[1]
        # Each copy's program, built once.
        for first in side_by_side.run_each(lambda project: front_door.make(project, "dist", ALLOW_EXAMPLE_HOST="yes"),
                                           cls.projects, cls.WORKERS):
            assert first.returncode == 0, first.output
        # The image's cache may not lie inside a build folder, as the scratch folder does.
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-guard-test-"))
        os.chmod(cls.tmp, 0o755)  # without root, the image's owner must pass to the caches in it
        cls.stand_in = stand_in_mmdebstrap.place(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        # Without root, only the image's owner may remove what it made.
        subprocess.run([cls.tmp / "bin" / "mmdebstrap", "--unshare-helper", "rm", "-rf", "--one-file-system", "--",
                        *cls.tmp.glob("cache-*")], capture_output=True, timeout=limits.TOOL.seconds, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_process_killed_outright_takes_its_run_with_it(self):
        cases = list(enumerate(self.CASES))

        def work(worker):
            return [(number, self.one_case(self.projects[worker], number, *case))
                    for number, case in cases[worker::self.WORKERS]]
        outcomes = dict(outcome for share in side_by_side.run_each(work, range(self.WORKERS), self.WORKERS)
                        for outcome in share)
        for number, (run, name, _) in cases:
            with self.subTest(run=run, killed=name):
                outcome = outcomes[number]
                if outcome.get("skip"):
                    self.skipTest(outcome["skip"])
                self.assertEqual(outcome.get("problem", ""), "")
                self.assertEqual(outcome["left"], [], f"processes of the run left running {LEFT_LIMIT} s after "
                                                      f"the kill; make said:\n{outcome['output']}")
                again = outcome["again"]
                self.assertEqual(again.returncode, 0, again.output)
                if run == "dist":
                    self.assertEqual(outcome["released"], ["BUILDINFO", "SHA256SUMS", "expired_notice.exe"])
                    self.assertEqual(outcome["staging"], [], "staging folder left behind")
                else:
                    self.assertTrue((pathlib.Path(again.stdout.splitlines()[-1]) / "rootfs" / "boot").is_dir())

    def one_case(self, project, number, run, name, matches):
        """Runs a case in `project`: the kill, then the run again. Returns what the test asserts."""
        with contextlib.ExitStack() as stack:
            if run == "dist":
                server = stack.enter_context(contextlib.closing(TimeStampServer("silent")))
                # An hour's SIGN_TIMEOUT: unless the kill stops the signer, it waits that long.
                killed = dict(SIGN_CERT=str(self.pfx), SIGN_CERT_PASSWORD=self.PASSWORD,
                              SIGN_TIMESTAMP_URL=server.url, SIGN_TIMEOUT="3600")
                settings = {}
            else:
                problem = "" if os.geteuid() == 0 else stand_in_mmdebstrap.unshare_problem()
                if problem:
                    return {"skip": f"without root, the image's build runs in unshare mode, which this user "
                                    f"cannot: {problem}"}
                settings = dict(TESTBED_CACHE=str(self.tmp / f"cache-{number}"), **self.stand_in)
                killed = dict(settings, STAND_IN_THEN="sleeper")
            try:
                left, output = self.kill_one(project, run, name, matches, **killed)
            except AssertionError as problem:
                return {"problem": str(problem)}
            again = front_door.make(project, run, ALLOW_EXAMPLE_HOST="yes", **settings)
            return {"left": left, "output": output, "again": again,
                    "released": sorted(path.name for path in (project / "dist").iterdir()) if run == "dist" else [],
                    "staging": list(project.glob(".dist-staging*"))}

    def kill_one(self, project, run, name, matches, **settings):
        """Starts make `run` in `project`, kills outright the one process of it that
        `matches` (or each that one of several matches does, at once; or sends make's
        process group the signal `matches`) once the run waits, and returns
        what of the run is still running LEFT_LIMIT seconds later (killing it
        then), with what make said. AssertionError if it never got to wait."""
        make = front_door.start(project, run, ALLOW_EXAMPLE_HOST="yes", **settings)
        seen = {}
        try:
            deadline = time.monotonic() + 120
            while not any(self.WAITING[run](args) for _, args in seen.values()):
                need(make.poll() is None, "make ended before its run waited")
                need(time.monotonic() < deadline, "the run did not get to wait within two minutes")
                time.sleep(0.1)
                seen = below(make.pid)
            if isinstance(matches, signal.Signals):
                os.killpg(make.pid, matches)
            else:
                victims = [chosen(seen, each)
                           for each in (matches if isinstance(matches, tuple) else (matches,))]
                need([len(found) for found in victims] == [1] * len(victims),
                     f"{name} among {[' '.join(args) for _, args in seen.values()]}")
                for [pid] in victims:
                    kill_outright(pid, seen[pid][0])
            deadline = time.monotonic() + LEFT_LIMIT
            while still_running(seen) and time.monotonic() < deadline:
                time.sleep(0.1)
            left = still_running(seen)
        finally:
            for pid, (started, _) in (seen or below(make.pid)).items():
                kill_outright(pid, started)
            stdout, stderr = make.communicate(timeout=60)
        return left, stdout + stderr


if __name__ == "__main__":
    unittest.main()
