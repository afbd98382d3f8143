"""A job: what every testbed runs, the same on each.

A job is a folder laid out as the project is, with its Python side as it is
in this checkout (harness/, tests/e2e, tools/), and besides: the 32-bit
helpers, the programs, a job.sh and an empty out/. A testbed shows it to the
guest at GUEST_JOB, runs job.sh there in ENVIRONMENT (job.sh gives the job
its budget in EXPIRED_JOB_BUDGET and puts its folder on PYTHONPATH), shows its
output as it comes, and hands back its exit code and what it wrote to out/
(run.out on this side).
"""
import compileall
import os
import pathlib
import py_compile
import shlex
import shutil
import time

from .. import PROJECT_DIR, environment, limits
from ..lines import Lines
from ..wine import wine_prefix
from . import rootfs

GUEST_JOB = pathlib.PurePosixPath("/mnt/job")
SCRIPT = "job.sh"
# The folder in a job that it writes what it hands back to.
OUT = "out"
# A mark in a job's folder, for the testbeds that need it: the job is an interactive shell.
INTERACTIVE = "interactive"
BUDGET = "budget"
GUEST_OUT = GUEST_JOB / OUT
# What a job's folder holds of the project: the Python files of these folders.
PYTHON_SIDE = ("harness", "tests/e2e", "tools")
# The environment that job.sh starts with, on every testbed.
ENVIRONMENT = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": "/tmp/home", "LANG": "C.UTF-8",
               "USER": "root"}
# The ready 32-bit prefix that every run copies, where each testbed keeps it,
# made once by the job of make_prefix_commands(), which says so with
# PREFIX_MADE and the Wine version.
READY_PREFIX = pathlib.PurePosixPath(rootfs.TESTBEDS_FOLDER) / "wine-prefix"
PREFIX_MADE = "prefix made with "


class TestbedError(Exception):
    """The testbed could not run the job: it did not start, or the job did not end in time."""


class JobRun:
    """How a job ended: its exit code, its output lines, the folder with what it wrote, its time."""

    def __init__(self, exit_code, lines, out, seconds):
        self.exit_code = exit_code
        self.lines = lines
        self.out = out
        self.seconds = seconds


def python_files_only(folder, names):
    """copytree's ignore: everything but Python files and folders (the C++ sources and caches stay behind)."""
    return [name for name in names if name == "__pycache__"
            or not (name.endswith(".py") or os.path.isdir(os.path.join(folder, name)))]


def prepare(job_dir, files, commands, settings):
    """Fills job_dir: the project's Python side, `files` ({folder name: [paths]},
    each kept under its own name), and a job.sh that exports `settings` and
    runs `commands` (shell text) from the job's folder."""
    job_dir = pathlib.Path(job_dir)
    shutil.rmtree(job_dir, ignore_errors=True)
    for folder in PYTHON_SIDE:
        shutil.copytree(PROJECT_DIR / folder, job_dir / folder, ignore=python_files_only)
        # Compiled here, once: a testbed's Python, which writes no bytecode of its
        # own there, would compile every module again in each process, and in an
        # emulated VM that takes half a second a process. (A testbed whose Python
        # is another version than this one's looks for other files, and compiles.)
        compileall.compile_dir(job_dir / folder, quiet=1, workers=1,
                               invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    for name, paths in files.items():
        (job_dir / name).mkdir()
        for path in paths:
            if not pathlib.Path(path).is_file():
                raise TestbedError(f"{path} does not exist; build it first (make test builds everything)")
            shutil.copyfile(path, job_dir / name / pathlib.Path(path).name)
    (job_dir / OUT).mkdir()
    settings = {"PYTHONDONTWRITEBYTECODE": "1", **settings}
    exports = "\n".join(f"export {name}={shlex.quote(str(value))}" for name, value in settings.items())
    (job_dir / SCRIPT).write_text(f"cd \"$(dirname \"$0\")\"\nexport PYTHONPATH=\"$PWD\" "
                                  f"{environment.JOB_BUDGET.name}=\"$(cat {BUDGET})\"\n{exports}\n{commands}\n")


def set_budget(job_dir, seconds):
    """The job's own limit, which job.sh hands to what it runs: a testbed sets
    it just before the start, from what is left of its own limit."""
    (pathlib.Path(job_dir) / BUDGET).write_text(f"{int(seconds)}\n")


class Follower:
    """Shows a job's output line by line as it arrives, with the stage it is in
    and a limit per stage; a quiet spell is reported every limits.QUIET_REPORT s."""

    def __init__(self, clock, stage, limit, usual=None, heartbeat=True):
        self.heartbeat = heartbeat
        self.clock = clock
        self.lines = []
        self.split = Lines()
        self.last_news = time.monotonic()
        self.enter(stage, limit, usual)

    def enter(self, stage, limit, usual=None):
        """A new stage with its limit, and how long it usually takes, if known."""
        self.stage, self.limit, self.usual, self.deadline = stage, limit, usual, time.monotonic() + limit

    def overrun(self, what):
        """The message for the stage having passed its limit, so that `what` was stopped."""
        usual = f"; it usually takes about {self.usual:.0f} s here" if self.usual else ""
        return f"stage {self.stage}: no end within {self.limit:.0f} s (its limit{usual}), so {what} was stopped"

    def feed(self, chunk, ended=False):
        """Takes new bytes (the last ones, if `ended`); returns the complete lines among them."""
        complete = self.split.feed(chunk) + (self.split.rest() if ended else [])
        if complete:
            self.last_news = time.monotonic()
        return complete

    def show(self, line):
        self.lines.append(line)
        self.clock.log(f"| {line}")

    def overdue(self):
        """True once the stage's limit has passed; says so now and then while it is quiet."""
        now = time.monotonic()
        if now > self.deadline:
            return True
        if self.heartbeat and now - self.last_news > limits.QUIET_REPORT:
            self.clock.log(f"still in stage {self.stage}, nothing new for {int(now - self.last_news)} s "
                           f"(limit {int(self.deadline - now)} s from now)")
            self.last_news = now
        return False

    def tail(self, count=25):
        return "\n".join("    " + line for line in self.lines[-count:])


def make_prefix_commands(scale):
    """The job that makes the ready prefix: the harness makes it as it makes its
    own, within the job's budget."""
    return (f"mkdir -p {READY_PREFIX.parent} && exec python3 -m tools.make_prefix --arch {wine_prefix.WINE32.arch} "
            f"--time-scale {scale} {READY_PREFIX}")


def prefix_made_by(run):
    """The Wine that made the ready prefix, as the job of make_prefix_commands() said."""
    if run.exit_code != 0:
        raise TestbedError(f"the job that makes the ready prefix failed (exit code {run.exit_code})")
    made = [line for line in run.lines if line.startswith(PREFIX_MADE)]
    if not made:
        raise TestbedError("the job that makes the ready prefix did not say which Wine made it")
    return made[-1][len(PREFIX_MADE):]
