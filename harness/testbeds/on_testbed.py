"""Runs a job of the Wine harness (tests/e2e) on a 32-bit testbed: the same
job, the same harness and the same settings on each; only the launcher and
how much slower Wine runs there differ."""
import pathlib
import sys

import image as image_module
import job

sys.path.insert(0, str(job.SOURCE_DIR / "tests" / "e2e"))
import reporting  # noqa: E402

HELPERS = ("box_driver", "stand_in_browser")


def settings(testbed, program):
    """The harness's environment in the testbed: 32-bit Wine, limits stretched to the testbed."""
    values = {
        "EXPIRED_E2E_DIR": "/tmp/e2e",
        "EXPIRED_E2E_PROGRAM": job.GUEST_JOB / "programs" / pathlib.Path(program).name,
        "EXPIRED_BOX_DRIVER": job.GUEST_JOB / "helpers" / "box_driver.exe",
        "EXPIRED_STAND_IN_BROWSER": job.GUEST_JOB / "helpers" / "stand_in_browser.exe",
        "EXPIRED_WINE": image_module.WINE32,
        "EXPIRED_WINESERVER": image_module.WINESERVER,
        "EXPIRED_WINEARCH": "win32",
        "EXPIRED_TIME_SCALE": testbed.scale,
        "PYTHONDONTWRITEBYTECODE": "1",
    }
    if testbed.name != "container":
        values["EXPIRED_PREFIX_TEMPLATE"] = image_module.PREFIX_TEMPLATE
    return values


def ran_lines(program, record, verb="ran"):
    """Which file ran where: the lines that make test's summary repeats."""
    return reporting.ran_lines(program, f"32-bit {record['wine']}", f"(testbed: {record['testbed']})", verb)


def run(testbed, image, work_dir, clock, programs, helpers, commands, extra, limit):
    """Prepares the job in work_dir/job (programs: the first is the one under
    test; helpers: the 32-bit box driver and stand-in browser) and runs it."""
    work_dir = pathlib.Path(work_dir)
    job_dir = work_dir / "job"
    job.prepare(job_dir, {"programs": programs, "helpers": helpers}, commands,
                {**settings(testbed, programs[0]), **extra})
    return testbed.run(image, job_dir, work_dir, clock, limit)
