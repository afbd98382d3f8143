"""make bench: the program against a bare reference program built in the same
run by the same toolchain (tools/bench_reference/reference.cpp: the two calls,
no icon).

Prints one table: the file size; and, both for the x86_64 twin under this
machine's 64-bit Wine and for the shipped 32-bit program under 32-bit Wine on
the testbed this machine proves it can use (TESTBED), the time from start to
the box being up and from OK to the process having ended. Starts alternate
between the two programs. Each ratio of medians comes with a 95% interval
from a paired bootstrap over the starts, and its verdict follows the
interval: "met" only when all of it is within the target, "missed" only when
none of it is, otherwise "not settled". Nothing here fails on a slow machine.

    python3 -m tools.bench --work-dir DIR --program EXE --reference EXE --driver EXE
                           --program32 EXE --reference32 EXE --driver32 EXE --slow-browser32 EXE --icon ICO
                           [--starts N] [--starts32 N]
    python3 -m tools.bench --times-only --work-dir DIR --program EXE --reference EXE --driver EXE
                           --starts N --json FILE        (one pair of programs, under the Wine at hand)

--program, --reference and --driver are the x86_64 builds, timed here; the
*32 ones the 32-bit builds, timed on the testbed; --icon the icon built into
the program. --starts32 defaults to the testbed's own number (its bench_starts).
"""
import argparse
import json
import pathlib
import random
import statistics
import sys

from harness import environment, limits, progress
from harness.testbeds import choice, job, on_testbed
from harness.wine import wine_session
from harness.wine.reporting import HarnessError

SIZE_SLACK = 1024
# How many starts of each program the bench may time (BENCH_STARTS, BENCH_32_STARTS).
STARTS = (2, 1000)
TIME_RATIO_TARGET = 1.05
RESAMPLES = 2000
MEASURES = (("box", "start to box"), ("exit", "OK to exit"))
TIMES = "times.json"  # what the timings on the testbed hand back


def time_pair(work_dir, program, reference, driver, starts):
    """Seconds of each start, {"program"|"reference": {"box": [...], "exit": [...]}},
    over alternating starts answered with OK, after one warm-up start each."""
    program, reference = pathlib.Path(program), pathlib.Path(reference)
    times = {which: {key: [] for key, _ in MEASURES} for which in ("program", "reference")}
    with wine_session.WineSession(work_dir, program, driver) as session:
        for warm_up in (program, reference):
            session.start(["ok"], program=warm_up)
        for _ in range(starts):
            for which, subject in (("program", program), ("reference", reference)):
                result = session.start(["ok"], program=subject)
                if result.exit_codes != [0] or len(result.addresses) != 1:
                    raise HarnessError(f"{subject.name} misbehaved: {result.exit_codes} {result.addresses}")
                times[which]["box"].append(result.seconds_to_box)
                times[which]["exit"].append(result.seconds_to_exit)
    return times


def times_on_testbed(args, work_dir):
    """time_pair of the 32-bit programs, run on the chosen testbed; and the choice."""
    clock = progress.Clock("bench32")
    with on_testbed.said_in_one_line("bench"):
        chosen = choice.select(work_dir, clock)
        starts = args.starts32 or chosen.testbed.bench_starts
        commands = (f"exec python3 -m tools.bench --times-only --work-dir /tmp/bench "
                    f"--program \"${environment.E2E_PROGRAM.name}\" --reference {on_testbed.guest_program(args.reference32)} "
                    f"--driver \"${environment.BOX_DRIVER.name}\" --starts {starts} --json {job.GUEST_OUT / TIMES}")
        run = on_testbed.run(chosen, work_dir, clock, [args.program32, args.reference32],
                             [args.driver32, args.slow_browser32], commands, limits.BENCH32.seconds)
    if run.exit_code != 0 or not (run.out / TIMES).is_file():
        raise HarnessError(f"the timings on the testbed failed (exit code {run.exit_code})")
    return json.loads((run.out / TIMES).read_text()), chosen.record, starts


