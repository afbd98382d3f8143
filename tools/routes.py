"""make test-routes: the 32-bit stage on every testbed, each reached the
fastest way this machine allows, then one table of how each went.

    python3 -m tools.routes --tests-dir DIR --program EXE --driver EXE --slow-browser EXE

A testbed that this machine takes (its quick check and proof pass) runs the
32-bit stage as make test32 runs it: CTest's tests labelled testbed, with
TESTBED naming it. One that this machine cannot take runs nested, if the
testbed that hosts others (the emulated VM) can reach it: that VM, with the
CPU, memory and disks the testbed asks for (its Nesting), runs the testbed's
quick check and proof and then each run of the stage (on_testbed.VARIANTS),
with the same job and classes as here (harness/testbeds/nested.py).

ROUTES (docs/settings.md) is `auto`, as above, or `nested`: every testbed
that can be reached nested is, even where this machine takes it directly,
which proves those routes on a machine that could do without them.

The last lines are the table: testbed, how it was reached, result, time. The
exit code is 1 if a route that was reached failed, 2 for a bad setting.
"""
import argparse
import dataclasses
import os
import pathlib
import sys
import time

from harness import environment, limits, progress
from harness.testbeds import choice, image as image_module, job, nested, on_testbed
from scripts import run_tests

SETTING = "ROUTES"
CHOICES = ("auto", "nested")


@dataclasses.dataclass
class Row:
    testbed: str
    reached: str
    result: str
    seconds: float = None

    def failed(self):
        return self.result.startswith("FAILED")


def setting():
    """ROUTES; ValueError if it is not one of CHOICES."""
    value = os.environ.get(SETTING, "") or "auto"
    if value not in CHOICES:
        raise ValueError(f"{SETTING}='{value}' is not one of {', '.join(CHOICES)}")
    return value


def route(testbed, problem, mode, host, host_problem):
    """How the testbed is reached: "direct", "nested", or why it is not ("not reached: ...")."""
    if testbed.nesting and (problem or mode == "nested"):
        if not host_problem:
            return "nested"
        return f"not reached: {problem or f'{SETTING}=nested'}; nor nested in the {host.name} VM: {host_problem}"
    return f"not reached: {problem}" if problem else "direct"


def direct(testbed, tests_dir):
    """The 32-bit stage on this machine, as make test32 runs it, on the testbed."""
    print(f"== {testbed.name}: the 32-bit stage, directly (testbed: {testbed.name})", flush=True)
    started = time.monotonic()
    ran = run_tests.run_stages(tests_dir, [run_tests.TESTBED], env={**os.environ, "TESTBED": testbed.name},
                                 label="test-routes")
    found, problem = run_tests.outcome(tests_dir, run_tests.TESTBED, ran)
    if problem or found[1]:
        result = f"FAILED ({problem or f'{found[1]} of {sum(found)} tests failed'})"
    else:
        result = "passed"
    return Row(testbed.name, "directly", result, time.monotonic() - started)


def nested_limits(testbed, host):
    """Each nested run's limit, and the hosting VM's: the stage's run limit stretched
    by how much slower the nested testbed is than the host's own runs."""
    each = limits.nested_run(testbed.nesting.time_scale, host.time_scale)
    return each, each * len(on_testbed.VARIANTS) + limits.SET_UP_SPARE.seconds * testbed.nesting.time_scale


def nested_route(testbed, host, image, clock, args, work):
    """The 32-bit stage's runs on the testbed, inside the VM of `host`."""
    print(f"== {testbed.name}: the 32-bit stage, nested in the {host.name} VM (testbed: {testbed.name} nested)",
          flush=True)
    started = time.monotonic()
    host.prepare(image, clock, work)
    outer = work / "job"
    each, limit = nested_limits(testbed, host)
    inner = [job.GUEST_OUT / "inner" / variant.name for variant in on_testbed.VARIANTS]
    job.prepare(outer, {}, f"exec python3 -m harness.testbeds.nested {testbed.name} {each:.0f} "
                           + " ".join(map(str, inner)), {})
    for variant in on_testbed.VARIANTS:
        program = on_testbed.variant_program(variant, args.program, work / variant.name)
        on_testbed.prepare(testbed, outer / job.OUT / "inner" / variant.name, [program],
                           [args.driver, args.slow_browser], on_testbed.stage_commands(variant.classes),
                           {environment.DOWNLOAD_HOST.name: environment.DOWNLOAD_HOST.required()},
                           time_scale=testbed.nesting.time_scale)
    run = host.run(image, outer, work, clock, limit, inner=testbed)
    seconds = time.monotonic() - started
    reached = f"nested in the {host.name} VM"
    if run.exit_code == nested.UNUSABLE:
        return Row(testbed.name, reached, f"not usable there: {run.lines[-1] if run.lines else 'it said nothing'}",
                   seconds)
    results = [line[len(nested.RESULT_LINE):] for line in run.lines if line.startswith(nested.RESULT_LINE)]
    if run.exit_code == 0 and len(results) == len(inner):
        return Row(testbed.name, reached, "passed", seconds)
    return Row(testbed.name, reached, f"FAILED ({'; '.join(results) or f'exit code {run.exit_code}'})", seconds)


def table(rows):
    header = ("testbed", "reached", "result", "time")
    cells = [header, *[(f"testbed: {row.testbed}", row.reached, row.result,
                        "-" if row.seconds is None else f"{row.seconds / 60:.1f} min") for row in rows]]
    widths = [max(len(line[column]) for line in cells) for column in range(len(header))]
    lines = ["| " + " | ".join(text.ljust(width) for text, width in zip(line, widths)) + " |" for line in cells]
    lines.insert(1, "| " + " | ".join("-" * width for width in widths) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--tests-dir", "--program", "--driver", "--slow-browser"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    args = parser.parse_args()
    try:
        mode = setting()
    except ValueError as error:
        sys.exit(f"test-routes: {error}")
    progress.stop_on_signals()
    clock = progress.Clock("test-routes")
    work = args.tests_dir / "routes"
    rows = []
    try:
        image = image_module.Image()
        [host] = [testbed for testbed in choice.ORDER if testbed.hosts_nested]
        host_problem = choice.answered(lambda t: t.quick_problem(), host)
        for testbed in choice.ORDER:
            problem = choice.answered(lambda t: t.quick_problem(), testbed) or choice.answered(
                lambda t: t.prove(image, clock, work / testbed.name / "proof"), testbed)
            how = route(testbed, problem.splitlines()[0] if problem else "", mode, host, host_problem)
            if how == "direct":
                rows.append(direct(testbed, args.tests_dir))
            elif how == "nested":
                try:
                    rows.append(nested_route(testbed, host, image, clock, args, work / testbed.name))
                except job.TestbedError as error:
                    rows.append(Row(testbed.name, f"nested in the {host.name} VM", f"FAILED ({error})"))
            else:
                rows.append(Row(testbed.name, "-", how))
    except (image_module.ImageError, job.TestbedError, OSError) as error:
        sys.exit(f"test-routes: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit("test-routes: interrupted; every testbed was stopped")
    print(table(rows))
    sys.exit(1 if any(row.failed() for row in rows) else 0)


if __name__ == "__main__":
    main()
