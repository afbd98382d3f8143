"""What tests/CMakeLists.txt makes CTest tests of, read from where each fact
is written: the end-to-end stage's steps and limits, its classes, and the
32-bit stage's limits and work folder; printed as CMake code.

    python3 ctest_plan.py [--classes NAME,...]     (from tests/e2e)

--classes names the classes that a run of the stage is limited to (the
signed 32-bit run's); one that the stage does not have stops the
configuration, saying which.
"""
import argparse
import sys

import stage
from harness import PROJECT_DIR, limits, summary_files
from harness.testbeds import choice, on_testbed


def cmake_string(text):
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def cmake_set(name, *values):
    return f"set({name} {' '.join(cmake_string(value) for value in values)})"


def plan(classes_asked):
    """The CMake code; raises stage.UnknownClass for an asked class, or one of a
    32-bit run's, that the stage does not have."""
    stage.class_steps(classes_asked)
    for variant in on_testbed.VARIANTS:
        stage.class_steps(variant.classes)
    classes = stage.class_steps()
    lines = [cmake_set("EXPIRED_E2E_SETUP", stage.FIRST.name),
             cmake_set("EXPIRED_E2E_CLASSES", *(step.name for step in classes)),
             cmake_set("EXPIRED_E2E_CLEANUP", stage.LAST.name)]
    for step in [stage.FIRST, *classes, stage.LAST]:
        lines += [cmake_set(f"EXPIRED_E2E_RUNS_{step.name}", step.runs),
                  cmake_set(f"EXPIRED_E2E_LIMIT_{step.name}", f"{step.limit.seconds:g}")]
    lines += [cmake_set("EXPIRED_TEST_LIMIT", f"{limits.TEST.seconds:g}"),
              cmake_set("EXPIRED_LONG_TEST_LIMIT", f"{limits.LONG_TEST.seconds:g}"),
              cmake_set("EXPIRED_LAUNCHERS_LIMIT", f"{limits.LAUNCHERS_TEST.seconds:g}")]
    lines += [cmake_set("EXPIRED_TESTBED_WORK_NAME", summary_files.TESTBED_WORK),
              cmake_set("EXPIRED_TESTBED_SET_UP_LIMIT", f"{choice.SET_UP_LIMIT:g}"),
              cmake_set("EXPIRED_TESTBED_RUN_LIMIT", f"{limits.TESTBED_RUN.seconds:g}"),
              cmake_set("EXPIRED_TESTBED_VARIANTS", *(variant.name for variant in on_testbed.VARIANTS))]
    lines += [cmake_set(f"EXPIRED_TESTBED_OPTIONS_{variant.name}", *variant.options())
              for variant in on_testbed.VARIANTS]
    lines += [cmake_set(f"EXPIRED_TESTBED_COST_{variant.name}", f"{variant.usual:g}")
              for variant in on_testbed.VARIANTS]
    # CMake reads this again whenever one of the files it came from changes.
    sources = sorted({str(module.__file__) for module in list(sys.modules.values())
                      if str(getattr(module, "__file__", "")).startswith(str(PROJECT_DIR))})
    lines.append(cmake_set("EXPIRED_PLAN_SOURCES", *sources, stage.TESTS_DIR / f"{stage.MODULE}.py"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", default="")
    args = parser.parse_args()
    try:
        print(plan([name for name in args.classes.split(",") if name]))
    except (stage.UnknownClass, ValueError, OSError) as error:
        sys.exit(f"the end-to-end stage: {error}")


if __name__ == "__main__":
    main()
