"""Jobs for the test VM that run the Wine harness (tests/e2e) on the 32-bit
program: the end-to-end tests, a picture of the notice, the benchmark's
timings. A job folder holds the harness and its helpers as they are in this
checkout, the 32-bit box driver and stand-in browser, the programs and a
job.sh; what the job writes under /mnt/job/out comes back with read_back()."""
import pathlib
import shlex
import shutil

import vm_image
import vm_runner

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
GUEST_JOB = pathlib.PurePosixPath("/mnt/job")

# Under emulation Wine runs many times slower than on the host: the harness's
# limits are stretched by this much, and a test class gets CLASS_BUDGET
# seconds. A whole job gets at most JOB_LIMIT; the CTest limits of the VM
# tests are longer still.
TIME_SCALE = 6
CLASS_BUDGET = 900
JOB_LIMIT = 2400
BOOT_LIMIT = 300


def helpers(win32_dir):
    folder = pathlib.Path(win32_dir) / "tests" / "e2e" / "driver"
    return [folder / "box_driver.exe", folder / "stand_in_browser.exe"]


def guest_settings(program_name):
    """The harness's environment in the VM: 32-bit Wine, the ready-made prefix, stretched limits."""
    return {
        "EXPIRED_E2E_DIR": "/tmp/e2e",
        "EXPIRED_E2E_PROGRAM": str(GUEST_JOB / "programs" / program_name),
        "EXPIRED_BOX_DRIVER": str(GUEST_JOB / "helpers" / "box_driver.exe"),
        "EXPIRED_STAND_IN_BROWSER": str(GUEST_JOB / "helpers" / "stand_in_browser.exe"),
        "EXPIRED_WINE": "/usr/lib/wine/wine",
        "EXPIRED_WINESERVER": "/usr/lib/wine/wineserver64",
        "EXPIRED_WINEARCH": "win32",
        "EXPIRED_TIME_SCALE": str(TIME_SCALE),
        "EXPIRED_TEST_TIMEOUT": str(CLASS_BUDGET),
        "EXPIRED_PREFIX_TEMPLATE": vm_image.PREFIX_TEMPLATE,
        "PYTHONDONTWRITEBYTECODE": "1",
        "HOME": "/root",
    }


def prepare(job_dir, programs, win32_dir, commands, settings):
    """Fills job_dir: the harness, the helpers, `programs` (paths, kept under their
    own names) and a job.sh that exports `settings` and runs `commands` (shell text)
    from the harness's folder."""
    job_dir = pathlib.Path(job_dir)
    shutil.rmtree(job_dir, ignore_errors=True)
    ignore = shutil.ignore_patterns("driver", "__pycache__")
    for folder in ("e2e", "support", "bench"):
        shutil.copytree(SOURCE_DIR / "tests" / folder, job_dir / folder, ignore=ignore)
    for name, files in (("programs", programs), ("helpers", helpers(win32_dir))):
        (job_dir / name).mkdir()
        for path in files:
            if not pathlib.Path(path).is_file():
                raise vm_runner.VmError(f"{path} does not exist; build it first (make test builds everything)")
            shutil.copyfile(path, job_dir / name / pathlib.Path(path).name)
    (job_dir / "out").mkdir()
    exports = "\n".join(f"export {name}={shlex.quote(value)}" for name, value in settings.items())
    (job_dir / "job.sh").write_text(f"{exports}\ncd {GUEST_JOB / 'e2e'}\n{commands}\n")


def require_image():
    image = vm_image.image_dir()
    if not vm_image.is_complete(image):
        raise vm_runner.VmError(f"no VM image at {image}; `make vm-image` builds it (make test does too)")
    return image


def run(job_dir, work_dir, label):
    """Boots the VM on the job and returns its JobRun."""
    return vm_runner.run_job(require_image(), job_dir, work_dir, clock=vm_runner.Clock(label),
                             boot_timeout=BOOT_LIMIT, job_timeout=JOB_LIMIT)


def read_back(run, name, host_path):
    """Copies /mnt/job/out/<name> that the job wrote to host_path; False if it wrote none."""
    return vm_runner.read_back(run.job_disk, f"/out/{name}", host_path)
