"""make run: starts the program under Wine.

With a display (DISPLAY set) this is the real notice: answer it yourself, and
OK opens the download page in the browser Wine is set up to use; a display that
cannot be opened is refused before anything is built (check_display(), make's
settings step). Without one, the notice comes up on a virtual display, a
picture of it is saved (once it is plain that the picture shows the box), it
is answered with Cancel, and the run ends by itself.

    python3 -m tools.run_notice --work-dir DIR --program EXE --driver EXE --picture PNG
"""
import argparse
import os
import pathlib
import socket
import subprocess
import sys

from harness import limits
from harness.wine import pictures, wine_session
from harness.wine.reporting import HarnessError, log


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--work-dir", "--program", "--driver", "--picture"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    display = os.environ.get("DISPLAY")
    try:
        if display:
            run_on_screen(args, display)
        else:
            run_on_virtual_display(args)
    except HarnessError as error:
        sys.exit(f"run: {error}")


def check_display():
    """Refuses a DISPLAY that cannot be opened: Wine would find no display there and the
    program, unable to show its box, would end with exit code 0 all the same."""
    display = os.environ.get("DISPLAY")
    if not display:
        return
    from Xlib import display as xlib, error  # python3-xlib
    previous = socket.getdefaulttimeout()
    socket.setdefaulttimeout(limits.DISPLAY_OPEN.seconds)
    try:
        xlib.Display(display).close()
    except (error.DisplayError, error.ConnectionClosedError, OSError) as failure:
        raise ValueError(f"DISPLAY='{display}' cannot be opened ({failure}); unset DISPLAY to have the notice "
                         "shown on a virtual display and pictured instead") from None
    finally:
        socket.setdefaulttimeout(previous)


def run_on_screen(args, display):
    work_dir = os.path.join(args.work_dir, "screen")
    with wine_session.WineSession(work_dir, args.program, None, display=display, record_addresses=False) as session:
        log(f"showing the notice of {session.program} on {display}; answer it to finish")
        code = subprocess.run([session.setup.wine, str(session.program)], env=session.env(), check=False).returncode
        log(f"the program ended with exit code {code}")


def run_on_virtual_display(args):
    work_dir = pathlib.Path(args.work_dir) / "virtual"
    with wine_session.WineSession(work_dir, args.program, args.driver) as session:
        log(f"running {session.program}")
        shot = work_dir / "notice.bmp"
        result = session.start(["cancel"], shot=shot)
        picture = pathlib.Path(args.picture)
        staged = picture.with_name(picture.name + ".new")
        problem = pictures.picture_problem(*pictures.bmp_to_png(shot, staged))
        if problem:
            staged.unlink()
            raise HarnessError(f"the picture taken does not show the notice: {problem}")
        staged.replace(picture)
        log("no DISPLAY, so the notice was shown on a virtual display and answered with Cancel")
        log(f"exit code {result.exit_codes[0]}; picture of the notice: {picture.resolve()}")


if __name__ == "__main__":
    main()
