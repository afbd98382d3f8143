#!/usr/bin/python3
"""The end-to-end tests (tests/e2e) on the shipped 32-bit program under real
32-bit Wine, on the testbed chosen for this run (harness/testbeds/choice.py).

    e2e32.py --program EXE --driver EXE --browser EXE --work-dir DIR --testbed-dir DIR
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
import subprocess
import sys

from harness import PROJECT_DIR, progress, summary_files, throwaway_cert
from harness.testbeds import choice, job, on_testbed

# Kept back from CTest's limit for signing and the summary.
RESERVE = 60


def signed_copy(program, folder):
    """The program as `make dist` releases it when signing, with a throwaway certificate."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    password = "testbed-" + os.urandom(8).hex()
    _, pfx = throwaway_cert.make(folder, password)
    env = {**os.environ, "SIGN_CERT": str(pfx), "SIGN_CERT_PASSWORD": password, "ALLOW_EXAMPLE_HOST": "yes"}
    result = subprocess.run(["/usr/bin/python3", str(PROJECT_DIR / "scripts" / "dist.py"), str(program),
                             str(folder / "dist")], env=env, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise job.TestbedError(f"could not make the signed program: {result.stdout}{result.stderr}")
    signed = folder / "dist" / program.name
    if signed.read_bytes() == program.read_bytes():
        raise job.TestbedError("the signed program is the same as the unsigned one")
    return signed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--program", "--driver", "--browser", "--work-dir", "--testbed-dir"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    parser.add_argument("--signed", action="store_true")
    parser.add_argument("--classes", default="")
    args = parser.parse_args()
    progress.stop_on_signals()
    limit = float(os.environ["EXPIRED_TEST_TIMEOUT"]) - RESERVE
    clock = progress.Clock("testbed")
    try:
        testbed, record, image = choice.recorded(args.testbed_dir)
        program = args.program
        if not program.is_file():
            raise job.TestbedError(f"{program} does not exist; build it first (make test builds everything)")
        if args.signed:
            program = signed_copy(program, args.work_dir / "signing")
        print("\n".join(on_testbed.ran_lines(program, record, "running")), flush=True)
        commands = on_testbed.stage_commands(name for name in args.classes.split(",") if name)
        run = on_testbed.run(testbed, image, args.work_dir, clock, [program], [args.driver, args.browser],
                             commands, {"EXPIRED_DOWNLOAD_HOST": os.environ["EXPIRED_DOWNLOAD_HOST"]}, limit)
    except job.TestbedError as error:
        sys.exit(f"testbed: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit("testbed: interrupted; the testbed was stopped")
    verdict = "passed" if run.exit_code == 0 else f"FAILED (exit code {run.exit_code})"
    summary = "\n".join(on_testbed.ran_lines(program, record)) + f": {verdict} in {run.seconds:.0f} s"
    summary_files.ran(args.work_dir).write_text(summary + "\n")
    print(summary, flush=True)
    sys.exit(0 if run.exit_code == 0 else 1)


if __name__ == "__main__":
    main()
