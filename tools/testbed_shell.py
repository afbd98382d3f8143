"""make testbed-shell: a shell on a 32-bit testbed, with the image, the job
folder (the shipped program and the 32-bit helpers), a Wine prefix and a
display ready, as the end-to-end stage has them (harness/testbeds/shell.py).

    python3 -m tools.testbed_shell --program EXE --driver EXE --slow-browser EXE --work-dir DIR

The testbed is the one TESTBED chooses; with TESTBED_KEPT naming a folder
that a failed 32-bit run kept (TESTBED_KEEP=yes), it is that run's testbed,
as that run left it. From a terminal the shell is interactive; otherwise it
reads its commands from standard input and shows their output. Its last line
gives the shell's exit code, which is also this command's.
"""
import argparse
import os
import pathlib
import shutil
import sys

from harness import progress
from harness.testbeds import choice, image as image_module, job, keep, on_testbed

KEPT_SETTING = "TESTBED_KEPT"
COMMANDS = "commands.sh"


def kept_testbed(folder):
    """The testbed, image and state of a kept run, from its record (keep.py)."""
    record = keep.read(folder)
    return choice.BY_NAME[record["testbed"]], image_module.Image(), pathlib.Path(folder) / keep.STATE


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--program", "--driver", "--slow-browser", "--work-dir"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    args = parser.parse_args()
    progress.stop_on_signals()
    clock = progress.Clock("testbed-shell")
    interactive = sys.stdin.isatty()
    kept = os.environ.get(KEPT_SETTING, "")
    try:
        if kept:
            testbed, image, state = kept_testbed(kept)
            clock.log(f"a shell on the {testbed.name} testbed kept in {kept}")
        else:
            choice.select(args.work_dir, clock)
            testbed, _, image = choice.recorded(args.work_dir)
            state = None
        job_dir = args.work_dir / "job"
        commands = "exec python3 -m harness.testbeds.shell" + ("" if interactive else f" ./{COMMANDS}")
        on_testbed.prepare(testbed, job_dir, [args.program], [args.driver, args.slow_browser], commands,
                           {"EXPIRED_DOWNLOAD_HOST": os.environ.get("EXPIRED_DOWNLOAD_HOST", "")})
        if not interactive:
            with open(job_dir / COMMANDS, "wb") as script:
                shutil.copyfileobj(sys.stdin.buffer, script)
        run = testbed.run(image, job_dir, args.work_dir, clock, job.SHELL_LIMIT, interactive=interactive,
                          state=state)
    except (choice.NoTestbed, job.TestbedError, image_module.ImageError, OSError) as error:
        sys.exit(f"testbed-shell: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit("testbed-shell: interrupted; the testbed was stopped")
    print(f"testbed-shell: the shell on the {testbed.name} testbed ended with exit code {run.exit_code}")
    sys.exit(min(run.exit_code, 255))


if __name__ == "__main__":
    main()
