#!/usr/bin/python3
"""The end-to-end tests (tests/e2e) on the shipped 32-bit program under real
32-bit Wine, on the testbed chosen for this run (testbeds.py).

    e2e32.py --program EXE --driver EXE --browser EXE --work-dir DIR --testbed-dir DIR
             [--signed] [--classes NAME,...]

--signed runs the program as `make dist` releases it, signed with a throwaway
certificate made for this run. The output is shown as it comes; the first and
last lines say which file ran (path and SHA-256), under which Wine, on which
testbed; the last is also kept in WORK_DIR/ran.txt for make test's summary.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys

import job
import on_testbed
import progress
import testbeds

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import throwaway_cert  # noqa: E402

# Kept back from CTest's limit for signing and the summary.
RESERVE = 60


def signed_copy(program, folder):
    """The program as `make dist` releases it when signing, with a throwaway certificate."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    password = "testbed-" + os.urandom(8).hex()
    _, pfx = throwaway_cert.make(folder, password)
    env = {**os.environ, "SIGN_CERT": str(pfx), "SIGN_CERT_PASSWORD": password, "ALLOW_EXAMPLE_HOST": "yes"}
    result = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "scripts" / "dist.py"), str(program),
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
    limit = float(os.environ.get("EXPIRED_TEST_TIMEOUT", 3000)) - RESERVE
    clock = progress.Clock("testbed")
    try:
        testbed, record, image = testbeds.recorded(args.testbed_dir)
        program = args.program
        if not program.is_file():
            raise job.TestbedError(f"{program} does not exist; build it first (make test builds everything)")
        if args.signed:
            program = signed_copy(program, args.work_dir / "signing")
        print("\n".join(on_testbed.ran_lines(program, record, "running")), flush=True)
        commands = f"exec python3 e2e_stage.py {args.classes.replace(',', ' ')}"
        run = on_testbed.run(testbed, image, args.work_dir, clock, [program], [args.driver, args.browser],
                             commands, {"EXPIRED_DOWNLOAD_HOST": os.environ["EXPIRED_DOWNLOAD_HOST"]}, limit)
    except job.TestbedError as error:
        sys.exit(f"testbed: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit("testbed: interrupted; the testbed was stopped")
    verdict = "passed" if run.exit_code == 0 else f"FAILED (exit code {run.exit_code})"
    summary = "\n".join(on_testbed.ran_lines(program, record)) + f": {verdict} in {run.seconds:.0f} s"
    (args.work_dir / "ran.txt").write_text(summary + "\n")
    print(summary, flush=True)
    sys.exit(0 if run.exit_code == 0 else 1)


if __name__ == "__main__":
    main()
