"""First step of an end-to-end run: claims the work folder for this run (a
second run started meanwhile stops at once), makes the run's Wine prefix
afresh (with wineboot, or from the ready-made one on a 32-bit testbed), and
says which program the run tests, under which Wine.

The environment names the work folder (EXPIRED_E2E_DIR), the program
(EXPIRED_E2E_PROGRAM) and the step's limit (EXPIRED_TEST_TIMEOUT)."""
import shutil
import sys

from harness import environment, limits
from harness.wine import reporting, wine_session
from harness.wine.run_ownership import RunClaim

work_dir = environment.E2E_DIR.required()
program = environment.E2E_PROGRAM.required()
try:
    budget = limits.Budget.of_test()
    session = wine_session.WineSession(work_dir, program, None, token=RunClaim(work_dir).take(), budget=budget)
    shutil.rmtree(session.prefix, ignore_errors=True)
    with session:
        version = session.wine_version()
except reporting.HarnessError as error:
    sys.exit(f"e2e: {error}")
for line in reporting.ran_lines(program, version, f"in a {session.setup.arch} prefix", verb="testing"):
    print(f"e2e: {line}")
