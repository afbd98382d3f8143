"""make run32: the shipped 32-bit program under 32-bit Wine on the testbed
that this machine proves it can use (TESTBED): a picture of its notice is
saved, and the notice is answered with Cancel.

    python3 -m tools.notice32 --program EXE --driver EXE --slow-browser EXE --work-dir DIR --picture PNG
"""
import argparse
import shutil
import sys

from harness import environment, limits, progress
from harness.testbeds import choice, job, on_testbed

PICTURE = "notice.png"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    on_testbed.file_options(parser, "--work-dir", "--picture")
    args = parser.parse_args()
    progress.stop_on_signals()
    clock = progress.Clock("run32")
    with on_testbed.said_in_one_line("run32"):
        if not args.program.is_file():
            raise job.TestbedError(f"{args.program} does not exist; build it first")
        chosen = choice.select(args.work_dir, clock)
        print("\n".join(on_testbed.ran_lines(args.program, chosen.record, "run32: running")), flush=True)
        commands = (f"exec python3 -m tools.run_notice --work-dir /tmp/run --program \"${environment.E2E_PROGRAM.name}\" "
                    f"--driver \"${environment.BOX_DRIVER.name}\" --picture {job.GUEST_OUT / PICTURE}")
        run = on_testbed.run(chosen, args.work_dir, clock, [args.program], [args.driver, args.slow_browser], commands,
                             limits.RUN32.seconds)
    picture = run.out / PICTURE
    if run.exit_code != 0 or not picture.is_file():
        sys.exit(f"run32: the run on the testbed failed (exit code {run.exit_code})"
                 + ("" if run.exit_code else "; it saved no picture"))
    shutil.copyfile(picture, args.picture)
    print(f"run32: picture of the 32-bit program's notice: {args.picture.resolve()}")


if __name__ == "__main__":
    main()