def ratio_interval(mine, theirs, seed=1):
    """The ratio of the medians and its 95% interval from a paired bootstrap:
    the starts were made in pairs, so pairs are drawn again with replacement."""
    pairs = list(zip(mine, theirs))
    draw = random.Random(seed)
    ratios = []
    for _ in range(RESAMPLES):
        sample = [draw.choice(pairs) for _ in pairs]
        ratios.append(statistics.median(p for p, _ in sample) / statistics.median(r for _, r in sample))
    ratios.sort()
    low, high = ratios[int(0.025 * RESAMPLES)], ratios[int(0.975 * RESAMPLES) - 1]
    return statistics.median(mine) / statistics.median(theirs), low, high


def verdict(low, high, target):
    if high <= target:
        return "met"
    if low > target:
        return "missed"
    return "not settled (the interval spans the target; more starts would tell)"


def time_rows(times, label):
    rows = []
    for key, measure in MEASURES:
        mine, theirs = times["program"][key], times["reference"][key]
        ratio, low, high = ratio_interval(mine, theirs)
        rows.append((f"{measure} (ms, median), {label}", f"{statistics.median(mine) * 1000:.1f}",
                     f"{statistics.median(theirs) * 1000:.1f}", f"x{ratio:.2f} [{low:.2f}, {high:.2f}]",
                     f"ratio at most {TIME_RATIO_TARGET}: {verdict(low, high, TIME_RATIO_TARGET)}"))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--times-only", action="store_true")
    for option in ("--work-dir", "--program", "--reference", "--driver", "--json", "--program32", "--reference32",
                   "--driver32", "--slow-browser32", "--icon"):
        parser.add_argument(option, type=pathlib.Path)
    parser.add_argument("--starts", type=int, default=15)
    parser.add_argument("--starts32", type=int)
    args = parser.parse_args()
    for name in ("starts", "starts32"):
        value = getattr(args, name)
        if value is not None and not STARTS[0] <= value <= STARTS[1]:
            parser.error(f"--{name} must be from {STARTS[0]} to {STARTS[1]}, not {value}")
    needed = ["work_dir", "program", "reference", "driver"] + (
        ["json"] if args.times_only else ["program32", "reference32", "driver32", "slow_browser32", "icon"])
    missing = [f"--{name.replace('_', '-')}" for name in needed if getattr(args, name) is None]
    if missing:
        parser.error(f"missing {', '.join(missing)}")

    try:
        if args.times_only:
            args.json.write_text(json.dumps(time_pair(args.work_dir, args.program, args.reference, args.driver,
                                                      args.starts)))
            return
        twin = time_pair(args.work_dir / "host", args.program, args.reference, args.driver, args.starts)
        shipped, record, starts32 = times_on_testbed(args, args.work_dir / "testbed")
    except (HarnessError, OSError) as error:  # the harness or a file here; the testbed's say so themselves
        sys.exit(f"bench: {error}")

    program_size = args.program32.stat().st_size
    reference_size = args.reference32.stat().st_size
    icon_size = args.icon.stat().st_size
    size_budget = reference_size + icon_size + SIZE_SLACK
    rows = [("file size, 32-bit (bytes)", f"{program_size}", f"{reference_size}",
             f"{program_size - reference_size:+d}",
             f"at most reference + icon ({icon_size}) + {SIZE_SLACK} = {size_budget}: "
             f"{'met' if program_size <= size_budget else 'missed'}")]
    rows += time_rows(twin, "x86_64 twin, 64-bit Wine here")
    rows += time_rows(shipped, f"32-bit, 32-bit Wine (testbed: {record['testbed']})")
    print(f"{args.starts} starts of each program here and {starts32} on the 32-bit testbed "
          f"({record['testbed']}, {record['wine']}), alternating, after one warm-up start each; "
          "ratios with their 95% bootstrap interval.")
    header = ("measure", "program", "reference", "difference or ratio [95% interval]", "target")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, tuple("-" * w for w in widths), *rows]:
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
