"""Makes a ready Wine prefix exactly as the end-to-end harness makes its own:
a session on a virtual display of its own, with Wine's settings, makes it
with wineboot and waits for Wine's server to end; then it says which Wine
made it. Each testbed runs it once to make the prefix that every run there
copies (harness/testbeds/job.py).

    python3 -m tools.make_prefix [--arch win32|win64] [--wine WINE] [--wineserver WINESERVER]
                                 [--time-scale N] PREFIX_DIR

--arch picks the Wine (wine_prefix.WINE32 or WINE64, the default); --wine and
--wineserver replace its programs. PREFIX_DIR must be new or an empty folder;
a failure leaves nothing in it. The time scale defaults to EXPIRED_TIME_SCALE
(else 1); in a testbed's job, every step is cut to the job's budget
(EXPIRED_JOB_BUDGET), so that a hang is named before the testbed stops the job.

The last line it prints is job.PREFIX_MADE and the Wine version, as `wine
--version` says it. What goes into a prefix is decided by Wine's settings and
the steps in harness/wine/wine_prefix.py, and by this file."""
import argparse
import dataclasses
import pathlib
import shutil
import sys
import tempfile

from harness.testbeds.job import PREFIX_MADE
from harness import limits
from harness.wine import wine_prefix, wine_session
from harness.wine.reporting import HarnessError

SETUPS = {setup.arch: setup for setup in (wine_prefix.WINE32, wine_prefix.WINE64)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", choices=sorted(SETUPS), default=wine_prefix.WINE64.arch)
    parser.add_argument("--wine")
    parser.add_argument("--wineserver")
    parser.add_argument("--time-scale", type=float)
    parser.add_argument("prefix", metavar="PREFIX_DIR", type=pathlib.Path)
    args = parser.parse_args()
    if args.time_scale is not None and args.time_scale <= 0:
        parser.error(f"--time-scale must be more than 0, not {args.time_scale}")
    if args.prefix.exists() and not (args.prefix.is_dir() and not any(args.prefix.iterdir())):
        parser.error(f"{args.prefix} exists and is not an empty folder; give a new one")

    setup = SETUPS[args.arch]
    setup = dataclasses.replace(setup, wine=args.wine or setup.wine, wineserver=args.wineserver or setup.wineserver)
    try:
        setup.check()
        with tempfile.TemporaryDirectory(prefix="make-prefix-") as work_dir:
            with wine_session.WineSession(work_dir, None, None, setup=setup, prefix=args.prefix,
                                          budget=limits.Budget.of_job(args.time_scale), starts=False) as session:
                version = session.wine_version()
    except BaseException as error:
        shutil.rmtree(args.prefix, ignore_errors=True)
        if isinstance(error, HarnessError):
            sys.exit(f"make_prefix: {error}")
        raise
    print(f"{PREFIX_MADE}{version}")


if __name__ == "__main__":
    main()
