"""Fixture for the end-to-end tests: a fresh Wine prefix for this run, and the
answer to whether Wine here can run the 32-bit program."""
import os
import pathlib
import shutil
import sys

import wine_session

work_dir = pathlib.Path(os.environ["EXPIRED_E2E_DIR"])
shutil.rmtree(work_dir / "prefix", ignore_errors=True)
try:
    # Entering the session creates the prefix, since there is none.
    with wine_session.WineSession(work_dir, None, None) as session:
        session.use_program(os.environ["EXPIRED_PROGRAM32"], os.environ["EXPIRED_PROGRAM64"])
except wine_session.HarnessError as error:
    sys.exit(f"e2e: {error}")
