#!/usr/bin/python3
"""make bench: the program against a bare reference program built in the same
run by the same toolchain (tests/bench/reference.cpp: the two calls, no icon).

Prints one table: file size; time from start to the box being up under Wine;
time from OK to the process having ended. Times are medians over several
starts, taken alternately from the two programs. The targets are printed as
figures with "met" or "missed"; nothing here fails on a slow machine.

    bench.py --work-dir DIR --program32 EXE --reference32 EXE --program64 EXE
             --reference64 EXE --driver EXE --icon ICO [--starts N]
"""
import argparse
import pathlib
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
import wine_session  # noqa: E402

SIZE_SLACK = 1024
TIME_RATIO_TARGET = 1.05


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--work-dir", "--program32", "--reference32", "--program64", "--reference64", "--driver", "--icon"):
        parser.add_argument(option, required=True)
    parser.add_argument("--starts", type=int, default=15)
    args = parser.parse_args()
    if args.starts < 1:
        parser.error(f"--starts must be at least 1, not {args.starts}")

    program_size = pathlib.Path(args.program32).stat().st_size
    reference_size = pathlib.Path(args.reference32).stat().st_size
    icon_size = pathlib.Path(args.icon).stat().st_size
    size_budget = reference_size + icon_size + SIZE_SLACK

    try:
        with wine_session.WineSession(args.work_dir, None, args.driver) as session:
            runs_32 = session.can_run_32bit()
            program = pathlib.Path(args.program32 if runs_32 else args.program64)
            reference = pathlib.Path(args.reference32 if runs_32 else args.reference64)
            build = "32-bit" if runs_32 else "x86_64 twin (32-bit Wine cannot run here)"
            for warm_up in (program, reference):
                session.start(["ok"], program=warm_up)
            times = {program: ([], []), reference: ([], [])}
            for _ in range(args.starts):
                for subject in (program, reference):
                    result = session.start(["ok"], program=subject)
                    if result.exit_codes != [0] or len(result.addresses) != 1:
                        sys.exit(f"bench: {subject.name} misbehaved: {result.exit_codes} {result.addresses}")
                    times[subject][0].append(result.seconds_to_box)
                    times[subject][1].append(result.seconds_to_exit)
    except wine_session.HarnessError as error:
        sys.exit(f"bench: {error}")

    def median_ms(values):
        return statistics.median(values) * 1000

    def verdict(ok):
        return "met" if ok else "missed"

    box = (median_ms(times[program][0]), median_ms(times[reference][0]))
    leave = (median_ms(times[program][1]), median_ms(times[reference][1]))
    rows = [
        ("file size, 32-bit (bytes)", f"{program_size}", f"{reference_size}",
         f"{program_size - reference_size:+d}",
         f"at most reference + icon ({icon_size}) + {SIZE_SLACK} = {size_budget}: "
         f"{verdict(program_size <= size_budget)}"),
        ("start to box (ms, median)", f"{box[0]:.1f}", f"{box[1]:.1f}", f"x{box[0] / box[1]:.2f}",
         f"ratio at most {TIME_RATIO_TARGET}: {verdict(box[0] / box[1] <= TIME_RATIO_TARGET)}"),
        ("OK to exit (ms, median)", f"{leave[0]:.1f}", f"{leave[1]:.1f}", f"x{leave[0] / leave[1]:.2f}",
         f"ratio at most {TIME_RATIO_TARGET}: {verdict(leave[0] / leave[1] <= TIME_RATIO_TARGET)}"),
    ]
    print(f"Under Wine: {build}; {args.starts} starts of each, alternating, after one warm-up start each.")
    header = ("measure", "program", "reference", "difference", "target")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, tuple("-" * w for w in widths), *rows]:
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
