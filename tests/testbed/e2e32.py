#!/usr/bin/python3
"""The end-to-end tests (tests/e2e) on the shipped 32-bit program under real
32-bit Wine, on the testbed chosen for this run (harness/testbeds/choice.py).

    e2e32.py --program EXE --driver EXE --slow-browser EXE --work-dir DIR --testbed-dir DIR
             [--signed] [--classes NAME,...]

--signed runs the program as `make dist` releases it, signed with a throwaway
certificate made for this run. The output is shown as it comes; the first and
last lines say which file ran (path and SHA-256), under which Wine, on which
testbed; the last is also kept in WORK_DIR for make test's summary
(harness/summary_files.py). Its limit is CTest's (EXPIRED_TEST_TIMEOUT).
"""
import argparse
import os
import pathlib
import shutil
import sys

from harness import progress, summary_files
from harness.testbeds import choice, job, keep, on_testbed

# Kept back from CTest's limit for signing and the summary.
RESERVE = 60


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--program", "--driver", "--slow-browser", "--work-dir", "--testbed-dir"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    parser.add_argument("--signed", action="store_true")
    parser.add_argument("--classes", default="")
    args = parser.parse_args()
    progress.stop_on_signals()
    limit = float(os.environ["EXPIRED_TEST_TIMEOUT"]) - RESERVE
    clock = progress.Clock("testbed")
    state = None
    try:
        testbed, record, image = choice.recorded(args.testbed_dir)
        program = args.program
        if not program.is_file():
            raise job.TestbedError(f"{program} does not exist; build it first (make test builds everything)")
        program = on_testbed.variant_program(on_testbed.Variant(args.work_dir.name, args.signed), program,
                                             args.work_dir)
        state = keep.state_folder(args.work_dir)
        print("\n".join(on_testbed.ran_lines(program, record, "running")), flush=True)
        commands = on_testbed.stage_commands(name for name in args.classes.split(",") if name)
        run = on_testbed.run(testbed, image, args.work_dir, clock, [program], [args.driver, args.slow_browser],
                             commands, {"EXPIRED_DOWNLOAD_HOST": os.environ["EXPIRED_DOWNLOAD_HOST"]}, limit,
                             state=state)
    except job.TestbedError as error:
        kept(args.work_dir, record, state)
        sys.exit(f"testbed: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit("testbed: interrupted; the testbed was stopped")
    verdict = "passed" if run.exit_code == 0 else f"FAILED (exit code {run.exit_code})"
    summary = "\n".join(on_testbed.ran_lines(program, record)) + f": {verdict} in {run.seconds:.0f} s"
    summary_files.ran(args.work_dir).write_text(summary + "\n")
    print(summary, flush=True)
    if run.exit_code != 0:
        kept(args.work_dir, record, state)
    elif state is not None:
        shutil.rmtree(state, ignore_errors=True)
    sys.exit(0 if run.exit_code == 0 else 1)


def kept(work_dir, record, state):
    """Keeps a failed run's testbed, if TESTBED_KEEP asks for it, and says where and how to look at it."""
    if state is None:
        return
    folder = keep.keep(work_dir, record["testbed"], work_dir.name, leave=[summary_files.RAN])
    print(f"testbed: the failed run's testbed is kept in {folder}; a shell on it: {keep.how_to_open(folder)}",
          flush=True)


if __name__ == "__main__":
    main()
