#!/usr/bin/python3
"""The end-to-end tests (tests/e2e) on the shipped 32-bit program under real
32-bit Wine, on the testbed chosen for this run (harness/testbeds/choice.py).

    e2e32.py --program EXE --driver EXE --slow-browser EXE --work-dir DIR --testbed-dir DIR
             [--signed] [--classes NAME,...]

--signed runs the program as `make dist` releases it, signed with a throwaway
certificate made for this run. The output is shown as it comes; the first and
last lines say which file ran (path and SHA-256), under which Wine, on which
testbed; the last is also kept in WORK_DIR for make test's summary
(harness/summary_files.py). Its limit is CTest's (EXPIRED_TEST_TIMEOUT). With
TESTBED_KEEP=yes, a failed run's testbed is kept (harness/testbeds/keep.py).
"""
import argparse
import shutil
import sys
import time

from harness import environment, limits, progress, summary_files
from harness.testbeds import choice, job, keep, on_testbed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    on_testbed.file_options(parser, "--work-dir", "--testbed-dir")
    parser.add_argument("--signed", action="store_true")
    parser.add_argument("--classes", default="")
    args = parser.parse_args()
    progress.stop_on_signals()
    clock = progress.Clock("testbed")
    chosen = state = None

    def keep_it():
        if chosen and state:
            kept(args.work_dir, chosen.record, state)

    with on_testbed.said_in_one_line("testbed", on_failure=keep_it):
        # Whatever comes before the run (the image's check, the signing) is counted in CTest's limit too.
        deadline = time.monotonic() + environment.TEST_TIMEOUT.number() - limits.JOB_SPARE
        state = keep.state_folder(args.work_dir)
        chosen = choice.recorded(args.testbed_dir)
        program = args.program
        if not program.is_file():
            raise job.TestbedError(f"{program} does not exist; build it first (make test builds everything)")
        program = on_testbed.variant_program(on_testbed.Variant(args.work_dir.name, args.signed), program,
                                             args.work_dir)
        print("\n".join(on_testbed.ran_lines(program, chosen.record, "running")), flush=True)
        commands = on_testbed.stage_commands(name for name in args.classes.split(",") if name)
        run = on_testbed.run(chosen, args.work_dir, clock, [program], [args.driver, args.slow_browser], commands,
                             deadline - time.monotonic(),
                             {environment.DOWNLOAD_HOST.name: environment.DOWNLOAD_HOST.required()}, state=state)
    verdict = "passed" if run.exit_code == 0 else f"FAILED (exit code {run.exit_code})"
    summary = "\n".join(on_testbed.ran_lines(program, chosen.record)) + f": {verdict} in {run.seconds:.0f} s"
    summary_files.ran(args.work_dir).write_text(summary + "\n")
    print(summary, flush=True)
    if run.exit_code != 0:
        keep_it()
    elif state is not None:
        shutil.rmtree(state, ignore_errors=True)
    sys.exit(0 if run.exit_code == 0 else 1)


def kept(work_dir, record, state):
    """Keeps a failed run's testbed, and says where and how to look at it."""
    folder = keep.keep(work_dir, record["testbed"], work_dir.name, leave=[summary_files.RAN])
    print(f"testbed: the failed run's testbed is kept in {folder}; a shell on it: {keep.how_to_open(folder)}",
          flush=True)


if __name__ == "__main__":
    main()
