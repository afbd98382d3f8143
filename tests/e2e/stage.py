"""The end-to-end stage: its steps, written once. On this machine each step is
a CTest test of its own (tests/CMakeLists.txt reads them through
ctest_plan.py); on a 32-bit testbed they run, in the same order, as one job:

    python3 stage.py [CLASS...]    from tests/e2e: only these classes (default: every one)

The steps: prepare_prefix.py, each class of test_end_to_end, then
check_no_strays.py. On a testbed, where every Wine process starts slowly,
the classes share one Wine session that this runner keeps for the stage: its
display, Wine's server, its services and its desktop are started once, after
the first step, and ended before the last (EXPIRED_E2E_DISPLAY tells the
classes); each class still starts its own copies of the program and the
driver, and ends with nothing of its own left running. The job's budget is
EXPIRED_JOB_BUDGET seconds. Each
step's limit (harness/limits.py, stretched by the time scale) is cut from
what is left of the budget, less what the last step usually takes, so that
the last step always runs: the limits nest, a step inside the stage, the
stage inside the testbed's job.
"""
import dataclasses
import os
import pathlib
import subprocess
import sys
import time

import list_test_classes
from harness import environment, limits
from harness.wine.reporting import HarnessError
from harness.wine.run_ownership import RunClaim
from harness.wine.wine_session import WineSession

TESTS_DIR = pathlib.Path(__file__).resolve().parent
MODULE = "test_end_to_end"


@dataclasses.dataclass
class Step:
    """One step: its CTest name, what it runs in tests/e2e (a script, or a
    unittest module or class) and its limit."""
    name: str
    runs: str
    limit: limits.Limit


# Claims the work folder and makes the run's Wine prefix.
FIRST = Step("prepare_prefix", "prepare_prefix.py", limits.STAGE_FIRST)
# Runs even when tests fail: nothing of the run may be left running.
LAST = Step("nothing_left_running", "check_no_strays.py", limits.STAGE_LAST)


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
    return [Step(name, f"{MODULE}.{name}", limits.STAGE_CLASS) for name in (wanted or every)]


def command(step):
    python = sys.executable
    return [python, step.runs] if step.runs.endswith(".py") else [python, "-m", "unittest", "-v", step.runs]


def run_step(step, limit, scale, shared=None):
    print(f"e2e-stage: {step.name} (limit {limit:.0f} s)", flush=True)
    env = {**os.environ, environment.TEST_TIMEOUT.name: str(int(limit)), **(shared or {})}
    try:
        return subprocess.run(command(step), cwd=TESTS_DIR, env=env, timeout=limit, check=False).returncode == 0
    except subprocess.TimeoutExpired:
        print(f"e2e-stage: {step.name}: {step.limit.overrun(limit, scale)}", flush=True)
        return False


def main():
    try:
        steps = class_steps(sys.argv[1:])
        scale = limits.time_scale()
        deadline = time.monotonic() + environment.JOB_BUDGET.number()
    except (UnknownClass, ValueError, environment.Unusable) as error:
        sys.exit(f"e2e-stage: {error}")
    kept_back = LAST.limit.reserve(scale)

    def limit(step, keep=kept_back):
        return max(1.0, min(step.limit.seconds * scale, deadline - time.monotonic() - keep))

    passed = run_step(FIRST, limit(FIRST), scale)
    if passed:
        try:
            with stage_session(deadline - time.monotonic() - kept_back) as session:
                shared = {environment.E2E_DISPLAY.name: session.display_name,
                          environment.E2E_DESKTOP.name: str(session.desktop_holder.pid)}
                for step in steps:
                    passed &= run_step(step, limit(step), scale, shared)
        except HarnessError as error:
            print(f"e2e-stage: the stage's Wine session: {error}", flush=True)
            passed = False
    passed &= run_step(LAST, limit(LAST, keep=0), scale)
    sys.exit(0 if passed else 1)


def stage_session(seconds):
    """The Wine session that the classes share, within `seconds`: this runner is the run that
    the first step claimed the work folder for."""
    work_dir = environment.E2E_DIR.required()
    return WineSession(work_dir, None, environment.BOX_DRIVER.required(),
                       token=RunClaim(work_dir).token(of_this_process=True), budget=limits.Budget(seconds))


if __name__ == "__main__":
    main()
