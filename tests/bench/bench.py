#!/usr/bin/python3
"""make bench: the program against a bare reference program built in the same
run by the same toolchain (tests/bench/reference.cpp: the two calls, no icon).

Prints one table: the file size; and, both for the x86_64 twin under this
machine's 64-bit Wine and for the shipped 32-bit program under 32-bit Wine in
the test VM, the time from start to the box being up and from OK to the
process having ended. Times are medians over several starts, taken
alternately from the two programs in the same run. The targets are printed as
figures with "met" or "missed"; nothing here fails on a slow machine.

    bench.py --work-dir DIR --program EXE --reference EXE --driver EXE
             --program32 EXE --reference32 EXE --win32-dir DIR --icon ICO [--starts N] [--vm-starts N]
    bench.py --times-only --work-dir DIR --program EXE --reference EXE --driver EXE
             --starts N --json FILE        (one pair of programs, under the Wine at hand)

--program, --reference and --driver are the x86_64 builds, timed here;
--program32 and --reference32 the 32-bit ones, measured and timed in the VM
with the helpers of the 32-bit build folder --win32-dir; --icon the icon
built into the program.
"""
import argparse
import json
import pathlib
import statistics
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import wine_session  # noqa: E402
from reporting import HarnessError  # noqa: E402

SIZE_SLACK = 1024
TIME_RATIO_TARGET = 1.05


def time_pair(work_dir, program, reference, driver, starts):
    """Median seconds {program: {"box": s, "exit": s}} over alternating starts answered with OK."""
    program, reference = pathlib.Path(program), pathlib.Path(reference)
    times = {program: ([], []), reference: ([], [])}
    with wine_session.WineSession(work_dir, program, driver) as session:
        for warm_up in (program, reference):
            session.start(["ok"], program=warm_up)
        for _ in range(starts):
            for subject in (program, reference):
                result = session.start(["ok"], program=subject)
                if result.exit_codes != [0] or len(result.addresses) != 1:
                    raise HarnessError(f"{subject.name} misbehaved: {result.exit_codes} {result.addresses}")
                times[subject][0].append(result.seconds_to_box)
                times[subject][1].append(result.seconds_to_exit)
    return {which: {"box": statistics.median(times[path][0]), "exit": statistics.median(times[path][1])}
            for which, path in (("program", program), ("reference", reference))}


def times_in_vm(programs, win32_dir, work_dir, starts):
    """Median seconds, as time_pair gives them, of the 32-bit (program, reference) in the VM."""
    sys.path.insert(0, str(HERE.parent / "vm"))
    import vm_image
    import vm_jobs
    vm_image.ensure_image()
    guest = vm_jobs.GUEST_JOB
    commands = (f"python3 ../bench/bench.py --times-only --work-dir /tmp/bench "
                f"--program {guest}/programs/{programs[0].name} --reference {guest}/programs/{programs[1].name} "
                f"--driver \"$EXPIRED_BOX_DRIVER\" --starts {starts} --json {guest}/out/times.json")
    vm_jobs.prepare(work_dir / "job", programs, win32_dir, commands, vm_jobs.guest_settings(programs[0].name))
    run = vm_jobs.run(work_dir / "job", work_dir, "bench-vm")
    if run.exit_code != 0 or not vm_jobs.read_back(run, "times.json", work_dir / "times.json"):
        raise HarnessError(f"the timings in the VM failed (exit code {run.exit_code})")
    return json.loads((work_dir / "times.json").read_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--times-only", action="store_true")
    for option in ("--work-dir", "--program", "--reference", "--driver", "--json", "--program32", "--reference32",
                   "--win32-dir", "--icon"):
        parser.add_argument(option, type=pathlib.Path)
    parser.add_argument("--starts", type=int, default=15)
    parser.add_argument("--vm-starts", type=int, default=5)
    args = parser.parse_args()
    for name in ("starts", "vm_starts"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1, not {getattr(args, name)}")
    needed = ["work_dir", "program", "reference", "driver"] + (
        ["json"] if args.times_only else ["program32", "reference32", "win32_dir", "icon"])
    missing = [f"--{name.replace('_', '-')}" for name in needed if getattr(args, name) is None]
    if missing:
        parser.error(f"missing {', '.join(missing)}")

    try:
        if args.times_only:
            times = time_pair(args.work_dir, args.program, args.reference, args.driver, args.starts)
            args.json.write_text(json.dumps(times))
            return
        twin = time_pair(args.work_dir / "host", args.program, args.reference, args.driver, args.starts)
        shipped = times_in_vm([args.program32, args.reference32], args.win32_dir, args.work_dir / "vm",
                              args.vm_starts)
    except Exception as error:  # a harness, image or VM failure: say which and stop
        sys.exit(f"bench: {error}")

    program_size = args.program32.stat().st_size
    reference_size = args.reference32.stat().st_size
    icon_size = args.icon.stat().st_size
    size_budget = reference_size + icon_size + SIZE_SLACK

    def verdict(ok):
        return "met" if ok else "missed"

    rows = [("file size, 32-bit (bytes)", f"{program_size}", f"{reference_size}",
             f"{program_size - reference_size:+d}",
             f"at most reference + icon ({icon_size}) + {SIZE_SLACK} = {size_budget}: "
             f"{verdict(program_size <= size_budget)}")]
    for label, times in (("x86_64 twin, 64-bit Wine here", twin), ("32-bit, 32-bit Wine in the VM", shipped)):
        for key, measure in (("box", "start to box"), ("exit", "OK to exit")):
            mine, theirs = times["program"][key] * 1000, times["reference"][key] * 1000
            rows.append((f"{measure} (ms, median), {label}", f"{mine:.1f}", f"{theirs:.1f}", f"x{mine / theirs:.2f}",
                         f"ratio at most {TIME_RATIO_TARGET}: {verdict(mine / theirs <= TIME_RATIO_TARGET)}"))
    print(f"{args.starts} starts of each program here and {args.vm_starts} in the VM, alternating, "
          "after one warm-up start each.")
    header = ("measure", "program", "reference", "difference", "target")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, tuple("-" * w for w in widths), *rows]:
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
