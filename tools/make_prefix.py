#!/usr/bin/python3
"""Makes a ready Wine prefix exactly as the end-to-end harness makes its own:
a session on a virtual display of its own, with Wine's settings, makes it
with wineboot and waits for Wine's server to end; then it says which Wine
made it.

    make_prefix.py [--wine WINE] [--wineserver WINESERVER] [--arch win32|win64]
                   [--time-scale N] PREFIX_DIR

PREFIX_DIR must be new or an empty folder; a failure leaves nothing in it.
The defaults are this machine's 64-bit Wine and EXPIRED_TIME_SCALE (else 1).
For the test VM's 32-bit Wine, under emulation:

    make_prefix.py --wine /usr/lib/wine/wine --wineserver /usr/lib/wine/wineserver64 \\
                   --arch win32 --time-scale 6 /var/lib/expired-vm/wine-prefix

The last line it prints is "prefix made with " and the Wine version, as
`wine --version` says it. What goes into a prefix is decided by Wine's
settings and the steps in wine_prefix.py, and by this file."""
import argparse
import pathlib
import shutil
import sys
import tempfile

import time_limits
import wine_prefix
import wine_session
from reporting import HarnessError


def main():
    defaults = wine_prefix.WineSetup()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wine", default=defaults.wine)
    parser.add_argument("--wineserver", default=defaults.wineserver)
    parser.add_argument("--arch", choices=["win32", "win64"], default=defaults.arch)
    parser.add_argument("--time-scale", type=float)
    parser.add_argument("prefix", metavar="PREFIX_DIR", type=pathlib.Path)
    args = parser.parse_args()
    if args.time_scale is not None and args.time_scale <= 0:
        parser.error(f"--time-scale must be more than 0, not {args.time_scale}")
    if args.prefix.exists() and not (args.prefix.is_dir() and not any(args.prefix.iterdir())):
        parser.error(f"{args.prefix} exists and is not an empty folder; give a new one")

    setup = wine_prefix.WineSetup(args.wine, args.wineserver, args.arch)
    try:
        setup.check()
        with tempfile.TemporaryDirectory(prefix="make-prefix-") as work_dir:
            with wine_session.WineSession(work_dir, None, None, setup=setup, prefix=args.prefix,
                                          budget=time_limits.Budget(scale=args.time_scale)) as session:
                version = session.wine_version()
    except BaseException as error:
        shutil.rmtree(args.prefix, ignore_errors=True)
        if isinstance(error, HarnessError):
            sys.exit(f"make_prefix: {error}")
        raise
    print(f"prefix made with {version}")


if __name__ == "__main__":
    main()
