"""Stopping make stops the whole step that it runs, however the stop comes
and however deep the step's processes are, and so does killing outright any
process of it: a table of signals, on a small Makefile whose one step runs its
recipe the way the project's Makefile does (under scripts/guard.py) and
starts processes that detach from their parents or ignore SIGTERM."""
import os
import pathlib
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from harness import processes
from harness.processes import naming

GUARD = pathlib.Path(os.environ["EXPIRED_SOURCE_DIR"]) / "scripts" / "guard.py"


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
    """Whether a command line is the guard's (keeper=False) or its keeper's,
    however it was started (python3 -m scripts.guard, or by its path)."""
    def matches(args):
        start = 3 if args[1:3] == ["-m", "scripts.guard"] else 2 if args[1:2] == [str(GUARD)] else None
        return start is not None and (args[start:start + 1] == ["--keeper"]) == keeper
    return matches


def below(pid):
    """{pid: (start time, command line)} of the process and of every process below it."""
    found = {each: (processes.start_time(each), processes.command_line(each))
             for each in [pid, *processes.descendants(pid)]}
    # Read again: a PID that ended and was reused meanwhile is not below `pid` now.
    return {each: found[each] for each in [pid, *processes.descendants(pid)] if each in found and found[each][0]}


def kill_outright(pid, started):
    """SIGKILL for the process, if it is still the one that started at `started`."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return
    try:
        if processes.start_time(pid) == started:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    finally:
        os.close(pidfd)


def default_signals():
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


class StoppingMake(unittest.TestCase):
    CASES = [
        # (what happens, whom the signal goes to (make, its process group, or the process whose
        #  command line matches), the signal, whether a process ignores SIGTERM)
        ("timeout or CI cancels make", "make", signal.SIGTERM, True),
        ("a kill -HUP of make alone", "make", signal.SIGHUP, False),
        ("Ctrl-C at the terminal", "group", signal.SIGINT, False),
        ("make is killed outright", "make", signal.SIGKILL, False),
        ("the guard is killed outright", guard_process(keeper=False), signal.SIGKILL, False),
        ("the keeper is killed outright", guard_process(keeper=True), signal.SIGKILL, False),
        ("the step's shell is killed outright", lambda args: args == ["sh", "step.sh"], signal.SIGKILL, True),
    ]

    def test_every_process_of_the_step_stops_within_seconds(self):
        for name, whom, signum, stubborn in self.CASES:
            with self.subTest(name):
                marker = f"guard-test-{uuid.uuid4().hex}"
                self.assertEqual(self.stop_make(marker, whom, signum, stubborn), [])

    def stop_make(self, marker, whom, signum, stubborn, guard=True, wait=20):
        """Starts the step, stops make as the case says, and returns what of
        the step is still running `wait` seconds later (killing it then)."""
        with tempfile.TemporaryDirectory() as folder:
            (pathlib.Path(folder) / "step.sh").write_text(step(marker, stubborn) + "\n")
            # The guard's path reaches the recipe through the environment, as the
            # project's Makefile hands over paths, so any character in it arrives intact.
            recipe = 'exec /usr/bin/python3 "$$EXPIRED_GUARD" sh step.sh' if guard else "sh step.sh"
            (pathlib.Path(folder) / "Makefile").write_text(f"step:\n\t@{recipe}\n")
            make = subprocess.Popen(["make", "-s"], cwd=folder, preexec_fn=default_signals,
                                    env=dict(os.environ, EXPIRED_GUARD=str(GUARD)),
                                    start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 30
                while len(naming(marker)) < 4 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(len(naming(marker)), 4, "the step did not start its processes")
                if whom == "group":
                    os.killpg(make.pid, signum)
                elif whom == "make":
                    make.send_signal(signum)
                else:
                    seen = below(make.pid)
                    pids = [pid for pid, (_, args) in seen.items() if whom(args)]
                    self.assertEqual(len(pids), 1, [" ".join(args) for _, args in seen.values()])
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


if __name__ == "__main__":
    unittest.main()
