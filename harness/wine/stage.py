#!/usr/bin/python3
"""The end-to-end stage as one job, for the 32-bit testbeds: the same steps
that CTest runs as separate tests on this machine, in the same order:

    prepare_prefix.py, each class of test_end_to_end, check_no_strays.py

    e2e_stage.py [CLASS...]    only these classes (default: every one)

The stage's budget is EXPIRED_JOB_BUDGET seconds. Each step's limit is cut
from what is left of it, and the last step always keeps its share, so the
limits nest: a step inside the stage, the stage inside the testbed's job.
"""
import os
import pathlib
import subprocess
import sys
import time

import list_test_classes

MODULE = pathlib.Path(__file__).resolve().parent / "test_end_to_end.py"

FIRST_STEP_LIMIT = 600
CLASS_LIMIT = 900
LAST_STEP_LIMIT = 120


def run_step(name, command, limit):
    print(f"e2e-stage: {name} (limit {limit:.0f} s)", flush=True)
    env = {**os.environ, "EXPIRED_TEST_TIMEOUT": str(int(limit))}
    try:
        return subprocess.run(command, env=env, timeout=limit, check=False).returncode == 0
    except subprocess.TimeoutExpired:
        print(f"e2e-stage: {name} did not end within {limit:.0f} s", flush=True)
        return False


def main():
    every = list_test_classes.test_classes(MODULE.read_text())
    classes = sys.argv[1:] or every
    unknown = sorted(set(classes) - set(every))
    if unknown:
        sys.exit(f"e2e-stage: no such class in test_end_to_end: {', '.join(unknown)}")
    scale = float(os.environ.get("EXPIRED_TIME_SCALE", "1"))
    deadline = time.monotonic() + float(os.environ["EXPIRED_JOB_BUDGET"])
    last_share = LAST_STEP_LIMIT * scale

    def limit(wanted):
        return max(1.0, min(wanted * scale, deadline - time.monotonic() - last_share))

    python = sys.executable
    passed = run_step("prepare_prefix", [python, "prepare_prefix.py"], limit(FIRST_STEP_LIMIT))
    if passed:
        for name in classes:
            passed &= run_step(name, [python, "-m", "unittest", "-v", f"test_end_to_end.{name}"], limit(CLASS_LIMIT))
    passed &= run_step("check_no_strays", [python, "check_no_strays.py"],
                       max(1.0, min(last_share, deadline - time.monotonic())))
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
