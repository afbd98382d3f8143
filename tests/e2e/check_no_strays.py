"""Last step of an end-to-end run, whether the tests passed or not: fails,
after killing them, if any process that this run started is still alive. Only
processes that carry this run's token are ever signalled. The run's claim on
the work folder stays: it lapses when the run ends."""
import sys

from harness import environment, limits
from harness.wine.reporting import HarnessError
from harness.wine.run_ownership import RunClaim, kill_those_of, processes_with_token

try:
    token = RunClaim(environment.E2E_DIR.required()).token()
except HarnessError as error:
    sys.exit(f"e2e: {error}")
strays = kill_those_of(processes_with_token(token), token, limits.Budget().seconds(limits.PROCESS_END))
if strays:
    sys.exit(f"e2e: processes left running after the tests (now killed): {strays}")
print("e2e: no process of this run is left running")
