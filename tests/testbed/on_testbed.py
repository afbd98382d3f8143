"""Runs a job of the Wine harness (tests/e2e) on a 32-bit testbed: the same
job, the same harness and the same settings on each; only the launcher and
how much slower Wine runs there differ."""
import hashlib
import pathlib

import image as image_module
import job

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


def ran_line(program, record):
    """Which file ran where: the line that make test's summary repeats."""
    digest = hashlib.sha256(pathlib.Path(program).read_bytes()).hexdigest()
    return f"ran {program}, SHA-256 {digest}, under 32-bit {record['wine']} (testbed: {record['testbed']})"


def run(testbed, image, work_dir, clock, programs, helpers, commands, extra, limit):
    """Prepares the job in work_dir/job (programs: the first is the one under
    test; helpers: the 32-bit box driver and stand-in browser) and runs it."""
    work_dir = pathlib.Path(work_dir)
    job_dir = work_dir / "job"
    job.prepare(job_dir, {"programs": programs, "helpers": helpers}, commands,
                {**settings(testbed, programs[0]), **extra})
    return testbed.run(image, job_dir, work_dir, clock, limit)
