"""A shell on a testbed, inside its job: what the end-to-end stage has there
is ready, as a Wine session makes it (wine_session.py): a virtual display,
a Wine prefix copied from the ready one and the address recorder; and `wine`
and `wineserver` on PATH are the testbed's 32-bit Wine's, with the session's
settings in the environment.

    python3 -m harness.testbeds.shell [COMMANDS_FILE]

With COMMANDS_FILE the shell reads its commands from there, and its output
is the job's; without, it is interactive on the job's terminal. Its exit code
is the shell's. make testbed-shell runs it (tools/testbed_shell.py).

On a testbed that a failed run kept, the shell takes that run's Wine prefix
as it was left, rather than a copy of the ready one: it shows what the run
saw, and the kept disk need not hold a second prefix.
"""
import pathlib
import subprocess
import sys

from .. import environment, limits
from ..wine import reporting, wine_prefix, wine_session

WORK = pathlib.Path("/tmp/shell")


def kept_prefix():
    """The prefix of the end-to-end run whose testbed this is, if it left one."""
    run_dir = environment.E2E_DIR.get()
    prefix = pathlib.Path(run_dir) / "prefix" if run_dir else None
    return prefix if prefix and wine_prefix.is_made(prefix) else None


def main():
    commands = sys.argv[1:]
    try:
        with wine_session.WineSession(WORK, None, None, budget=limits.Budget(), prefix=kept_prefix()) as session:
            tools = WORK / "bin"
            tools.mkdir(exist_ok=True)
            for name, target in (("wine", session.setup.wine), ("wineserver", session.setup.wineserver)):
                (tools / name).unlink(missing_ok=True)
                (tools / name).symlink_to(target)
            env = session.env()
            env["PATH"] = f"{tools}:{env['PATH']}"
            reporting.log(f"a shell with {session.setup.wine} as wine, on the display {session.display_name}, "
                          f"in the prefix {session.prefix}")
            shell = subprocess.run(["/bin/sh", *commands] if commands else ["/bin/sh", "-i"], env=env, check=False)
            session.kill_leftovers()
    except reporting.HarnessError as error:
        sys.exit(f"shell: {error}")
    sys.exit(shell.returncode)


if __name__ == "__main__":
    main()
