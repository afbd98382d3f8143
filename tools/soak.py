"""make soak: starts the program many times in a row under Wine, answering each
notice with an answer drawn at random, and checks that every start exited with
code 0 and that the browser received exactly one tagged address per OK.

    python3 -m tools.soak --work-dir DIR --program EXE --driver EXE --host HOST [--starts N] [--seed S]
"""
import argparse
import collections
import random
import sys
import time

from harness import expected_texts, progress
from harness.wine import wine_session
from harness.wine.reporting import HarnessError, log

ANSWERS = ["ok", "enter", "cancel", "esc", "close"]
OPENING_ANSWERS = {"ok", "enter"}

# How many starts a soak may make (SOAK_STARTS), and the seeds it takes (SOAK_SEED).
STARTS = (1, 100000)
SEEDS = (0, 2**32 - 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--work-dir", "--program", "--driver", "--host"):
        parser.add_argument(option, required=True)
    parser.add_argument("--starts", type=int, default=100)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if not STARTS[0] <= args.starts <= STARTS[1]:
        parser.error(f"--starts must be from {STARTS[0]} to {STARTS[1]}, not {args.starts}")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(SEEDS[1] + 1)
    chooser = random.Random(seed)
    tagged = expected_texts.tagged_download_url(args.host).decode()

    answers = collections.Counter()
    exits_with_0 = 0
    addresses = []
    failures = []
    began = time.monotonic()
    progress.stop_on_signals(at_once=False)
    try:
        with wine_session.WineSession(args.work_dir, args.program, args.driver) as session:
            log(f"{args.starts} starts of {session.program}, answers drawn with seed {seed}")
            for number in range(1, args.starts + 1):
                progress.check()
                answer = chooser.choice(ANSWERS)
                answers[answer] += 1
                try:
                    result = session.start([answer])
                except HarnessError as error:
                    progress.check()
                    failures.append(f"start {number} ({answer}): {error}")
                    session.display.check_alive()  # no start can follow on a display that has ended
                    continue
                exits_with_0 += result.exit_codes == [0]
                addresses += result.addresses
                if result.exit_codes != [0]:
                    failures.append(f"start {number} ({answer}): exit code {result.exit_codes}")
                if result.other_windows():
                    failures.append(f"start {number} ({answer}): other windows {result.other_windows()}")
                strays = session.kill_leftovers()
                if strays:
                    failures.append(f"start {number} ({answer}): left running {strays}")
    except HarnessError as error:
        sys.exit(f"e2e: {error}")
    except progress.Interrupted as stopped:
        sys.exit(f"soak: {stopped} after {sum(answers.values())} starts; its Wine session was closed")

    ok_answers = sum(answers[a] for a in OPENING_ANSWERS)
    other_addresses = [a for a in addresses if a != tagged]
    print(f"starts:               {args.starts} in {time.monotonic() - began:.1f} s")
    print(f"answers:              {', '.join(f'{a} {answers[a]}' for a in ANSWERS)}")
    print(f"exits with code 0:    {exits_with_0}")
    print(f"addresses recorded:   {len(addresses)}")
    print(f"OK answers given:     {ok_answers} (OK clicked or Enter pressed)")
    if other_addresses:
        failures.append(f"addresses other than {tagged}: {sorted(set(other_addresses))}")
    if exits_with_0 != args.starts:
        failures.append(f"{args.starts - exits_with_0} starts did not exit with code 0")
    if len(addresses) != ok_answers:
        failures.append(f"{len(addresses)} addresses recorded for {ok_answers} OK answers")
    for failure in failures:
        print(f"FAIL {failure}")
    print("soak passed" if not failures else f"soak failed (seed {seed})")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
