"""Runs a job of the Wine harness on the chosen 32-bit testbed: the same job,
the same harness and the same settings on each; only the launcher and what it
declares (testbed.py) differ. The 32-bit stage's runs, make run32, make bench
and make testbed-shell all run their jobs through run(), and say what stopped
them in one line through said_in_one_line()."""
import contextlib
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys

from .. import PROJECT_DIR, environment, progress, throwaway_cert
from ..wine import reporting, wine_prefix
from . import choice, image as image_module, job

PROGRAMS = "programs"
HELPERS = "helpers"


@dataclasses.dataclass(frozen=True)
class Variant:
    """One run of the 32-bit stage: which program (the shipped one, or a copy
    signed as make dist signs it), which classes of the stage (all, if none),
    and how many seconds it usually takes on the emulated testbed (CTest runs
    the longest first, so that the others fill the other core meanwhile)."""
    name: str
    signed: bool = False
    classes: tuple = ()
    usual: float = 0

    def options(self):
        """What the stage's runner (tests/testbed/e2e32.py) is told beyond the files."""
        return [*(["--signed"] if self.signed else []), *(["--classes", ",".join(self.classes)] if self.classes else [])]


# The 32-bit stage's runs: the shipped program through every class, and a
# signed copy through the one class that a signature could break (the box
# answered every way).
VARIANTS = [Variant("program", usual=240), Variant("signed", signed=True, classes=("Answers",), usual=80)]


# The files every job of the harness needs, as the tools that run one take them.
FILE_OPTIONS = ("--program", "--driver", "--slow-browser")


def file_options(parser, *more):
    """Adds the options of a tool that runs a job of the harness on a testbed: the shipped
    program, the 32-bit box driver and slow browser, and `more` (each a path, all required)."""
    for option in (*FILE_OPTIONS, *more):
        parser.add_argument(option, required=True, type=pathlib.Path)


def guest_program(program):
    """Where a program handed to run() is in the guest."""
    return job.GUEST_JOB / PROGRAMS / pathlib.Path(program).name


def settings(testbed, program, time_scale=None):
    """The harness's environment in the testbed: 32-bit Wine, with the ready
    prefix that every testbed keeps (taken, not copied, where each run has its
    own copy of the image), and limits stretched to the testbed (or by
    `time_scale`, where it is reached nested)."""
    wine = dataclasses.replace(wine_prefix.WINE32, prefix_template=str(job.READY_PREFIX),
                               take_template=testbed.own_copy)
    return {
        environment.E2E_DIR.name: "/tmp/e2e",
        environment.E2E_PROGRAM.name: guest_program(program),
        environment.BOX_DRIVER.name: job.GUEST_JOB / HELPERS / "box_driver.exe",
        environment.SLOW_BROWSER.name: job.GUEST_JOB / HELPERS / "slow_browser.exe",
        **wine.variables(),
        environment.TIME_SCALE.name: time_scale or testbed.time_scale,
    }


def stage_commands(classes=()):
    """The job's commands that run the end-to-end stage (of these classes only, if any are given)."""
    return " ".join(["cd tests/e2e && exec python3 stage.py", *classes])


def ran_lines(program, record, verb="ran"):
    """Which file ran where: the lines that make test's summary repeats."""
    return reporting.ran_lines(program, f"32-bit {record['wine']}", f"(testbed: {record['testbed']})", verb)


def prepare(testbed, job_dir, programs, helpers, commands, extra, time_scale=None):
    """Fills job_dir with a job of the harness for the testbed (programs: the
    first is the one under test; helpers: the 32-bit box driver and slow browser)."""
    job.prepare(job_dir, {PROGRAMS: programs, HELPERS: helpers}, commands,
                {**settings(testbed, programs[0], time_scale), **extra})


def run(chosen, work_dir, clock, programs, helpers, commands, limit, extra=None, *, interactive=False,
        stdin_to=None, state=None):
    """Prepares a job of the harness in work_dir/job and runs it on the chosen
    testbed (choice.Chosen) within `limit` seconds. stdin_to: a file of the job
    that this process's standard input is copied to; state: where the testbed
    keeps the run's state (by default, a kept run's own)."""
    work_dir = pathlib.Path(work_dir)
    job_dir = work_dir / "job"
    prepare(chosen.testbed, job_dir, programs, helpers, commands, extra or {})
    if stdin_to:
        with open(job_dir / stdin_to, "wb") as copy:
            shutil.copyfileobj(sys.stdin.buffer, copy)
    return chosen.testbed.run(chosen.image, job_dir, work_dir, clock, limit, interactive=interactive,
                              state=state or chosen.state)


@contextlib.contextmanager
def said_in_one_line(label, on_failure=lambda: None):
    """Ends this process with one line that starts with `label` if the testbed,
    the image or a setting stops it (after on_failure()), or a signal does."""
    try:
        yield
    except (choice.NoTestbed, job.TestbedError, image_module.ImageError, reporting.HarnessError, OSError) as error:
        on_failure()
        sys.exit(f"{label}: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit(f"{label}: interrupted; the testbed was stopped")


def signed_copy(program, folder):
    """The program as `make dist` releases it when signing, with a throwaway certificate."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    password = "testbed-" + os.urandom(8).hex()
    _, pfx = throwaway_cert.make(folder, password)
    env = {**{name: value for name, value in os.environ.items() if not name.startswith(("SIGN_", "DIST_"))},
           "SIGN_CERT": str(pfx), "SIGN_CERT_PASSWORD": password, "ALLOW_EXAMPLE_HOST": "yes",
           "PYTHONPATH": str(PROJECT_DIR)}
    # The icon its build took: the build tree's copy, for the release's record.
    icon = program.parent.parent / "generated" / "app.ico"
    result = subprocess.run(["/usr/bin/python3", str(PROJECT_DIR / "scripts" / "dist.py"), str(program), str(icon),
                             str(folder / "dist")], env=env, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise job.TestbedError(f"could not make the signed program: {result.stdout}{result.stderr}")
    signed = folder / "dist" / program.name
    if signed.read_bytes() == program.read_bytes():
        raise job.TestbedError("the signed program is the same as the unsigned one")
    return signed


def variant_program(variant, program, work_dir):
    """The program that a run of the variant tests: the shipped one, or a signed copy made in work_dir."""
    return signed_copy(pathlib.Path(program), pathlib.Path(work_dir) / "signing") if variant.signed else program
