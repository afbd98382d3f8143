"""First step of an end-to-end run: claims the work folder for this run (a
second run started meanwhile stops at once), makes the run's Wine prefix
afresh from a ready-made one, and says which program the run tests, under
which Wine.

On a 32-bit testbed the ready prefix is the testbed's own (its image has
it). On this machine it is kept beside the work folder
(wine_session.ready_prefix), made with wineboot the first time and again
whenever this machine's Wine or the code that makes a prefix changes, so that
later runs copy it in a second or two instead of making one in fifteen.

The environment names the work folder (EXPIRED_E2E_DIR), the program
(EXPIRED_E2E_PROGRAM) and the step's limit (EXPIRED_TEST_TIMEOUT)."""
import dataclasses
import pathlib
import shutil
import sys

from harness import environment, limits
from harness.wine import reporting, wine_prefix, wine_session
from harness.wine.run_ownership import RunClaim


def prepare(work_dir, program, budget):
    """Claims work_dir for this run and makes its prefix there; returns the session's setup
    and the Wine version."""
    RunClaim(work_dir).take()
    setup = wine_prefix.WineSetup.from_environment()
    if not setup.prefix_template:
        ready = wine_session.ready_prefix(setup, pathlib.Path(work_dir).parent, budget)
        setup = dataclasses.replace(setup, prefix_template=str(ready))
    session = wine_session.WineSession(work_dir, program, None, token=RunClaim(work_dir).token(), budget=budget,
                                       setup=setup, starts=False)
    shutil.rmtree(session.prefix, ignore_errors=True)
    with session:
        return setup, session.wine_version()


def main():
    program = environment.E2E_PROGRAM.required()
    try:
        setup, version = prepare(environment.E2E_DIR.required(), program, limits.Budget.of_test())
    except reporting.HarnessError as error:
        sys.exit(f"e2e: {error}")
    for line in reporting.ran_lines(program, version, f"in a {setup.arch} prefix", verb="testing"):
        print(f"e2e: {line}")


if __name__ == "__main__":
    main()
