"""The end-to-end stage: its steps and their time limits, written once. On
this machine each step is a CTest test of its own (tests/CMakeLists.txt reads
them through harness/ctest_plan.py); on a 32-bit testbed they run, in the same
order, as one job:

    python3 -m harness.wine.stage [CLASS...]    only these classes (default: every one)

The steps: prepare_prefix.py, each class of test_end_to_end, then
check_no_strays.py, all in tests/e2e. The job's budget is EXPIRED_JOB_BUDGET
seconds. Each step's limit is cut from what is left of it, and the last step
always keeps its share, so the limits nest: a step inside the stage, the stage
inside the testbed's job.
"""
import dataclasses
import os
import subprocess
import sys
import time

from .. import PROJECT_DIR
from . import list_test_classes

TESTS_DIR = PROJECT_DIR / "tests" / "e2e"
MODULE = "test_end_to_end"


@dataclasses.dataclass
class Step:
    """One step: its CTest name, what it runs in tests/e2e (a script, or a
    unittest module or class) and its limit in seconds on this machine."""
    name: str
    runs: str
    limit: float


# Claims the work folder and makes the run's Wine prefix.
FIRST = Step("prepare_prefix", "prepare_prefix.py", 600)
CLASS_LIMIT = 900
# Runs even when tests fail: nothing of the run may be left running.
LAST = Step("nothing_left_running", "check_no_strays.py", 120)


class UnknownClass(Exception):
    pass


def classes():
    """Every test class of the end-to-end module, in its order."""
    names = list_test_classes.test_classes((TESTS_DIR / f"{MODULE}.py").read_text(encoding="utf-8"))
    if not names:
        raise ValueError(f"{MODULE}.py has no test classes")
    return names


def class_steps(wanted=()):
    """The steps of the classes `wanted` (every class if none); an unknown one raises UnknownClass."""
    every = classes()
    unknown = sorted(set(wanted) - set(every))
    if unknown:
        raise UnknownClass(f"no such class in {MODULE}: {', '.join(unknown)} (it has {', '.join(every)})")
    return [Step(name, f"{MODULE}.{name}", CLASS_LIMIT) for name in (wanted or every)]


def command(step):
    python = sys.executable
    return [python, step.runs] if step.runs.endswith(".py") else [python, "-m", "unittest", "-v", step.runs]


def run_step(step, limit):
    print(f"e2e-stage: {step.name} (limit {limit:.0f} s)", flush=True)
    env = {**os.environ, "EXPIRED_TEST_TIMEOUT": str(int(limit))}
    try:
        return subprocess.run(command(step), cwd=TESTS_DIR, env=env, timeout=limit, check=False).returncode == 0
    except subprocess.TimeoutExpired:
        print(f"e2e-stage: {step.name} did not end within {limit:.0f} s", flush=True)
        return False


def main():
    try:
        steps = class_steps(sys.argv[1:])
    except (UnknownClass, ValueError) as error:
        sys.exit(f"e2e-stage: {error}")
    scale = float(os.environ.get("EXPIRED_TIME_SCALE", "1"))
    deadline = time.monotonic() + float(os.environ["EXPIRED_JOB_BUDGET"])
    last_share = LAST.limit * scale

    def limit(wanted):
        return max(1.0, min(wanted * scale, deadline - time.monotonic() - last_share))

    passed = run_step(FIRST, limit(FIRST.limit))
    if passed:
        for step in steps:
            passed &= run_step(step, limit(step.limit))
    passed &= run_step(LAST, max(1.0, min(last_share, deadline - time.monotonic())))
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
