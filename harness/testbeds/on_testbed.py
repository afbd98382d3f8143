"""Runs a job of the Wine harness on a 32-bit testbed: the same job, the same
harness and the same settings on each; only the launcher and what it
declares (testbed.py) differ."""
import dataclasses
import pathlib

from ..wine import reporting, wine_prefix
from . import job

PROGRAMS = "programs"
HELPERS = "helpers"


def guest_program(program):
    """Where a program handed to run() is in the guest."""
    return job.GUEST_JOB / PROGRAMS / pathlib.Path(program).name


def settings(testbed, program):
    """The harness's environment in the testbed: 32-bit Wine, with the testbed's
    ready prefix if it has one, and limits stretched to the testbed."""
    wine = dataclasses.replace(wine_prefix.WINE32, prefix_template=testbed.ready_prefix)
    return {
        "EXPIRED_E2E_DIR": "/tmp/e2e",
        "EXPIRED_E2E_PROGRAM": guest_program(program),
        "EXPIRED_BOX_DRIVER": job.GUEST_JOB / HELPERS / "box_driver.exe",
        "EXPIRED_STAND_IN_BROWSER": job.GUEST_JOB / HELPERS / "stand_in_browser.exe",
        **wine.variables(),
        "EXPIRED_TIME_SCALE": testbed.time_scale,
    }


def stage_commands(classes=()):
    """The job's commands that run the end-to-end stage (of these classes only, if any are given)."""
    return " ".join(["exec python3 -m harness.wine.stage", *classes])


def ran_lines(program, record, verb="ran"):
    """Which file ran where: the lines that make test's summary repeats."""
    return reporting.ran_lines(program, f"32-bit {record['wine']}", f"(testbed: {record['testbed']})", verb)


def run(testbed, image, work_dir, clock, programs, helpers, commands, extra, limit):
    """Prepares the job in work_dir/job (programs: the first is the one under
    test; helpers: the 32-bit box driver and stand-in browser) and runs it."""
    work_dir = pathlib.Path(work_dir)
    job_dir = work_dir / "job"
    job.prepare(job_dir, {PROGRAMS: programs, HELPERS: helpers}, commands,
                {**settings(testbed, programs[0]), **extra})
    return testbed.run(image, job_dir, work_dir, clock, limit)
