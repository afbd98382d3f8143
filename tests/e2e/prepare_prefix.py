"""First step of an end-to-end run: claims the work folder for this run (a
second run started meanwhile stops at once), makes the run's Wine prefix
afresh from a ready-made one, and says which program the run tests, under
which Wine.

On a 32-bit testbed the ready prefix is the testbed's own (its image has
it). On this machine it is kept beside the work folder, made with wineboot
the first time and again whenever this machine's Wine or the code that makes
a prefix changes (its name holds a hash of both), so that later runs copy it
in a second instead of making one in fifteen.

The environment names the work folder (EXPIRED_E2E_DIR), the program
(EXPIRED_E2E_PROGRAM) and the step's limit (EXPIRED_TEST_TIMEOUT)."""
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys

from harness import PROJECT_DIR, environment, limits
from harness.testbeds import recipe
from harness.wine import reporting, wine_prefix, wine_session
from harness.wine.run_ownership import RunClaim

# What makes a prefix: the ready one's key is a hash of these (and what they import) and of the Wine.
PREFIX_MAKERS = ["harness.wine.wine_session"]
READY = "ready-prefix-"


def ready_prefix(setup, work_dir, budget):
    """The ready prefix for this Wine, beside the work folder: made if it is missing, in a folder
    of its own that is renamed into place only once it is whole; older ones are removed."""
    version = subprocess.run([setup.wine, "--version"], capture_output=True, text=True, timeout=budget.limit(
        limits.WINE_COMMAND), check=False).stdout.strip()
    folder = pathlib.Path(work_dir).parent
    ready = folder / f"{READY}{recipe.key(PROJECT_DIR, PREFIX_MAKERS, [setup.wine, setup.arch, version])}"
    for old in folder.glob(f"{READY}*"):
        if old != ready:
            shutil.rmtree(old, ignore_errors=True)  # of another Wine or code, or left half-made
    if wine_prefix.is_made(ready):
        return ready
    making = ready.with_name(f"{ready.name}.making")
    try:
        with wine_session.WineSession(making.with_name(f"{making.name}-work"), None, None, setup=setup,
                                      prefix=making, budget=budget):
            pass
        os.rename(making, ready)
    finally:
        for scratch in (making, making.with_name(f"{making.name}-work")):
            shutil.rmtree(scratch, ignore_errors=True)
    return ready


work_dir = environment.E2E_DIR.required()
program = environment.E2E_PROGRAM.required()
try:
    budget = limits.Budget.of_test()
    token = RunClaim(work_dir).take()
    setup = wine_prefix.WineSetup.from_environment()
    if not setup.prefix_template:
        setup = dataclasses.replace(setup, prefix_template=str(ready_prefix(setup, work_dir, budget)))
    session = wine_session.WineSession(work_dir, program, None, token=token, budget=budget, setup=setup)
    shutil.rmtree(session.prefix, ignore_errors=True)
    with session:
        version = session.wine_version()
except reporting.HarnessError as error:
    sys.exit(f"e2e: {error}")
for line in reporting.ran_lines(program, version, f"in a {session.setup.arch} prefix", verb="testing"):
    print(f"e2e: {line}")
