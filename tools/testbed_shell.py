"""make testbed-shell: a shell on a 32-bit testbed, with the image, the job
folder (the shipped program and the 32-bit helpers), a Wine prefix and a
display ready, as the end-to-end stage has them (harness/testbeds/shell.py).

    python3 -m tools.testbed_shell --program EXE --driver EXE --slow-browser EXE --work-dir DIR

The testbed is the one TESTBED chooses; with TESTBED_KEPT naming a folder
that a failed 32-bit run kept (TESTBED_KEEP=yes), it is that run's testbed,
as that run left it, with that run's Wine prefix. From a terminal the shell
is interactive; otherwise it reads its commands from standard input and
shows their output. Its last line gives the shell's exit code, and so does
this command's own exit code (make's is then 2 for any code but 0).
"""
import argparse
import os
import sys

from harness import environment, limits, progress
from harness.testbeds import choice, keep, on_testbed
COMMANDS = "commands.sh"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    on_testbed.file_options(parser, "--work-dir")
    args = parser.parse_args()
    progress.stop_on_signals()
    clock = progress.Clock("testbed-shell")
    interactive = sys.stdin.isatty()
    kept = os.environ.get(keep.KEPT_SETTING, "")
    with on_testbed.said_in_one_line("testbed-shell"):
        if kept:
            chosen = choice.kept(kept, args.work_dir, clock)
            clock.log(f"a shell on the {chosen.testbed.name} testbed kept in {kept}")
        else:
            chosen = choice.select(args.work_dir, clock)
        commands = "exec python3 -m harness.testbeds.shell" + ("" if interactive else f" ./{COMMANDS}")
        run = on_testbed.run(chosen, args.work_dir, clock, [args.program], [args.driver, args.slow_browser],
                             commands, limits.SHELL.seconds,
                             {environment.DOWNLOAD_HOST.name: environment.DOWNLOAD_HOST.get("")},
                             interactive=interactive, stdin_to=None if interactive else COMMANDS)
    print(f"testbed-shell: the shell on the {chosen.testbed.name} testbed ended with exit code {run.exit_code}")
    sys.exit(min(run.exit_code, 255))


if __name__ == "__main__":
    main()
