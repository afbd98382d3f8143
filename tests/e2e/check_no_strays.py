"""Last step of an end-to-end run, whether the tests passed or not: fails,
after killing them, if any process that this run started is still alive. Only
processes that carry this run's token are ever signalled. The run's claim on
the work folder stays: it lapses when the run ends."""
import os
import sys

import wine_session

try:
    token = wine_session.RunClaim(os.environ["EXPIRED_E2E_DIR"]).token()
except wine_session.HarnessError as error:
    sys.exit(f"e2e: {error}")
strays = [f"{pid} {cmd[:120]}" for pid, cmd in wine_session.processes_with_token(token).items()
          if wine_session.kill_if_ours(pid, token)]
if strays:
    sys.exit(f"e2e: processes left running after the tests (now killed): {strays}")
print("e2e: no process of this run is left running")
